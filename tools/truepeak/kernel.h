// The filter loop, written once for any vector width (kernel_scalar.cpp,
// kernel_sse2.cpp and kernel_avx.cpp build it). Each lane does the same
// operations in the same order as the scalar build, with no fused
// multiply-add: every build gives the same bits.
#pragma once

#include <cstddef>

#include "truepeak.h"

namespace zentiq::truepeak {

// V: a vector of V::kWidth floats with set1, zero, load, loadu, storeu, add,
// sub, mul, div, max, abs, ge, gt, andMask and reduceMax.
template <class V>
inline void filterLoop(const float* x, std::size_t count, const float* stage1, const float* stage2, float* z0,
                       float* z1, float* q1, float* q3, float& peak) {
  using T = typename V::T;
  constexpr std::size_t W = V::kWidth;
  // 1. The 2x points of the new samples: z0[kKept + i] and z1[kKept + i]
  // (at sample i and half a sample after it, both late by the filter's
  // delay). The filter is symmetric, so phase 1 is phase 0 reversed: with
  // the samples j and kTaps - 1 - j of the window paired, their sum weighted
  // by u and their difference by v give z0 = su + dv and z1 = su - dv.
  const float* x0 = x - (kTaps - 1);
  const float* c = stage1;
  for (std::size_t i = 0; i < count; i += W) {
    T su = V::zero(), dv = V::zero();
#pragma GCC unroll 8
    for (int j = 0; j < kTaps / 2; ++j) {
      const T a = V::loadu(x0 + i + j), b = V::loadu(x0 + i + (kTaps - 1 - j));
      su = V::add(su, V::mul(V::add(a, b), V::load(c + (2 * j) * kRepeat)));
      dv = V::add(dv, V::mul(V::sub(a, b), V::load(c + (2 * j + 1) * kRepeat)));
    }
    V::storeu(z0 + kKept + i, V::add(su, dv));
    V::storeu(z1 + kKept + i, V::sub(su, dv));
  }
  // Where no point or vertex of steps 2 and 3 can reach the peak so far,
  // they are left out (the peak comes out the same): a 4x point between is
  // at most the sum of the half-band taps' magnitudes times the largest 2x
  // magnitude, and a vertex at most 1.25 times its point (it adds
  // (d1 - d2)^2 / (8 (d1 + d2)) <= (d1 + d2) / 8 <= b / 4), with room for
  // the rounding of both.
  {
    T mz = V::zero();
    for (std::size_t k = 0; k < count + kKept; k += W)
      mz = V::max(mz, V::max(V::abs(V::loadu(z0 + k)), V::abs(V::loadu(z1 + k))));
    // (No library call here: this header is built for AVX too.)
    float gain = 0;
    for (int t = 0; t < kHalfTaps; ++t) {
      const float v = stage2[t * kRepeat];
      gain += 2 * (v < 0 ? -v : v);
    }
    if (V::reduceMax(mz) * (gain > 1.0f ? gain : 1.0f) * 1.25f * 1.0001f <= peak) return;
  }
  // 2. The 4x points between the 2x points, for the positions k - 12 (k from
  // 0 to count + 7), the position being an index of z0 less 4: q1 a quarter
  // of a sample after the position, q3 three quarters. Tap k of the
  // half-band filter pairs the 2x points k/2 points before and after.
  const float* g = stage2;
  for (std::size_t k = 0; k < count + 8; k += W) {
    const float* p0 = z0 + k + 4;
    const float* p1 = z1 + k + 4;
    T b1 = V::zero(), b3 = V::zero();
    for (int t = 0; t < kHalfTaps; ++t) {
      const int i = t / 2;
      const T gt = V::load(g + t * kRepeat);
      T s1, s3;
      if (t % 2 == 0) {
        s1 = V::add(V::loadu(p0 - i), V::loadu(p1 + i));
        s3 = V::add(V::loadu(p1 - i), V::loadu(p0 + 1 + i));
      } else {
        s1 = V::add(V::loadu(p1 - i - 1), V::loadu(p0 + 1 + i));
        s3 = V::add(V::loadu(p0 - i), V::loadu(p1 + 1 + i));
      }
      b1 = V::add(b1, V::mul(gt, s1));
      b3 = V::add(b3, V::mul(gt, s3));
    }
    V::storeu(q1 + k, b1);
    V::storeu(q3 + k, b3);
  }
  // 3. Every 4x point b of the positions 4 before the new samples up to 5
  // before their end (z0 index 12 + n, q index 8 + n) with its neighbours a
  // and c in time: where b is a local maximum of the magnitude, the vertex
  // of the parabola through the three. The positions of one run follow on
  // from those of the run before.
  const float* const rows[4][3] = {
      {q3 + 7, z0 + 12, q1 + 8}, {z0 + 12, q1 + 8, z1 + 12}, {q1 + 8, z1 + 12, q3 + 8}, {z1 + 12, q3 + 8, z0 + 13}};
  const T eight = V::set1(8.0f), zero = V::zero();
  T m = V::set1(peak);
  for (const auto& r : rows) {
    for (std::size_t n = 0; n < count; n += W) {
      const T mb = V::abs(V::loadu(r[1] + n));
      const T d1 = V::sub(mb, V::abs(V::loadu(r[0] + n)));
      const T d2 = V::sub(mb, V::abs(V::loadu(r[2] + n)));
      const T s = V::add(d1, d2), e = V::sub(d1, d2);
      const T vertex = V::add(mb, V::div(V::mul(e, e), V::mul(s, eight)));
      const T local = V::andMask(V::andMask(V::ge(d1, zero), V::ge(d2, zero)), V::gt(s, zero));
      m = V::max(m, V::max(mb, V::andMask(local, vertex)));
    }
  }
  peak = V::reduceMax(m);
}

}  // namespace zentiq::truepeak
