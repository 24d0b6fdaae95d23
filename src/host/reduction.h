// Gain reduction: how far the limiter's gain has fallen below its make-up
// gain, in dB. The one definition that the LV2 gain-reduction ports use, and
// the measure the command-line tool reports.
//
// The limiter's output is its delayed input times its gain; at rest that gain
// is the make-up gain, ceiling minus threshold. The gain of a frame is read
// from the samples, |out| / |delayed in|, the smallest over the channels of a
// gain group; channels whose input is quieter than kGainFloor say too little
// about the gain and are left out. Gain reduction is the shortfall of that
// gain from the make-up gain: 0 dB where the gain is at or above it, at most
// kMaxReductionDb (a muted frame).
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace zentiq {

// Input samples quieter than this (about -80 dBFS) are not measured.
constexpr float kGainFloor = 1e-4f;
constexpr double kMaxReductionDb = 120.0;

// Make-up gain, linear, of a threshold and a ceiling given as level codes
// (tenths of a dB below full scale).
inline double makeupGain(unsigned thresholdCode, unsigned ceilingCode) {
  return std::pow(10.0, (double(thresholdCode) - double(ceilingCode)) / 200.0);
}

// The gain of one sample, |out| / |in|, folded into `gain` (the smallest so
// far); samples below the floor leave it as it is. The division is made only
// for a new smallest gain.
inline void takeGain(float in, float out, double& gain) {
  const double magnitude = std::fabs(in);
  const double level = std::fabs(out);
  if (magnitude > kGainFloor && level < gain * magnitude) gain = level / magnitude;
}

// Gain reduction in dB of a gain against the make-up gain. A gain that was
// never measured (HUGE_VAL) gives 0.
inline double reductionDb(double gain, double makeup) {
  if (gain >= makeup) return 0.0;
  if (gain <= 0) return kMaxReductionDb;
  return std::min(kMaxReductionDb, 20.0 * std::log10(makeup / gain));
}

}  // namespace zentiq
