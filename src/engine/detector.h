// The inter-sample peak detector of one engine: the 12-sample histories of
// the engine's channels, the interpolation coefficients and the filter that
// forms four values between samples, in two forms: one frame at a time (the
// reference, see engine/reference.h) and a chunk of frames at a time (the run
// loops). Both give the same bits.
//
// Each channel keeps its last 12 samples; the newest is at slot w = write.
// Four interpolated values y_p between the sample 6 steps back and its
// newer neighbour are formed by a 12-tap FIR: y = C[0] * x[w], then
// y += C[t] * x[(w - t) mod 12] for t = 1..11, every product and every sum
// rounded to float. The frame's peak is the largest magnitude of the delayed
// sample and of the four values, over the channels of the group.
#pragma once

#include <emmintrin.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "engine/peaks.h"

// Chunk steps are inlined into each caller, so that a run loop built for
// AVX (see the layouts) also runs them in that instruction set.
#define ZENTIQ_FLATTEN inline __attribute__((always_inline))

namespace zentiq {

// Frames per chunk of the run loops.
constexpr unsigned kChunkFrames = 256;

// The detector's 12-sample history of one channel. Each sample is stored
// twice, at slot w and w + 12, so that the 12 newest samples always lie
// contiguously behind the newest one and the filter needs no wrap-around.
class IspRing {
 public:
  static constexpr std::size_t kSize = 12;
  void assign(std::size_t, float v) { std::fill(slots_, slots_ + 2 * kSize, v); }
  void fill(float v) { assign(kSize, v); }
  std::size_t size() const { return kSize; }
  void store(unsigned w, float x) { slots_[w] = slots_[w + kSize] = x; }
  // Stores the m <= 12 - w samples from[0..m) at slots w to w + m - 1.
  void storeRun(unsigned w, const float* from, unsigned m) {
    std::copy(from, from + m, slots_ + w);
    std::copy(from, from + m, slots_ + w + kSize);
  }
  // Sample t steps older than the newest one, which sits at slot w.
  float back(unsigned w, unsigned t) const { return slots_[w + kSize - t]; }
  // Four consecutive samples: those t, t-1, t-2 and t-3 steps older than
  // the newest, in lanes 0 to 3.
  __m128 taps(unsigned w, unsigned t) const { return _mm_loadu_ps(slots_ + w + kSize - t); }
  // The 12 samples from slot w on, in slot order: with w = the slot of the
  // next sample, the oldest first.
  const float* from(unsigned w) const { return slots_ + w; }
  float operator[](std::size_t i) const { return slots_[i]; }
  const float* begin() const { return slots_; }
  const float* end() const { return slots_ + kSize; }

 private:
  alignas(16) float slots_[2 * kSize] = {};
};

inline unsigned ispReadSlot(unsigned w) { return w <= 5 ? w + 6 : w - 6; }
inline uint8_t ispNextSlot(unsigned w) { return w >= 11 ? 0 : static_cast<uint8_t>(w + 1); }

// Float vectors of W lanes (4: SSE2, 8: AVX) in the compiler's generic
// vector form: one body of the filter serves both widths, and each lane
// runs the same IEEE products and sums as the scalar definition.
template <int W>
struct Lanes;
template <>
struct Lanes<4> {
  typedef float F __attribute__((vector_size(16)));
  typedef int32_t M __attribute__((vector_size(16)));
};
template <>
struct Lanes<8> {
  typedef float F __attribute__((vector_size(32)));
  typedef int32_t M __attribute__((vector_size(32)));
};

class Detector {
 public:
  static constexpr int kTaps = 12;
  static constexpr int kPhases = 4;
  static constexpr int kDelay = 6;
  static constexpr int kChannels = 4;  // the most channels one engine limits

  // Interpolation coefficients: row k is tap k (the sample k steps older
  // than the newest), columns are the phases at 0.8, 0.6, 0.4 and 0.2 of
  // the interval after the delayed sample.
  alignas(16) static constexpr float kCoeffs[kTaps][kPhases] = {
      {-0.0220663548f, -0.0321270227f, -0.0291593075f, -0.0165919065f},
      {0.0420567989f, 0.0604721308f, 0.0530767441f, 0.0285000801f},
      {-0.0722936392f, -0.107193947f, -0.0968146324f, -0.0532437563f},
      {0.10951817f, 0.165166855f, 0.152563691f, 0.0861654282f},
      {-0.178004146f, -0.256620526f, -0.231080055f, -0.129133463f},
      {0.953241587f, 0.787025928f, 0.534680128f, 0.251841068f},
      {0.251841068f, 0.534680128f, 0.787025928f, 0.953241587f},
      {-0.129133463f, -0.231080055f, -0.256620526f, -0.178004146f},
      {0.0861654282f, 0.152563691f, 0.165166855f, 0.10951817f},
      {-0.0532437563f, -0.0968146324f, -0.107193947f, -0.0722936392f},
      {0.0285000801f, 0.0530767441f, 0.0604721308f, 0.0420567989f},
      {-0.0165919065f, -0.0291593075f, -0.0321270227f, -0.0220663548f},
  };

  IspRing history[kChannels];  // one per channel of the engine's group
  uint8_t write = 0;           // slot of the newest sample
  uint8_t read = 0;            // slot of the delayed sample

  void clear() {
    for (auto& h : history) h.fill(0.0f);
  }

  // One frame of the group's N channels: each sample goes into its history
  // and is replaced by the one 6 steps older; returns the frame's peak (NaN
  // if any of its values is not a number).
  template <std::size_t N>
  inline float frame(float (&x)[N]);

  // The four interpolated values of channel ch, newest sample at slot w.
  inline __m128 interpolate(unsigned ch, unsigned w) const;

  // A chunk of n <= kChunkFrames frames of channel ch, W frames per vector:
  // x[0..n) goes into the history from slot `write` on and is replaced by
  // the delayed samples; peak[j] receives frame j's peak of this channel.
  // `write` does not move: advance(n) moves it once every channel of the
  // group has run.
  template <int W>
  ZENTIQ_FLATTEN void chunk(unsigned ch, float* x, float* peak, unsigned n);
  inline void advance(unsigned n);

 private:
  static constexpr unsigned kLine = kTaps + kChunkFrames + 8;
  inline unsigned openLine(unsigned ch, const float* x, unsigned n, unsigned width, float* line) const;
  inline void closeLine(unsigned ch, float* x, unsigned n, const float* line);
};

// Broadcast of lane j of v to all four lanes.
template <int j>
inline __m128 lane(__m128 v) {
  return _mm_castsi128_ps(_mm_shuffle_epi32(_mm_castps_si128(v), _MM_SHUFFLE(j, j, j, j)));
}

// All four phases at once in one four-lane vector.
inline __m128 Detector::interpolate(unsigned ch, unsigned w) const {
  const IspRing& h = history[ch];
  // The 12 newest samples, oldest first: taps 11..8, 7..4, 3..0.
  const __m128 old = h.taps(w, 11), mid = h.taps(w, 7), recent = h.taps(w, 3);
  const auto tap = [](__m128 y, __m128 sample, int t) {
    return _mm_add_ps(y, _mm_mul_ps(sample, _mm_load_ps(kCoeffs[t])));
  };
  __m128 y = _mm_mul_ps(lane<3>(recent), _mm_load_ps(kCoeffs[0]));
  y = tap(y, lane<2>(recent), 1);
  y = tap(y, lane<1>(recent), 2);
  y = tap(y, lane<0>(recent), 3);
  y = tap(y, lane<3>(mid), 4);
  y = tap(y, lane<2>(mid), 5);
  y = tap(y, lane<1>(mid), 6);
  y = tap(y, lane<0>(mid), 7);
  y = tap(y, lane<3>(old), 8);
  y = tap(y, lane<2>(old), 9);
  y = tap(y, lane<1>(old), 10);
  y = tap(y, lane<0>(old), 11);
  return y;
}

template <std::size_t N>
inline float Detector::frame(float (&x)[N]) {
  static_assert(N >= 1 && N <= kChannels);
  const unsigned w = write;
  for (std::size_t k = 0; k < N; ++k) history[k].store(w, x[k]);
  const unsigned r = ispReadSlot(w);
  read = static_cast<uint8_t>(r);
  __m128 interpolated = magnitude4(interpolate(0, w));
  for (std::size_t k = 1; k < N; ++k) interpolated = maxPeak4(interpolated, magnitude4(interpolate(k, w)));
  float peak = maxLane(interpolated);
  for (std::size_t k = 0; k < N; ++k) {
    x[k] = history[k][r];
    peak = maxPeak(peak, std::fabs(x[k]));
  }
  write = ispNextSlot(w);
  return peak;
}

template <int W>
ZENTIQ_FLATTEN void Detector::chunk(unsigned ch, float* x, float* peak, unsigned n) {
  using F = typename Lanes<W>::F;
  using M = typename Lanes<W>::M;
  const auto load = [](const float* p) __attribute__((always_inline)) {
    F v;
    std::memcpy(&v, p, sizeof v);
    return v;
  };
  const auto magnitude = [](F v) __attribute__((always_inline)) { return F(M(v) & 0x7fffffff); };
  alignas(32) float line[kLine];
  const unsigned whole = openLine(ch, x, n, W, line);

  // W frames per vector, one phase at a time: y = C[0] x[j], then
  // y += C[t] x[j - t] for t = 1..11, as in the frame form.
  for (unsigned j = 0; j < whole; j += W) {
    const float* newest = line + kTaps + j;
    const F delayed = load(newest - kDelay);
    F top = magnitude(delayed);
    M nan = delayed != delayed;
    for (int p = 0; p < kPhases; ++p) {
      F y = load(newest) * kCoeffs[0][p];
      for (int t = 1; t < kTaps; ++t) y = y + load(newest - t) * kCoeffs[t][p];
      nan |= y != y;
      const F m = magnitude(y);
      top = top > m ? top : m;
    }
    const F result = F(M(top) | nan);  // all bits set: a NaN
    std::memcpy(peak + j, &result, sizeof result);
  }
  closeLine(ch, x, n, line);
}

// One line of samples for the chunk filter: the 12 in the history, oldest
// first, then the chunk's, then zeros up to a whole vector of `width`
// frames. Frame j's newest sample is line[kTaps + j]; t steps older is
// line[kTaps + j - t]. Returns the frame count rounded up to the width.
inline unsigned Detector::openLine(unsigned ch, const float* x, unsigned n, unsigned width, float* line) const {
  const IspRing& h = history[ch];
  std::copy(h.from(write), h.from(write) + kTaps, line);
  std::copy(x, x + n, line + kTaps);
  const unsigned whole = (n + width - 1) / width * width;
  std::fill(line + kTaps + n, line + kTaps + whole, 0.0f);
  return whole;
}

// Hands on the delayed samples and keeps the last 12 in the history: slot
// (w + n + i) mod 12 gets the one 12 - i steps older than the next frame's.
inline void Detector::closeLine(unsigned ch, float* x, unsigned n, const float* line) {
  std::copy(line + kTaps - kDelay, line + kTaps - kDelay + n, x);
  // Slots end..11, then 0..end-1.
  const unsigned end = (write + n) % kTaps;
  history[ch].storeRun(end, line + n, kTaps - end);
  history[ch].storeRun(0, line + n + kTaps - end, end);
}

inline void Detector::advance(unsigned n) {
  if (n == 0) return;
  const unsigned w = write;
  read = static_cast<uint8_t>(ispReadSlot((w + n - 1) % kTaps));
  write = static_cast<uint8_t>((w + n) % kTaps);
}

// The chunk filter in each instruction set, as the run loops call it and
// the tests reach it: Detector::chunk at four frames per vector (SSE2) and,
// in the x86-64 build, at eight (AVX; only where the processor has it).
using DetectChunk = void (*)(Detector&, unsigned ch, float* x, float* peak, unsigned n);
void detectChunkBaseline(Detector& d, unsigned ch, float* x, float* peak, unsigned n);
#if defined(__x86_64__)
void detectChunkAvx(Detector& d, unsigned ch, float* x, float* peak, unsigned n);
#endif

}  // namespace zentiq
