#include "measure.h"

#include <cmath>
#include <stdexcept>

#include "host.h"

namespace zq {

double toDb(double linear) { return linear > 0 ? 20.0 * std::log10(linear) : -HUGE_VAL; }

Meter::Meter(int channels, int rate, const std::vector<int>& slots, bool full)
    : channels_(channels), full_(full) {
  int mode = EBUR128_MODE_I;
  if (full) mode |= EBUR128_MODE_LRA | EBUR128_MODE_SAMPLE_PEAK | EBUR128_MODE_TRUE_PEAK;
  st_ = ebur128_init(static_cast<unsigned>(channels), static_cast<unsigned long>(rate), mode);
  if (!st_) throw std::runtime_error("cannot set up the loudness meter");
  if (channels == 6) {
    static constexpr int kRole[kSlotCount] = {EBUR128_LEFT,           EBUR128_RIGHT,
                                              EBUR128_CENTER,         EBUR128_UNUSED,
                                              EBUR128_LEFT_SURROUND, EBUR128_RIGHT_SURROUND};
    for (int c = 0; c < 6; ++c) ebur128_set_channel(st_, static_cast<unsigned>(c), kRole[slots[c]]);
  }
}

Meter::~Meter() { ebur128_destroy(&st_); }

void Meter::add(const float* interleaved, std::size_t frames) {
  if (frames && ebur128_add_frames_float(st_, interleaved, frames) != EBUR128_SUCCESS)
    throw std::runtime_error("loudness meter failed");
}

double Meter::combinedLoudness(const std::vector<const Meter*>& meters) {
  std::vector<ebur128_state*> states;
  for (const Meter* m : meters) states.push_back(m->st_);
  double v;
  if (states.empty() || ebur128_loudness_global_multiple(states.data(), states.size(), &v) != EBUR128_SUCCESS)
    return -HUGE_VAL;
  return v;
}

Measurement Meter::result() const {
  Measurement m;
  m.full = full_;
  double v;
  if (ebur128_loudness_global(st_, &v) == EBUR128_SUCCESS) m.lufs = v;
  if (!full_) return m;
  if (ebur128_loudness_range(st_, &v) == EBUR128_SUCCESS) m.lra = v;
  for (int c = 0; c < channels_; ++c) {
    if (ebur128_sample_peak(st_, static_cast<unsigned>(c), &v) == EBUR128_SUCCESS && v > m.samplePeak)
      m.samplePeak = v;
    if (ebur128_true_peak(st_, static_cast<unsigned>(c), &v) == EBUR128_SUCCESS && v > m.truePeak)
      m.truePeak = v;
  }
  return m;
}

}  // namespace zq
