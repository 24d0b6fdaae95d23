// The meter's loops, written once for any vector width (kernel_scalar.cpp,
// kernel_sse2.cpp and kernel_avx.cpp build them). Stage 1 runs one block of
// the input in each lane of a vector, so each lane does the same operations
// in the same order as the scalar build, with no fused multiply-add: every
// build gives the same bits. (No library call in this header: it is built
// for AVX too, and an inline library template built here could be the one
// the linker keeps for the SSE2 build.)
#pragma once

#include <cstddef>

#include "truepeak.h"

namespace zentiq::truepeak {

// V: a vector of V::kWidth floats with set1, zero, load, loadu, store,
// storeu, add, sub, mul, div, max, abs, ge, gt, andMask and reduceMax, and
// transpose for W x W floats. The transforms keep point k of every lane's
// sequence at re + k W and im + k W.

// The transforms go through kFft points in stages of butterflies, two
// points s apart each (s halving from kFft / 2 to 1 in the forward
// transform, doubling back in the inverse). The stages with s below kSub
// work within sub-transforms of kSub points, so those run one sub-transform
// at a time while its points stay in the first-level cache (16 KiB at 8
// lanes): the forward's last stages, the product with the filter's spectrum
// and the inverse's first. A butterfly's result depends only on its two
// points, so the order in which they run changes no bit.
constexpr std::size_t kSub = 256;

// Forward stages s = from down to to (> 0) on n points, by decimation in
// frequency: the twiddle of the butterfly j points into its group is
// cos - i sin of 2 pi j / (2 s). After all of them, point k of the
// spectrum is at the bit-reversed position of k, where the filter's
// spectrum waits in the same order.
template <class V>
inline void forwardStages(float* re, float* im, std::size_t n, std::size_t from, std::size_t to, const Filters& f) {
  using T = typename V::T;
  constexpr std::size_t W = V::kWidth;
  for (std::size_t s = from; s >= to; s /= 2) {
    for (std::size_t j = 0; j < s; ++j) {
      const T c = V::set1(f.twiddleRe[s + j]), sn = V::set1(f.twiddleIm[s + j]);
      for (std::size_t g = j; g < n; g += 2 * s) {
        float *const pr = re + g * W, *const pi = im + g * W, *const qr = pr + s * W, *const qi = pi + s * W;
        const T ar = V::load(pr), ai = V::load(pi), br = V::load(qr), bi = V::load(qi);
        V::store(pr, V::add(ar, br));
        V::store(pi, V::add(ai, bi));
        const T dr = V::sub(ar, br), di = V::sub(ai, bi);
        if (j == 0) {  // the twiddle is 1
          V::store(qr, dr);
          V::store(qi, di);
        } else {  // (dr + i di) (c - i sn)
          V::store(qr, V::add(V::mul(dr, c), V::mul(di, sn)));
          V::store(qi, V::sub(V::mul(di, c), V::mul(dr, sn)));
        }
      }
    }
  }
}

// Inverse stages s = from up to to on n points, by decimation in time (the
// twiddle cos + i sin), from the bit-reversed order back to the natural
// one. The factor 1 / kFft is in the filter's spectrum.
template <class V>
inline void inverseStages(float* re, float* im, std::size_t n, std::size_t from, std::size_t to, const Filters& f) {
  using T = typename V::T;
  constexpr std::size_t W = V::kWidth;
  for (std::size_t s = from; s <= to; s *= 2) {
    for (std::size_t j = 0; j < s; ++j) {
      const T c = V::set1(f.twiddleRe[s + j]), sn = V::set1(f.twiddleIm[s + j]);
      for (std::size_t g = j; g < n; g += 2 * s) {
        float *const pr = re + g * W, *const pi = im + g * W, *const qr = pr + s * W, *const qi = pi + s * W;
        const T ar = V::load(pr), ai = V::load(pi);
        T tr = V::load(qr), ti = V::load(qi);
        if (j != 0) {  // (tr + i ti) (c + i sn)
          const T r = V::sub(V::mul(tr, c), V::mul(ti, sn));
          ti = V::add(V::mul(tr, sn), V::mul(ti, c));
          tr = r;
        }
        V::store(pr, V::add(ar, tr));
        V::store(pi, V::add(ai, ti));
        V::store(qr, V::sub(ar, tr));
        V::store(qi, V::sub(ai, ti));
      }
    }
  }
}

// The 2x filter on the window of W blocks in re (real; im is written): the
// forward transform, the product with the filter's spectrum H0 + i H1, the
// inverse transform.
template <class V>
inline void convolve(float* re, float* im, const Filters& f) {
  using T = typename V::T;
  constexpr std::size_t W = V::kWidth;
  // The first stage on real points: the imaginary parts are zero.
  {
    constexpr std::size_t s = kFft / 2;
    for (std::size_t j = 0; j < s; ++j) {
      float *const pr = re + j * W, *const pi = im + j * W, *const qr = pr + s * W, *const qi = pi + s * W;
      const T a = V::load(pr), b = V::load(qr), d = V::sub(a, b);
      V::store(pr, V::add(a, b));
      V::store(pi, V::zero());
      V::store(qr, V::mul(d, V::set1(f.twiddleRe[s + j])));
      V::store(qi, V::sub(V::zero(), V::mul(d, V::set1(f.twiddleIm[s + j]))));
    }
  }
  forwardStages<V>(re, im, kFft, kFft / 4, kSub, f);
  for (std::size_t o = 0; o < kFft; o += kSub) {
    float *const r = re + o * W, *const i = im + o * W;
    forwardStages<V>(r, i, kSub, kSub / 2, 1, f);
    for (std::size_t k = 0; k < kSub; ++k) {
      const T hr = V::set1(f.spectrumRe[o + k]), hi = V::set1(f.spectrumIm[o + k]);
      const T xr = V::load(r + k * W), xi = V::load(i + k * W);
      V::store(r + k * W, V::sub(V::mul(xr, hr), V::mul(xi, hi)));
      V::store(i + k * W, V::add(V::mul(xr, hi), V::mul(xi, hr)));
    }
    inverseStages<V>(r, i, kSub, 1, kSub / 2, f);
  }
  inverseStages<V>(re, im, kFft, kSub, kFft / 2, f);
}

template <class V>
inline void filterLoop(const float* x, std::size_t blocks, const Filters& f, float* work, float* z0, float* z1,
                       float* q1, float* q3, float& peak) {
  using T = typename V::T;
  constexpr std::size_t W = V::kWidth;
  // 1. The 2x points of the new samples: z0[kKept + i] and z1[kKept + i]
  // (at sample i and half a sample after it, both late by the filter's
  // delay), by overlap-save, W blocks of kBlock samples at a time. The
  // window of a block is the kTaps - 1 samples before it, its own and
  // zeros up to kFft; both phases of the 2x filter are real, so one inverse
  // transform of its spectrum times H0 + i H1 gives phase 0 in the real
  // part and phase 1 in the imaginary part, the points from kTaps - 1 on
  // unaffected by the wrap-around.
  float* const re = work;
  float* const im = work + kFft * W;
  for (std::size_t b0 = 0; b0 < blocks; b0 += W) {
    const float* const src = x - (kTaps - 1) + b0 * kBlock;
    constexpr std::size_t kWindow = kTaps - 1 + kBlock, kTiled = kWindow / W * W;
    for (std::size_t k = 0; k < kTiled; k += W) V::transpose(src + k, kBlock, re + k * W, W);
    for (std::size_t l = 0; l < W; ++l) {
      for (std::size_t k = kTiled; k < kWindow; ++k) re[k * W + l] = src[l * kBlock + k];
      for (std::size_t k = kWindow; k < kFft; ++k) re[k * W + l] = 0.0f;
    }
    convolve<V>(re, im, f);
    float* const d0 = z0 + kKept + b0 * kBlock;
    float* const d1 = z1 + kKept + b0 * kBlock;
    for (std::size_t i = 0; i < kBlock; i += W) {
      V::transpose(re + (kTaps - 1 + i) * W, W, d0 + i, kBlock);
      V::transpose(im + (kTaps - 1 + i) * W, W, d1 + i, kBlock);
    }
  }
  const std::size_t count = blocks * kBlock;
  // Where no point or vertex of steps 2 and 3 can reach the peak so far,
  // they are left out (the peak comes out the same): a 4x point between is
  // at most the sum of the half-band taps' magnitudes times the largest 2x
  // magnitude, and a vertex at most 1.25 times its point (it adds
  // (d1 - d2)^2 / (8 (d1 + d2)) <= (d1 + d2) / 8 <= b / 4), with room for
  // the rounding of both.
  const float* g = f.stage2;
  {
    T mz = V::zero();
    for (std::size_t k = 0; k < count + kKept; k += W)
      mz = V::max(mz, V::max(V::abs(V::loadu(z0 + k)), V::abs(V::loadu(z1 + k))));
    float gain = 0;
    for (int t = 0; t < kHalfTaps; ++t) {
      const float v = g[t * kRepeat];
      gain += 2 * (v < 0 ? -v : v);
    }
    if (V::reduceMax(mz) * (gain > 1.0f ? gain : 1.0f) * 1.25f * 1.0001f <= peak) return;
  }
  // 2. The 4x points between the 2x points, for the positions k - 12 (k from
  // 0 to count + 7), the position being an index of z0 less 4: q1 a quarter
  // of a sample after the position, q3 three quarters. Tap k of the
  // half-band filter pairs the 2x points k/2 points before and after.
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
