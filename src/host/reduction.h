// Gain reduction: how far the limiter's gain has fallen below the gain it
// applies at rest, in dB. The one definition that the LV2 gain-reduction
// ports use, and the measure the command-line tool reports.
//
// The limiter's output is its delayed input times outCeiling / envelope. On
// signal that stays below the threshold the envelope comes to rest on its
// rest target, the threshold level raised by 2^-10 and rounded to float (the
// engine's quantised levels, not the nominal dB values: at threshold and
// ceiling 0 dB the rest gain is 31.90625 / 32.03125 = 0.99610). That gain,
// in the engine's own arithmetic, is the reference: restGain().
//
// The gain of a frame is read from the samples, |out| / |delayed in|, the
// smallest over the channels of a gain group; channels whose input is quieter
// than kGainFloor say too little about the gain and are left out. Gain
// reduction is the shortfall of that gain from the rest gain: 0 dB where the
// gain is at or above it, at most kMaxReductionDb (a muted frame).
//
// The envelope releases towards its target in float steps that stop once a
// step rounds to nothing, at most 2^-24 / (1 - release factor) above it:
// 0.00043 dB at 384 kHz, the highest rate (0.00005 dB at 48 kHz). Shortfalls
// below kRestBandDb are that residue, not limiting, and read 0; for engines
// in series (the staged maximizer) the residues add up, and so does the band.
#pragma once

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "engine/maximizer.h"

namespace zentiq {

// Input samples quieter than this (about -80 dBFS) are not measured.
constexpr float kGainFloor = 1e-4f;
constexpr double kMaxReductionDb = 120.0;
constexpr double kRestBandDb = 0.001;
// The declared range of the gain-reduction ports, 0 to this: a host draws the
// port as a meter over it, and larger reductions read at full scale.
constexpr double kMeterRangeDb = 30.0;

// The gain of an engine at rest, linear: its output ceiling over its rest
// target, as the output step computes it.
inline double restGain(const Maximizer& engine) {
  const auto target = static_cast<float>(double(engine.thresh) * 1.0009765625);
  return double(1.0f / target) * engine.outCeiling;
}

// The rest gain of a threshold and a ceiling given as level codes (tenths of
// a dB below full scale), from an engine set up with them.
inline double restGain(unsigned thresholdCode, unsigned ceilingCode) {
  Maximizer engine;
  engine.setThresh(static_cast<unsigned short>(thresholdCode));
  engine.setOutput(static_cast<unsigned short>(ceilingCode));
  return restGain(engine);
}

// The gain of one sample, |out| / |in|, folded into `gain` (the smallest so
// far); samples below the floor leave it as it is. The division is made only
// for a new smallest gain.
inline void takeGain(float in, float out, double& gain) {
  const double magnitude = std::fabs(in);
  const double level = std::fabs(out);
  if (magnitude > kGainFloor && level < gain * magnitude) gain = level / magnitude;
}

// The same without a branch, for loops in which a new smallest gain comes
// as often as not (the tool takes each frame's gain over its channels
// afresh), where a mispredicted branch costs more than a division: the
// quotient is made for every sample and kept where takeGain keeps it (the
// same comparisons, the same quotient), so the gain is the same to the bit.
inline void takeGainUnbranched(float in, float out, double& gain) {
#ifdef __SSE2__
  const __m128d magnitude = _mm_set_sd(std::fabs(double(in))), level = _mm_set_sd(std::fabs(double(out)));
  const __m128d g = _mm_set_sd(gain);
  const __m128d take = _mm_and_pd(_mm_cmpgt_sd(magnitude, _mm_set_sd(double(kGainFloor))),
                                  _mm_cmplt_sd(level, _mm_mul_sd(g, magnitude)));
  gain = _mm_cvtsd_f64(_mm_or_pd(_mm_and_pd(take, _mm_div_sd(level, magnitude)), _mm_andnot_pd(take, g)));
#else
  takeGain(in, out, gain);
#endif
}

// Gain reduction in dB of a gain against the rest gain of `engines` engines
// in series. A gain that was never measured (HUGE_VAL) gives 0.
inline double reductionDb(double gain, double rest, int engines = 1) {
  if (gain >= rest) return 0.0;
  if (gain <= 0) return kMaxReductionDb;
  const double db = 20.0 * std::log10(rest / gain);
  return db < kRestBandDb * engines ? 0.0 : std::min(kMaxReductionDb, db);
}

}  // namespace zentiq
