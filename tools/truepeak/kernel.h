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
// transpose for W x W floats. The inverse transform keeps point k of every
// lane's sequence at re + k W and im + k W; the forward one, of the kFft / 2
// complex points made of a window's samples two at a time, keeps point m at
// im + 2 m W (real part) and im + (2 m + 1) W, over the samples themselves.

// The transforms go through their points in stages of butterflies, two
// points s apart each (s halving from kFft / 4 to 1 in the forward
// transform, doubling from 1 to kFft / 2 in the inverse), two stages at a
// time while four points are in registers. After the forward's first stage
// each half of its points holds what the step to the real window's spectrum
// needs for kFft / 2 points of it, in the place where the inverse takes
// them; so the rest of the forward transform, the step, the product with
// the filter's spectrum and the inverse's stages below kSub run on one half
// at a time (32 KiB at 8 lanes), those stages of the inverse one
// sub-transform of kSub points at a time (16 KiB). A butterfly's result
// depends only on its two points, so the order in which they run changes
// no bit.
constexpr std::size_t kSub = 256;

// A butterfly of the forward transform (decimation in frequency): a + b,
// and (a - b) (c - i n), the twiddle of the butterfly j points into its
// group being cos and sin of 2 pi j / (2 s) (1 at j = 0: no product).
template <class V>
struct Butterflies {
  using T = typename V::T;
  static void forward(T& ar, T& ai, T& br, T& bi, T c, T n, bool one) {
    const T dr = V::sub(ar, br), di = V::sub(ai, bi);
    ar = V::add(ar, br);
    ai = V::add(ai, bi);
    if (one) {
      br = dr;
      bi = di;
    } else {
      br = V::add(V::mul(dr, c), V::mul(di, n));
      bi = V::sub(V::mul(di, c), V::mul(dr, n));
    }
  }
  // A butterfly of the inverse transform (decimation in time): a + t and
  // a - t with t = b (c + i n).
  static void inverse(T& ar, T& ai, T& br, T& bi, T c, T n, bool one) {
    T tr = br, ti = bi;
    if (!one) {
      tr = V::sub(V::mul(br, c), V::mul(bi, n));
      ti = V::add(V::mul(br, n), V::mul(bi, c));
    }
    br = V::sub(ar, tr);
    bi = V::sub(ai, ti);
    ar = V::add(ar, tr);
    ai = V::add(ai, ti);
  }
};

// The forward stages s and s / 2 on n points, point k at re + k kStep and
// im + k kStep.
template <class V, std::size_t kStep>
inline void forwardPair(float* re, float* im, std::size_t n, std::size_t s, const Filters& f) {
  using T = typename V::T;
  using B = Butterflies<V>;
  const std::size_t h = s / 2;
  for (std::size_t j = 0; j < h; ++j) {
    const T c1 = V::set1(f.twiddleRe[s + j]), n1 = V::set1(f.twiddleIm[s + j]);
    const T c2 = V::set1(f.twiddleRe[s + h + j]), n2 = V::set1(f.twiddleIm[s + h + j]);
    const T c3 = V::set1(f.twiddleRe[h + j]), n3 = V::set1(f.twiddleIm[h + j]);
    const bool one = j == 0;
    for (std::size_t g = j; g < n; g += 2 * s) {
      float *const r = re + g * kStep, *const i = im + g * kStep;
      T ar = V::load(r), br = V::load(r + h * kStep), cr = V::load(r + s * kStep), dr = V::load(r + (s + h) * kStep);
      T ai = V::load(i), bi = V::load(i + h * kStep), ci = V::load(i + s * kStep), di = V::load(i + (s + h) * kStep);
      B::forward(ar, ai, cr, ci, c1, n1, one);
      B::forward(br, bi, dr, di, c2, n2, false);
      B::forward(ar, ai, br, bi, c3, n3, one);
      B::forward(cr, ci, dr, di, c3, n3, one);
      V::store(r, ar);
      V::store(r + h * kStep, br);
      V::store(r + s * kStep, cr);
      V::store(r + (s + h) * kStep, dr);
      V::store(i, ai);
      V::store(i + h * kStep, bi);
      V::store(i + s * kStep, ci);
      V::store(i + (s + h) * kStep, di);
    }
  }
}

// The inverse stages s and 2 s on n points.
template <class V>
inline void inversePair(float* re, float* im, std::size_t n, std::size_t s, const Filters& f) {
  using T = typename V::T;
  using B = Butterflies<V>;
  constexpr std::size_t W = V::kWidth;
  for (std::size_t j = 0; j < s; ++j) {
    const T c1 = V::set1(f.twiddleRe[s + j]), n1 = V::set1(f.twiddleIm[s + j]);
    const T c2 = V::set1(f.twiddleRe[2 * s + j]), n2 = V::set1(f.twiddleIm[2 * s + j]);
    const T c3 = V::set1(f.twiddleRe[3 * s + j]), n3 = V::set1(f.twiddleIm[3 * s + j]);
    const bool one = j == 0;
    for (std::size_t g = j; g < n; g += 4 * s) {
      float *const r = re + g * W, *const i = im + g * W;
      T ar = V::load(r), br = V::load(r + s * W), cr = V::load(r + 2 * s * W), dr = V::load(r + 3 * s * W);
      T ai = V::load(i), bi = V::load(i + s * W), ci = V::load(i + 2 * s * W), di = V::load(i + 3 * s * W);
      B::inverse(ar, ai, br, bi, c1, n1, one);
      B::inverse(cr, ci, dr, di, c1, n1, one);
      B::inverse(ar, ai, cr, ci, c2, n2, one);
      B::inverse(br, bi, dr, di, c3, n3, false);
      V::store(r, ar);
      V::store(r + s * W, br);
      V::store(r + 2 * s * W, cr);
      V::store(r + 3 * s * W, dr);
      V::store(i, ai);
      V::store(i + s * W, bi);
      V::store(i + 2 * s * W, ci);
      V::store(i + 3 * s * W, di);
    }
  }
}

// One radix-2 stage s on n points (point k at re + k kStep and im + k
// kStep), of the forward transform or of the inverse one: where the stages
// are odd in number.
template <class V, std::size_t kStep, bool kInverse>
inline void radix2Stage(float* re, float* im, std::size_t n, std::size_t s, const Filters& f) {
  using T = typename V::T;
  for (std::size_t j = 0; j < s; ++j) {
    const T c = V::set1(f.twiddleRe[s + j]), sn = V::set1(f.twiddleIm[s + j]);
    for (std::size_t g = j; g < n; g += 2 * s) {
      float *const r = re + g * kStep, *const i = im + g * kStep;
      T ar = V::load(r), br = V::load(r + s * kStep), ai = V::load(i), bi = V::load(i + s * kStep);
      if constexpr (kInverse)
        Butterflies<V>::inverse(ar, ai, br, bi, c, sn, j == 0);
      else
        Butterflies<V>::forward(ar, ai, br, bi, c, sn, j == 0);
      V::store(r, ar);
      V::store(r + s * kStep, br);
      V::store(i, ai);
      V::store(i + s * kStep, bi);
    }
  }
}

// The spectrum X of a real sequence x of kFft points from the transform Z
// of z[m] = x[2m] + i x[2m + 1] (kFft / 2 points): with W = exp(-2 pi i k /
// kFft), 2 X[k] = E + W O and 2 X[k + kFft / 2] = E - W O, where E = Z[k] +
// conj Z[-k] and O = -i (Z[k] - conj Z[-k]); X[-k] and X[-k + kFft / 2] are
// the conjugates of X[k + kFft / 2] and X[k]. Z[k] is at position p (k's
// bits reversed) and Z[-k] at q; X[k] goes to position 2p, where the inverse
// transform takes it, and X[k + kFft / 2] to 2p + 1. For p from h to 2h - 1
// (h a power of 2), q is 3h - 1 - p, so p and q lie in the same aligned run
// of h points. Point m of Z is at zr + 2 m W and zr + (2 m + 1) W, where the
// imaginary parts of X[k] and X[k + kFft / 2] go: each pair is read before
// it is written over. This runs the pairs from p = first, q = last inwards.
template <class V>
inline void splitRun(const float* zr, float* xr, float* xi, std::size_t first, std::size_t last, const Filters& f) {
  using T = typename V::T;
  constexpr std::size_t W = V::kWidth;
  for (std::size_t p = first; 2 * p <= first + last; ++p) {
    const std::size_t q = first + last - p;
    const T c = V::set1(f.splitRe[p]), n = V::set1(f.splitIm[p]);
    const float *const a = zr + 2 * p * W, *const b = zr + 2 * q * W;
    const T ar = V::load(a), ai = V::load(a + W), br = V::load(b), bi = V::load(b + W);
    const T er = V::add(ar, br), ei = V::sub(ai, bi), mi = V::sub(bi, ai);
    const T dr = V::sub(ar, br), di = V::add(ai, bi);
    const T pp = V::add(V::mul(c, dr), V::mul(n, di)), qq = V::sub(V::mul(c, di), V::mul(n, dr));
    const T ur = V::add(er, qq), vr = V::sub(er, qq);
    V::store(xr + 2 * p * W, ur);
    V::store(xi + 2 * p * W, V::sub(ei, pp));
    V::store(xr + (2 * p + 1) * W, vr);
    V::store(xi + (2 * p + 1) * W, V::add(ei, pp));
    if (q != p) {
      V::store(xr + 2 * q * W, vr);
      V::store(xi + 2 * q * W, V::sub(mi, pp));
      V::store(xr + (2 * q + 1) * W, ur);
      V::store(xi + (2 * q + 1) * W, V::add(mi, pp));
    }
  }
}

// The 2x filter on the window of W blocks in im (real, point k at im + k W;
// re and im are written): the forward transform of the window's samples two
// at a time as complex points, the step to the spectrum of the real window,
// the product with the filter's spectrum H0 + i H1 (which carries the
// inverse's factor 1 / kFft and the step's 1 / 2), the inverse transform.
template <class V>
inline void convolve(float* re, float* im, const Filters& f) {
  using T = typename V::T;
  constexpr std::size_t W = V::kWidth;
  constexpr std::size_t kHalf = kFft / 2, kQuarter = kFft / 4;
  static_assert(kHalf >= kSub && kHalf % kSub == 0);
  // z's transform, point m at im + 2 m W: its first stage over all points,
  // then each half in turn, which holds all the pairs of the step it needs
  // (0 and 1, the runs from 2 to kQuarter / 2; the run of kQuarter) and
  // whose points of X make whole sub-transforms of the inverse.
  float* const zr = im;
  radix2Stage<V, 2 * W, false>(zr, zr + W, kHalf, kQuarter, f);
  constexpr bool kOdd = (kQuarter & 0x5555) == 0;  // log2(kQuarter) odd
  for (std::size_t b = 0; b < kHalf; b += kQuarter) {
    float *const r = zr + 2 * b * W, *const i = r + W;
    std::size_t s = kQuarter / 2;
    if (kOdd) {
      radix2Stage<V, 2 * W, false>(r, i, kQuarter, s, f);
      s /= 2;
    }
    for (; s >= 2; s /= 4) forwardPair<V, 2 * W>(r, i, kQuarter, s, f);
    if (b == 0) {
      splitRun<V>(zr, re, im, 0, 0, f);
      for (std::size_t h = 1; h < kQuarter; h *= 2) splitRun<V>(zr, re, im, h, 2 * h - 1, f);
    } else {
      splitRun<V>(zr, re, im, kQuarter, kHalf - 1, f);
    }
    for (std::size_t o = 2 * b; o < 2 * b + kHalf; o += kSub) {
      float *const xr = re + o * W, *const xi = im + o * W;
      for (std::size_t k = 0; k < kSub; ++k) {
        const T hr = V::set1(f.spectrumRe[o + k]), hi = V::set1(f.spectrumIm[o + k]);
        const T ar = V::load(xr + k * W), ai = V::load(xi + k * W);
        V::store(xr + k * W, V::sub(V::mul(ar, hr), V::mul(ai, hi)));
        V::store(xi + k * W, V::add(V::mul(ar, hi), V::mul(ai, hr)));
      }
      for (std::size_t s = 1; s < kSub; s *= 4) inversePair<V>(xr, xi, kSub, s, f);
    }
  }
  // The inverse's stages over more than kSub points.
  constexpr bool kOddInverse = ((kFft / kSub) & 0x5555) == 0;  // kFft / kSub an odd power of 2
  for (std::size_t s = kSub; s < (kOddInverse ? kFft / 2 : kFft); s *= 4) inversePair<V>(re, im, kFft, s, f);
  if (kOddInverse) radix2Stage<V, W, true>(re, im, kFft, kFft / 2, f);
}

template <class V>
inline void filterLoop(const float* x, std::size_t blocks, const Filters& f, float* work, float* z0, float* z1,
                       float* q1, float* q3, float& peak) {
  using T = typename V::T;
  constexpr std::size_t W = V::kWidth;
  // 1. The 2x points of the new samples: z0[kKept + i] and z1[kKept + i]
  // (at sample i and half a sample after it, both late by the filter's
  // delay), by overlap-save, W blocks of kBlock samples at a time. The
  // window of a block (a lane of im) is the kTaps - 1 samples before it,
  // its own and zeros up to kFft; both phases of the 2x filter are real, so
  // one inverse transform of its spectrum times H0 + i H1 gives phase 0 in
  // the real part and phase 1 in the imaginary part, the points from
  // kTaps - 1 on unaffected by the wrap-around.
  float* const re = work;
  float* const im = work + kFft * W;
  for (std::size_t b0 = 0; b0 < blocks; b0 += W) {
    const float* const src = x - (kTaps - 1) + b0 * kBlock;
    constexpr std::size_t kWindow = kTaps - 1 + kBlock, kTiled = kWindow / W * W;
    for (std::size_t k = 0; k < kTiled; k += W) V::transpose(src + k, kBlock, im + k * W, W);
    for (std::size_t l = 0; l < W; ++l) {
      for (std::size_t k = kTiled; k < kWindow; ++k) im[k * W + l] = src[l * kBlock + k];
      for (std::size_t k = kWindow; k < kFft; ++k) im[k * W + l] = 0.0f;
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
