// Loudness and peak measurement through libebur128 (ITU-R BS.1770 / EBU
// R 128): integrated loudness, loudness range, sample peak and true peak.
#pragma once

#include <ebur128.h>

#include <cmath>
#include <cstddef>
#include <vector>

namespace zq {

struct Measurement {
  double lufs = -HUGE_VAL;  // integrated loudness, LUFS (-inf for silence)
  double lra = 0;           // loudness range, LU
  double samplePeak = 0;    // largest sample magnitude, linear
  double truePeak = 0;      // largest true-peak magnitude, linear
  bool full = false;        // false: only the integrated loudness was measured
};

class Meter {
 public:
  // slots: the limiter slot of each file channel (see host.h). In 5.1 the
  // LFE channel is left out of the loudness, as BS.1770 requires; its peaks
  // still count.
  Meter(int channels, int rate, const std::vector<int>& slots, bool full);
  ~Meter();
  Meter(const Meter&) = delete;
  Meter& operator=(const Meter&) = delete;
  void add(const float* interleaved, std::size_t frames);
  Measurement result() const;
  // The integrated loudness of all the meters' programme taken as one.
  static double combinedLoudness(const std::vector<const Meter*>& meters);

 private:
  ebur128_state* st_;
  int channels_;
  bool full_;
};

double toDb(double linear);  // 20 log10, -inf for 0

}  // namespace zq
