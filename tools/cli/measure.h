// Loudness and peak measurement: integrated loudness and loudness range
// through libebur128 (ITU-R BS.1770 / EBU R 128), sample peak and true peak
// through the tool's own meter (tools/truepeak).
#pragma once

#include <ebur128.h>

#include <cmath>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "truepeak.h"

namespace zq {

struct Measurement {
  double lufs = -HUGE_VAL;  // integrated loudness, LUFS (-inf for silence)
  double lra = 0;           // loudness range, LU
  double samplePeak = 0;    // largest sample magnitude, linear
  double truePeak = 0;      // largest true-peak magnitude, linear
  bool full = false;        // false: only the integrated loudness was measured
};

// The BS.1770 weighting (a libebur128 channel type) of each file channel:
// from the channel map where the file has one (LFE left out, surround
// channels weighted 1.41), in the 5.1 order FL FR C LFE BL BR for six
// channels without one (slots: the limiter slot of each channel, host.h),
// weight 1 for every channel of other counts without one (note says so).
// dualMono counts a mono channel twice, as loudness guidance for mono
// speech delivered to stereo players asks (+3 dB).
std::vector<int> loudnessRoles(int channels, const std::vector<int>& slots, const std::vector<int>& map, bool dualMono,
                               std::string* note);

class Meter {
 public:
  // roles: from loudnessRoles, one per channel. Channels left out of the
  // loudness still count for the peaks.
  Meter(int rate, const std::vector<int>& roles, bool full);
  ~Meter();
  Meter(const Meter&) = delete;
  Meter& operator=(const Meter&) = delete;
  void add(const float* interleaved, std::size_t frames);
  // The loudness alone: with addPeaks, what add does, in halves that touch
  // nothing of each other (two threads may feed one each).
  void addLoudness(const float* interleaved, std::size_t frames);
  // The peaks alone (full meters): what a pass that is certain to be run
  // again still needs.
  void addPeaks(const float* interleaved, std::size_t frames);
  // The largest sample magnitude so far (full meters; 0 otherwise): the
  // true peak at the end is never below it.
  double samplePeak() const;
  int channels() const { return channels_; }
  Measurement result() const;
  // No more samples will come: the peaks are read once and the true-peak
  // filter's buffers let go (an album keeps every track's meters until its
  // loudness is combined). Adding samples afterwards is an error.
  void settle();
  // The integrated loudness of all the meters' programme taken as one.
  static double combinedLoudness(const std::vector<const Meter*>& meters);

 private:
  zentiq::truepeak::TruePeakMeter& peaks();  // made at the first samples

  ebur128_state* st_;
  std::unique_ptr<zentiq::truepeak::TruePeakMeter> peaks_;  // with full only, until settled
  int channels_;
  bool full_;
  bool settled_ = false;
  double samplePeak_ = 0, truePeak_ = 0;  // read when settled
};

// The largest sample magnitude of the blocks added so far, as a full
// Meter's samplePeak reads it (a NaN counts as silence, an infinity makes it
// infinite), at little cost: for a pass that reads it at every block while
// the meter itself is fed elsewhere.
class SamplePeak {
 public:
  void add(const float* samples, std::size_t n);
  double value() const { return infinite_ ? HUGE_VAL : peak_; }

 private:
  float peak_ = 0;
  bool infinite_ = false;
};

double toDb(double linear);  // 20 log10, -inf for 0

// The meter reads a true peak at most 0.05 dB below a 16x reference
// (docs/truepeak.md). The true-peak guard counts every peak this much
// higher, so that what it lets pass holds by such a reference too.
constexpr double kGuardMarginDb = 0.05;
double guardPeak(double truePeak);  // linear, raised by the margin

}  // namespace zq
