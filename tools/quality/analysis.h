// What a limiter did to a test signal: distortion of steady tones, pumping of
// a tone under kicks, loss of drum transients, and the gain it applied over
// time. `in` is what went into the limiter, `out` what came out.
#pragma once

#include <cstddef>
#include <vector>

#include "material.h"

namespace zentiq::quality {

using zentiq::bench::Material;

// Energy of `out` outside the spectral lines of `tonesHz` (DC included in the
// lines) over the energy in them, in dB, over `windowS` seconds from `settleS`
// (a 4-term Blackman-Harris window; each line takes +-8 bins of 1/windowS Hz).
// Channels are summed to one before the analysis.
double steadyDistortionDb(const Material& out, const std::vector<double>& tonesHz, double settleS, double windowS);

// The level of a sustained tone of `toneHz` in `out` (complex demodulation,
// three 10 ms moving averages): the mean and the largest drop, in dB, from
// `fromS` to the end, relative to its mean level over `refFromS`..`refToS`.
struct Pumping {
  double meanLossDb = 0;
  double depthDb = 0;
};
Pumping pumping(const Material& out, double toneHz, double refFromS, double refToS, double fromS);

// The delay of `out` behind `in` in samples (largest cross-correlation of the
// first channels over `fromS`..`toS`, lags 0 .. maxLag).
std::size_t delayOf(const Material& in, const Material& out, double fromS, double toS, std::size_t maxLag);

// How far drum hits lose their edge: per hit the prominence, the largest
// sample in the 30 ms from its onset over the RMS of the 200 ms before it
// (5 ms kept clear), in dB; the mean of input prominence minus output
// prominence over the hits (positive: the hits stick out less).
double transientDropDb(const Material& in, const Material& out, std::size_t delay, const std::vector<double>& onsetsS);

// The gain applied from `fromS` to `toS` in steps of `stepS`: RMS of the
// output over RMS of the input per step (all channels), in dB.
std::vector<double> gainTrace(const Material& in, const Material& out, std::size_t delay, double fromS, double toS,
                              double stepS);

}  // namespace zentiq::quality
