// Small helpers of the engine: rounding, NaN-propagating maxima and the
// magnitudes of runs of samples, scalar and four lanes at a time.
#pragma once

#include <emmintrin.h>

#include <cmath>
#include <cstddef>
#include <limits>

namespace zentiq {

// Rounding helpers that make every widening and every grid snap visible.
inline float roundToFloat(double v) { return static_cast<float>(v); }

// Snaps v to the float grid of 1.0 + v (2^-23 for values below one): the sum is
// formed in double, rounded to float, and 1.0 is taken off again in float.
inline float snapToUnitGrid(double v) { return static_cast<float>(v + 1.0) - 1.0f; }

// NaN-propagating maximum: if either operand is not a number, the result is
// not a number, so that a NaN in any input of a peak reaches the guard.
inline float maxPeak(float a, float b) { return (a > b || a != a) ? a : b; }

// Largest lane of the magnitudes in a and b. A NaN lane makes the result a
// NaN, so that the guard mutes the frame.
inline float maxLane(__m128 a, __m128 b) {
  if (_mm_movemask_ps(_mm_cmpunord_ps(a, b)) != 0) return std::numeric_limits<float>::quiet_NaN();
  __m128 v = _mm_max_ps(a, b);
  v = _mm_max_ps(v, _mm_movehl_ps(v, v));
  v = _mm_max_ss(v, _mm_shuffle_ps(v, v, _MM_SHUFFLE(1, 1, 1, 1)));
  return _mm_cvtss_f32(v);
}

inline float maxLane(__m128 v) { return maxLane(v, v); }

// Magnitudes of four lanes: the sign bits cleared.
alignas(16) inline constexpr float kSignBits[4] = {-0.0f, -0.0f, -0.0f, -0.0f};
inline __m128 magnitude4(__m128 v) { return _mm_andnot_ps(_mm_load_ps(kSignBits), v); }

// maxPeak of four lanes: the larger, or a NaN (all bits set) if either
// lane is not a number.
inline __m128 maxPeak4(__m128 a, __m128 b) { return _mm_or_ps(_mm_max_ps(a, b), _mm_cmpunord_ps(a, b)); }

// Peaks of a run of frames of N channels, four frames at a time, in one
// pass: peak[j] = maxPeak(...maxPeak(|x[0][j]|, |x[1][j]|)..., |x[N-1][j]|).
template <std::size_t N, std::size_t M>
inline void magnitudes(const float (&x)[N][M], float* peak, unsigned n) {
  unsigned j = 0;
  for (; j + 4 <= n; j += 4) {
    __m128 v = magnitude4(_mm_loadu_ps(x[0] + j));
    for (std::size_t k = 1; k < N; ++k) v = maxPeak4(v, magnitude4(_mm_loadu_ps(x[k] + j)));
    _mm_storeu_ps(peak + j, v);
  }
  for (; j < n; ++j) {
    float v = std::fabs(x[0][j]);
    for (std::size_t k = 1; k < N; ++k) v = maxPeak(v, std::fabs(x[k][j]));
    peak[j] = v;
  }
}

// into[j] = maxPeak(into[j], from[j]), four frames at a time.
inline void mergePeaks(float* into, const float* from, unsigned n) {
  unsigned j = 0;
  for (; j + 4 <= n; j += 4) _mm_storeu_ps(into + j, maxPeak4(_mm_loadu_ps(into + j), _mm_loadu_ps(from + j)));
  for (; j < n; ++j) into[j] = maxPeak(into[j], from[j]);
}

}  // namespace zentiq
