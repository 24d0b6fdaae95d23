/*
 * Measures the loudness and peaks of interleaved float audio. loudnessRoles() decides how each
 * channel counts, and Meter hands those roles to libebur128 and streams frames into it. A full
 * Meter also feeds a true-peak meter, which is created at the first samples and dropped by
 * settle() once its two peaks are saved, so a full meter takes its samples before settling.
 * result() reads whichever source is current, while SamplePeak is a separate, lighter running
 * peak.
 */
#include "measure.h"

#include <emmintrin.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include <sndfile.h>

#include "host.h"

namespace zq {

// Four samples at a time in SSE2 (the largest magnitude does not depend on
// the order the samples are compared in), the rest one at a time.
void SamplePeak::add(const float* samples, std::size_t n) {
  constexpr float kLargest = 3.4028235e38f;
  float peak = peak_;
  bool infinite = false;
  std::size_t i = 0;
#ifdef __SSE2__
  if (n >= 4) {
    const __m128 sign = _mm_set1_ps(-0.0f), largest = _mm_set1_ps(kLargest), inf = _mm_set1_ps(HUGE_VALF);
    __m128 m = _mm_set1_ps(peak), infs = _mm_setzero_ps();
    for (; i + 4 <= n; i += 4) {
      const __m128 a = _mm_andnot_ps(sign, _mm_loadu_ps(samples + i));
      // The mask comes before the max because _mm_max_ps returns its second operand when either is
      // NaN, so an unmasked NaN would wipe out the peak held in that lane.
      m = _mm_max_ps(m, _mm_and_ps(a, _mm_cmple_ps(a, largest)));  // NaN and infinities as 0
      infs = _mm_or_ps(infs, _mm_cmpeq_ps(a, inf));
    }
    alignas(16) float lanes[4];
    _mm_store_ps(lanes, m);
    for (float v : lanes) peak = std::max(peak, v);
    infinite = _mm_movemask_ps(infs) != 0;
  }
#endif
  // Takes what the vector loop left: of 10 samples, the last two. Without SSE2, i is still 0 and
  // this loop does all of them.
  for (; i < n; ++i) {
    const float a = std::fabs(samples[i]);
    peak = std::max(peak, a <= kLargest ? a : 0.0f);
    infinite |= a == HUGE_VALF;
  }
  peak_ = peak;
  infinite_ |= infinite;
}

double toDb(double linear) { return linear > 0 ? 20.0 * std::log10(linear) : -HUGE_VAL; }

// Adding decibels is multiplying in linear terms, so the result stays linear: a margin of 1 dB
// would scale the peak by about 1.122.
double guardPeak(double truePeak) { return truePeak * std::pow(10.0, kGuardMarginDb / 20.0); }

// Tries mono, stereo, a map of matching size, then the six-channel slots; otherwise every channel
// keeps the weight-1 role set at the start. Only that last case writes the note, which may be
// null. Entries of slots index a table, so each must lie in 0 to kSlotCount - 1.
std::vector<int> loudnessRoles(int channels, const std::vector<int>& slots, const std::vector<int>& map, bool dualMono,
                               std::string* note) {
  std::vector<int> roles(static_cast<std::size_t>(channels), EBUR128_LEFT);
  if (channels == 1) {
    roles[0] = dualMono ? EBUR128_DUAL_MONO : EBUR128_CENTER;
    return roles;
  }
  if (channels == 2) return {EBUR128_LEFT, EBUR128_RIGHT};
  if (static_cast<int>(map.size()) == channels) {
    // With side and rear pairs both present (7.1), the sides sit at 90
    // degrees (weight 1.41) and the rears at 135 (weight 1); a lone pair
    // is the surround pair at 110 degrees (1.41).
    bool side = false, rear = false;
    // A separate pass, since the role of a side channel depends on whether a rear one appears
    // anywhere in the map, and the reverse.
    for (int m : map) {
      side |= m == SF_CHANNEL_MAP_SIDE_LEFT || m == SF_CHANNEL_MAP_SIDE_RIGHT;
      rear |= m == SF_CHANNEL_MAP_REAR_LEFT || m == SF_CHANNEL_MAP_REAR_RIGHT;
    }
    for (int c = 0; c < channels; ++c) {
      int& r = roles[c];
      switch (map[c]) {
        case SF_CHANNEL_MAP_LFE:
          r = EBUR128_UNUSED;
          break;
        case SF_CHANNEL_MAP_LEFT:
        case SF_CHANNEL_MAP_FRONT_LEFT:
          r = EBUR128_LEFT;
          break;
        case SF_CHANNEL_MAP_RIGHT:
        case SF_CHANNEL_MAP_FRONT_RIGHT:
          r = EBUR128_RIGHT;
          break;
        case SF_CHANNEL_MAP_CENTER:
        case SF_CHANNEL_MAP_FRONT_CENTER:
        case SF_CHANNEL_MAP_MONO:
          r = EBUR128_CENTER;
          break;
        case SF_CHANNEL_MAP_SIDE_LEFT:
          r = rear ? EBUR128_Mp090 : EBUR128_LEFT_SURROUND;
          break;
        case SF_CHANNEL_MAP_SIDE_RIGHT:
          r = rear ? EBUR128_Mm090 : EBUR128_RIGHT_SURROUND;
          break;
        case SF_CHANNEL_MAP_REAR_LEFT:
          r = side ? EBUR128_Mp135 : EBUR128_LEFT_SURROUND;
          break;
        case SF_CHANNEL_MAP_REAR_RIGHT:
          r = side ? EBUR128_Mm135 : EBUR128_RIGHT_SURROUND;
          break;
        default:
          r = EBUR128_LEFT;
          break;  // front pairs, centres, heights: weight 1
      }
    }
    return roles;
  }
  if (channels == 6) {
    static constexpr int kRole[kSlotCount] = {EBUR128_LEFT,   EBUR128_RIGHT,         EBUR128_CENTER,
                                              EBUR128_UNUSED, EBUR128_LEFT_SURROUND, EBUR128_RIGHT_SURROUND};
    for (int c = 0; c < 6; ++c) roles[c] = kRole[slots[c]];
    return roles;
  }
  if (note)
    *note = "no channel layout in the file: all " + std::to_string(channels) + " channels weighted 1 in the loudness";
  return roles;
}

Meter::Meter(int rate, const std::vector<int>& roles, bool full)
    : channels_(static_cast<int>(roles.size())), full_(full) {
  int mode = EBUR128_MODE_I;
  if (full) mode |= EBUR128_MODE_LRA;
  st_ = ebur128_init(static_cast<unsigned>(channels_), static_cast<unsigned long>(rate), mode);
  if (!st_) throw std::runtime_error("cannot set up the loudness meter");
  // Sets each channel explicitly, because libebur128's default layout leaves channels past the
  // sixth out of the loudness.
  for (int c = 0; c < channels_; ++c)
    ebur128_set_channel(st_, static_cast<unsigned>(c), roles[static_cast<std::size_t>(c)]);
}

Meter::~Meter() { ebur128_destroy(&st_); }

zentiq::truepeak::TruePeakMeter& Meter::peaks() {
  // A meter created after settling would start from nothing, and its peaks would be ignored in
  // favour of the saved ones.
  if (settled_) throw std::logic_error("samples added to a settled meter");
  if (!peaks_) peaks_ = std::make_unique<zentiq::truepeak::TruePeakMeter>(channels_);
  return *peaks_;
}

void Meter::add(const float* interleaved, std::size_t frames) {
  addLoudness(interleaved, frames);
  addPeaks(interleaved, frames);
}

void Meter::addLoudness(const float* interleaved, std::size_t frames) {
  if (frames && ebur128_add_frames_float(st_, interleaved, frames) != EBUR128_SUCCESS)
    throw std::runtime_error("loudness meter failed");
}

void Meter::addPeaks(const float* interleaved, std::size_t frames) {
  if (full_) peaks().add(interleaved, frames);
}

double Meter::samplePeak() const {
  if (settled_) return samplePeak_;
  return peaks_ ? peaks_->samplePeak() : 0.0;
}

// Frees only the true-peak meter. The libebur128 state stays, so result() and combinedLoudness()
// still work afterwards.
void Meter::settle() {
  if (settled_) return;
  if (peaks_) {
    samplePeak_ = peaks_->samplePeak();
    truePeak_ = peaks_->truePeak();
    peaks_.reset();
  }
  settled_ = true;
}

// Gates the blocks of all meters together as one programme, which differs from averaging their
// separate loudness values. An empty list or a failure gives minus infinity.
double Meter::combinedLoudness(const std::vector<const Meter*>& meters) {
  std::vector<ebur128_state*> states;
  states.reserve(meters.size());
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
  // Loudness range needs the mode that the constructor requests only for a full meter, so other
  // meters stop here with the remaining fields at their defaults.
  if (!full_) return m;
  if (ebur128_loudness_range(st_, &v) == EBUR128_SUCCESS) m.lra = v;
  m.samplePeak = samplePeak();
  m.truePeak = settled_ ? truePeak_ : peaks_ ? peaks_->truePeak() : 0.0;
  return m;
}

}  // namespace zq
