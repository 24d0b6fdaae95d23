#include "truepeak.h"

#include <emmintrin.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <stdexcept>

namespace zentiq::truepeak {

extern const Kernel kKernelSse2;
#if defined(__x86_64__)
extern const Kernel kKernelAvx;
#endif

namespace {

constexpr double kPi = 3.14159265358979323846;
// The 2x filter: its response halves at 0.4875 of the rate (between the
// pass band's end at 0.475 and the stop band at 0.5); the Kaiser window's
// beta sets the stop band at about 110 dB below the pass band.
constexpr double kCutoff = 0.4875;
constexpr double kBeta1 = 11.0;
constexpr double kBeta2 = 6.0;  // the half-band filter's window

double besselI0(double x) {
  double sum = 1, term = 1;
  for (int k = 1; k < 60; ++k) {
    term *= (x / (2 * k)) * (x / (2 * k));
    sum += term;
  }
  return sum;
}

double kaiser(double offset, double halfWidth, double beta) {
  const double w = offset / halfWidth;
  return besselI0(beta * std::sqrt(std::max(0.0, 1 - w * w))) / besselI0(beta);
}

double sinc(double a) { return a == 0 ? 1.0 : std::sin(a) / a; }

// Where a block of floats starting at or after p begins on a 32-byte boundary.
float* aligned(float* p) {
  const std::uintptr_t a = reinterpret_cast<std::uintptr_t>(p);
  return p + ((32 - a % 32) % 32) / sizeof(float);
}

// The position of point k of kFft in the inverse transform's input (that of
// k < kFft / 2 among kFft / 2 points is half of it).
std::size_t bitReversed(std::size_t k) {
  std::size_t r = 0;
  for (std::size_t bit = 1; bit < kFft; bit <<= 1, k >>= 1) r = (r << 1) | (k & 1);
  return r;
}

// The transforms are written here rather than taken from a library: an FFT
// library picks its SIMD code by the processor at run time, so its bits
// differ between processors and between the 32-bit and the 64-bit build,
// and the guard's decisions follow the meter's bits; nor is one installed
// for the 32-bit build. Everything below is in double, rounded to float
// once.
Filters design() {
  Filters f;
  constexpr std::size_t size2 = kHalfTaps * kRepeat;
  f.storage.assign(5 * kFft + size2 + 56, 0.0f);
  float* const twr = aligned(f.storage.data());
  float* const twi = aligned(twr + kFft);
  float* const spr = aligned(twi + kFft);
  float* const spi = aligned(spr + kFft / 2);
  float* const hr = aligned(spi + kFft / 2);
  float* const hi = aligned(hr + kFft);
  float* const c2 = aligned(hi + kFft);
  f.twiddleRe = twr;
  f.twiddleIm = twi;
  f.splitRe = spr;
  f.splitIm = spi;
  f.spectrumRe = hr;
  f.spectrumIm = hi;
  f.stage2 = c2;
  // cos and sin of 2 pi m / kFft, m below kFft.
  std::vector<double> cosine(kFft), sine(kFft);
  for (std::size_t m = 0; m < kFft; ++m) {
    cosine[m] = std::cos(2 * kPi * double(m) / kFft);
    sine[m] = std::sin(2 * kPi * double(m) / kFft);
  }
  for (std::size_t s = 1; s < kFft; s *= 2)
    for (std::size_t j = 0; j < s; ++j) {
      twr[s + j] = static_cast<float>(cosine[j * (kFft / (2 * s))]);
      twi[s + j] = static_cast<float>(sine[j * (kFft / (2 * s))]);
    }
  for (std::size_t k = 0; k < kFft / 2; ++k) {
    const std::size_t at = bitReversed(k) / 2;  // k's position among kFft / 2
    spr[at] = static_cast<float>(cosine[k]);
    spi[at] = static_cast<float>(sine[k]);
  }
  // Stage 1: taps h[i] at i/2 samples from the centre of 2 kTaps; phase p
  // takes h[p + 2k] for sample n - k. The taps are normalised so that each
  // phase passes a constant unchanged on average.
  constexpr int n = 2 * kTaps;
  std::vector<double> h(n);
  const double centre = (n - 1) / 2.0;
  double sum = 0;
  for (int i = 0; i < n; ++i) {
    const double t = (i - centre) / 2.0;
    h[i] = 2 * kCutoff * sinc(2 * kPi * kCutoff * t) * kaiser(i - centre, centre + 0.5, kBeta1);
    sum += h[i];
  }
  // The spectrum of phase 0 plus i times phase 1 (both real), over 2 kFft.
  for (std::size_t k = 0; k < kFft; ++k) {
    double re = 0, im = 0;
    for (int t = 0; t < kTaps; ++t) {
      const std::size_t m = (k * static_cast<std::size_t>(t)) % kFft;
      const double p0 = h[2 * t] * 2 / sum, p1 = h[2 * t + 1] * 2 / sum;
      // (p0 + i p1) (cos - i sin)
      re += p0 * cosine[m] + p1 * sine[m];
      im += p1 * cosine[m] - p0 * sine[m];
    }
    const std::size_t at = bitReversed(k);
    hr[at] = static_cast<float>(re / (2 * kFft));
    hi[at] = static_cast<float>(im / (2 * kFft));
  }
  // Stage 2: the half-band taps at k + 1/2 points of the 2x rate from the
  // centre, summing to one over both sides.
  double g[kHalfTaps], gsum = 0;
  for (int k = 0; k < kHalfTaps; ++k) {
    const double t = k + 0.5;
    g[k] = sinc(kPi * t) * kaiser(t, kHalfTaps, kBeta2);
    gsum += 2 * g[k];
  }
  for (int k = 0; k < kHalfTaps; ++k) std::fill_n(c2 + k * kRepeat, kRepeat, static_cast<float>(g[k] / gsum));
  return f;
}

const Filters& filters() {
  static const Filters f = design();
  return f;
}

// The copy of interleaved frames into each channel's block where every
// sample is finite, four frames at a time in SSE2 (both builds have it) for
// the tool's layouts of 1, 2 and 6 channels: Frames<N>::load leaves four
// frames' samples of channel c in v[c].
template <std::size_t N>
struct Frames;
template <>
struct Frames<1> {
  static void load(const float* s, __m128* v) { v[0] = _mm_loadu_ps(s); }
};
template <>
struct Frames<2> {
  static void load(const float* s, __m128* v) {
    const __m128 a = _mm_loadu_ps(s), b = _mm_loadu_ps(s + 4);
    v[0] = _mm_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0));
    v[1] = _mm_shuffle_ps(a, b, _MM_SHUFFLE(3, 1, 3, 1));
  }
};
template <>
struct Frames<6> {
  // Two floats from p and two from q.
  static __m128 pairs(const float* p, const float* q) {
    return _mm_loadh_pi(_mm_loadl_pi(_mm_setzero_ps(), reinterpret_cast<const __m64*>(p)),
                        reinterpret_cast<const __m64*>(q));
  }
  static void load(const float* s, __m128* v) {
    // Channels 0 to 3 by a 4 x 4 transpose, 4 and 5 from the pairs left.
    v[0] = _mm_loadu_ps(s);
    v[1] = _mm_loadu_ps(s + 6);
    v[2] = _mm_loadu_ps(s + 12);
    v[3] = _mm_loadu_ps(s + 18);
    _MM_TRANSPOSE4_PS(v[0], v[1], v[2], v[3]);
    const __m128 a = pairs(s + 4, s + 10), b = pairs(s + 16, s + 22);
    v[4] = _mm_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0));
    v[5] = _mm_shuffle_ps(a, b, _MM_SHUFFLE(3, 1, 3, 1));
  }
};

// n frames of N channels from src to dst[c] + i, and each channel's largest
// magnitude into peak[c]: true where every sample is finite. Otherwise part
// of them may be written and peak is unchanged, for the loop one sample at
// a time to do it all again. The largest magnitude of finite samples does
// not depend on the order they are compared in, so the peaks are those of
// that loop to the bit.
template <std::size_t N>
bool copyFinite(const float* src, std::size_t n, float* const* dst, float* peak) {
  const __m128 sign = _mm_set1_ps(-0.0f), largest = _mm_set1_ps(3.4028235e38f);
  __m128 m[N], bad = _mm_setzero_ps();
  for (std::size_t c = 0; c < N; ++c) m[c] = _mm_setzero_ps();
  const std::size_t n4 = n / 4 * 4;
  for (std::size_t i = 0; i < n4; i += 4) {
    __m128 v[N];
    Frames<N>::load(src + i * N, v);
    for (std::size_t c = 0; c < N; ++c) {
      const __m128 a = _mm_andnot_ps(sign, v[c]);
      bad = _mm_or_ps(bad, _mm_cmpnle_ps(a, largest));  // NaN or infinite
      m[c] = _mm_max_ps(m[c], a);
      _mm_storeu_ps(dst[c] + i, v[c]);
    }
  }
  if (_mm_movemask_ps(bad) != 0) return false;
  float p[N];
  for (std::size_t c = 0; c < N; ++c) {
    __m128 r = _mm_max_ps(m[c], _mm_shuffle_ps(m[c], m[c], _MM_SHUFFLE(1, 0, 3, 2)));
    r = _mm_max_ps(r, _mm_shuffle_ps(r, r, _MM_SHUFFLE(2, 3, 0, 1)));
    p[c] = std::max(peak[c], _mm_cvtss_f32(r));
  }
  for (std::size_t i = n4; i < n; ++i)
    for (std::size_t c = 0; c < N; ++c) {
      const float v = src[i * N + c], a = std::fabs(v);
      if (!(a <= 3.4028235e38f)) return false;
      p[c] = std::max(p[c], a);
      dst[c][i] = v;
    }
  std::copy_n(p, N, peak);
  return true;
}

}  // namespace

std::vector<const Kernel*> availableKernels() {
  std::vector<const Kernel*> k{&kKernelSse2};
#if defined(__x86_64__)
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx")) k.push_back(&kKernelAvx);
#endif
  return k;
}

TruePeakMeter::Buffers::Buffers(std::size_t samples, std::size_t points)
    : x(samples, 0.0f), z0(kKept + points, 0.0f), z1(kKept + points, 0.0f), q1(points + 8), q3(points + 8) {}

// The tail: an unfinished group, then silence until the ringing of the last
// sample has passed every stage (4x positions run 4 late).
constexpr std::size_t kTailBlocks = kGroup + (kTaps + 8 + kBlock - 1) / kBlock;

TruePeakMeter::TruePeakMeter(int channels, const Kernel* kernel)
    : kernel_(kernel ? kernel : availableKernels().back()),
      filters_(filters()),
      tail_(kTaps - 1 + kTailBlocks * kBlock, kTailBlocks * kBlock),
      workStorage_(2 * kFft * kRepeat + 8),
      work_(aligned(workStorage_.data())) {
  if (channels < 1) throw std::invalid_argument("a true-peak meter needs a channel at least");
  channels_.resize(static_cast<std::size_t>(channels));
}

void TruePeakMeter::reset() {
  for (Channel& c : channels_) {
    std::fill(c.b.x.begin(), c.b.x.end(), 0.0f);
    std::fill(c.b.z0.begin(), c.b.z0.end(), 0.0f);
    std::fill(c.b.z1.begin(), c.b.z1.end(), 0.0f);
    c.peak = c.samplePeak = 0;
    c.infinite = false;
  }
  filled_ = 0;
}

void TruePeakMeter::add(const float* interleaved, std::size_t frames) {
  const std::size_t nch = channels_.size();
  while (frames) {
    const std::size_t n = std::min(frames, kChunk - filled_);
    if (!copyFast(interleaved, n)) copySlow(interleaved, n);
    interleaved += n * nch;
    frames -= n;
    filled_ += n;
    if (filled_ == kChunk) {
      for (Channel& c : channels_) runGroup(c);
      filled_ = 0;
    }
  }
}

bool TruePeakMeter::copyFast(const float* interleaved, std::size_t n) {
  constexpr std::size_t kMost = 6;
  float* dst[kMost];
  float peak[kMost];
  const std::size_t nch = channels_.size();
  if (nch != 1 && nch != 2 && nch != 6) return false;
  for (std::size_t ch = 0; ch < nch; ++ch) {
    dst[ch] = channels_[ch].b.x.data() + (kTaps - 1) + filled_;
    peak[ch] = channels_[ch].samplePeak;
  }
  const bool finite = nch == 1   ? copyFinite<1>(interleaved, n, dst, peak)
                      : nch == 2 ? copyFinite<2>(interleaved, n, dst, peak)
                                 : copyFinite<6>(interleaved, n, dst, peak);
  if (!finite) return false;
  for (std::size_t ch = 0; ch < nch; ++ch) channels_[ch].samplePeak = peak[ch];
  return true;
}

void TruePeakMeter::copySlow(const float* interleaved, std::size_t n) {
  const std::size_t nch = channels_.size();
  for (std::size_t ch = 0; ch < nch; ++ch) {
    Channel& c = channels_[ch];
    float* dst = c.b.x.data() + (kTaps - 1) + filled_;
    const float* src = interleaved + ch;
    float sp = c.samplePeak;
    for (std::size_t i = 0; i < n; ++i) {
      float v = src[i * nch];
      const float a = std::fabs(v);
      if (!(a <= 3.4028235e38f)) {  // NaN or infinite: silence to the filter
        c.infinite |= !std::isnan(v);
        v = 0.0f;
      }
      sp = std::max(sp, a <= 3.4028235e38f ? a : 0.0f);
      dst[i] = v;
    }
    c.samplePeak = sp;
  }
}

void TruePeakMeter::runGroup(Channel& c) {
  Buffers& b = c.b;
  kernel_->run(b.x.data() + (kTaps - 1), kGroup, filters_, work_, b.z0.data(), b.z1.data(), b.q1.data(), b.q3.data(),
               c.peak);
  std::copy(b.x.end() - (kTaps - 1), b.x.end(), b.x.begin());
  std::copy_n(b.z0.begin() + kChunk, kKept, b.z0.begin());
  std::copy_n(b.z1.begin() + kChunk, kKept, b.z1.begin());
}

// The points of the samples gathered since the last group and of the
// silence after them, from copies: the meter goes on as if nothing was read.
// The blocks are those the meter runs once the group is complete, so with
// silence fed afterwards it finds the same points to the bit.
float TruePeakMeter::tailPeak(const Channel& c) const {
  Buffers& t = tail_;
  const std::size_t blocks = (filled_ + kTaps + 8 + kBlock - 1) / kBlock;
  std::copy_n(c.b.x.begin(), kTaps - 1 + filled_, t.x.begin());
  std::fill(t.x.begin() + (kTaps - 1 + filled_), t.x.end(), 0.0f);
  std::copy_n(c.b.z0.begin(), kKept, t.z0.begin());
  std::copy_n(c.b.z1.begin(), kKept, t.z1.begin());
  float peak = c.peak;
  kKernelScalar.run(t.x.data() + (kTaps - 1), blocks, filters_, work_, t.z0.data(), t.z1.data(), t.q1.data(),
                    t.q3.data(), peak);
  return peak;
}

double TruePeakMeter::samplePeak(int channel) const {
  const Channel& c = channels_.at(static_cast<std::size_t>(channel));
  return c.infinite ? HUGE_VAL : c.samplePeak;
}

double TruePeakMeter::truePeak(int channel) const {
  const Channel& c = channels_.at(static_cast<std::size_t>(channel));
  if (c.infinite) return HUGE_VAL;
  return std::max(tailPeak(c), c.samplePeak);
}

double TruePeakMeter::samplePeak() const {
  double m = 0;
  for (int c = 0; c < channels(); ++c) m = std::max(m, samplePeak(c));
  return m;
}

double TruePeakMeter::truePeak() const {
  double m = 0;
  for (int c = 0; c < channels(); ++c) m = std::max(m, truePeak(c));
  return m;
}

}  // namespace zentiq::truepeak
