#include "truepeak.h"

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

Filters design() {
  Filters f;
  constexpr std::size_t size1 = kTaps * kRepeat, size2 = kHalfTaps * kRepeat;
  f.storage.assign(size1 + size2 + 16, 0.0f);
  float* const c1 = aligned(f.storage.data());
  float* const c2 = aligned(c1 + size1);
  f.stage1 = c1;
  f.stage2 = c2;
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
  // In the loop's order (oldest sample first) phase 0 takes c[j] =
  // h[2 (kTaps - 1 - j)] and phase 1 c[kTaps - 1 - j]; the loop pairs the
  // samples j and kTaps - 1 - j and takes u and v of each pair.
  auto c = [&](int j) { return h[2 * (kTaps - 1 - j)] * 2 / sum; };
  for (int j = 0; j < kTaps / 2; ++j) {
    const double a = c(j), b = c(kTaps - 1 - j);
    std::fill_n(c1 + (2 * j) * kRepeat, kRepeat, static_cast<float>((a + b) / 2));
    std::fill_n(c1 + (2 * j + 1) * kRepeat, kRepeat, static_cast<float>((a - b) / 2));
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

TruePeakMeter::TruePeakMeter(int channels, const Kernel* kernel)
    : kernel_(kernel ? kernel : availableKernels().back()),
      filters_(filters()),
      // The tail: an unfinished chunk, then silence until the ringing of the
      // last sample has passed every stage (4x positions run 4 late).
      tail_(kTaps - 1 + kChunk + kTaps + 8, kChunk + kTaps + 8) {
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
    interleaved += n * nch;
    frames -= n;
    filled_ += n;
    if (filled_ == kChunk) {
      for (Channel& c : channels_) runChunk(c);
      filled_ = 0;
    }
  }
}

void TruePeakMeter::runChunk(Channel& c) {
  Buffers& b = c.b;
  kernel_->run(b.x.data() + (kTaps - 1), kChunk, filters_.stage1, filters_.stage2, b.z0.data(), b.z1.data(),
               b.q1.data(), b.q3.data(), c.peak);
  std::copy(b.x.end() - (kTaps - 1), b.x.end(), b.x.begin());
  std::copy_n(b.z0.begin() + kChunk, kKept, b.z0.begin());
  std::copy_n(b.z1.begin() + kChunk, kKept, b.z1.begin());
}

// The points of the samples gathered since the last chunk and of the
// silence after them, from copies: the meter goes on as if nothing was read.
float TruePeakMeter::tailPeak(const Channel& c) const {
  Buffers& t = tail_;
  const std::size_t count = filled_ + kTaps + 8;
  std::copy_n(c.b.x.begin(), kTaps - 1 + filled_, t.x.begin());
  std::fill(t.x.begin() + (kTaps - 1 + filled_), t.x.end(), 0.0f);
  std::copy_n(c.b.z0.begin(), kKept, t.z0.begin());
  std::copy_n(c.b.z1.begin(), kKept, t.z1.begin());
  float peak = c.peak;
  kKernelScalar.run(t.x.data() + (kTaps - 1), count, filters_.stage1, filters_.stage2, t.z0.data(), t.z1.data(),
                    t.q1.data(), t.q3.data(), peak);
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
