// The tool's true-peak meter against a 16x reference on programme, random
// samples, sines near a quarter and near half of the rate and hard signals
// at three rates; its builds and any split of the input against each other;
// the ringing after the last sample; NaN and infinite samples.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "support/signals.h"
#include "truepeak.h"
#ifdef ZENTIQ_SOXR_REFERENCE
#include "meter.h"
#endif

namespace {

namespace tp = zentiq::truepeak;
using zentiq::test::Lcg;

constexpr double kPi = 3.14159265358979323846;

double db(double v) { return 20.0 * std::log10(v); }

double besselI0(double x) {
  double sum = 1, term = 1;
  for (int k = 1; k < 80; ++k) {
    term *= (x / (2 * k)) * (x / (2 * k));
    sum += term;
  }
  return sum;
}

// The 16x reference of these tests, in double precision: every 16th of a
// sample interpolated by a Kaiser-windowed sinc over 384 samples (pass band
// to 0.475 of the rate, stop band from 0.5, as the quality tool's libsoxr
// reference has them; on these signals the two agree within 0.02 dB), the
// samples themselves included, silence before and after.
double referencePeak(const std::vector<float>& x) {
  constexpr int kFactor = 16, kSpan = 384;
  constexpr double kCutoff = 0.4875, kBeta = 12;
  static const std::vector<double> h = [] {
    std::vector<double> t(kFactor * kSpan);
    const double centre = (t.size() - 1) / 2.0;
    for (std::size_t i = 0; i < t.size(); ++i) {
      const double u = (double(i) - centre) / kFactor, a = 2 * kPi * kCutoff * u,
                   w = (double(i) - centre) / (centre + 1);
      t[i] = 2 * kCutoff * (a == 0 ? 1.0 : std::sin(a) / a) * besselI0(kBeta * std::sqrt(1 - w * w)) / besselI0(kBeta);
    }
    return t;
  }();
  const long n = static_cast<long>(x.size());
  double peak = 0;
  for (float v : x) peak = std::max(peak, double(std::fabs(v)));
  for (long m = 0; m < n + kSpan; ++m)
    for (int p = 0; p < kFactor; ++p) {
      double acc = 0;
      for (long k = std::max(0L, m - n + 1); k < kSpan && k <= m; ++k) acc += h[p + kFactor * k] * x[m - k];
      peak = std::max(peak, std::fabs(acc));
    }
  return peak;
}

double meterPeak(const std::vector<float>& x, const tp::Kernel* kernel = nullptr) {
  tp::TruePeakMeter m(1, kernel);
  m.add(x.data(), x.size());
  return m.truePeak();
}

// ---------------------------------------------------------------------------
// Accuracy
// ---------------------------------------------------------------------------

struct Signal {
  std::string name;
  int rate;
  std::vector<float> x;
};

std::vector<float> sine(int rate, double hz, double phase, double seconds) {
  std::vector<float> v(static_cast<std::size_t>(rate * seconds));
  const double fade = 0.02 * rate;  // no step at either end
  for (std::size_t i = 0; i < v.size(); ++i) {
    const double env = std::min(1.0, double(std::min(i, v.size() - i)) / fade);
    v[i] = static_cast<float>(env * std::sin(2 * kPi * hz * double(i) / rate + phase));
  }
  return v;
}

std::vector<Signal> accuracySignals() {
  std::vector<Signal> s;
  for (int rate : {44100, 48000, 96000}) {
    const std::size_t n = static_cast<std::size_t>(rate / 4);
    const std::string r = std::to_string(rate);
    for (uint32_t seed : {1u, 2u}) {
      Lcg g(seed + static_cast<uint32_t>(rate));
      std::vector<float> v(n);
      for (float& x : v) x = g.symmetric();
      s.push_back({"random_" + std::to_string(seed) + "_" + r, rate, v});
    }
    s.push_back({"quarter_rate_45deg_" + r, rate, sine(rate, rate / 4.0, kPi / 4, 0.25)});
    s.push_back({"near_quarter_" + r, rate, sine(rate, rate / 4.0 - 37, 0.3, 0.25)});
    s.push_back({"near_half_" + r, rate, sine(rate, rate * 0.45, 0.7, 0.25)});
    s.push_back({"near_half_47_" + r, rate, sine(rate, rate * 0.47, 0.1, 0.25)});
    const zentiq::test::Planar hard = zentiq::test::hardSignal(2, n, 77);
    s.push_back({"hard_0_" + r, rate, hard[0]});
    s.push_back({"hard_1_" + r, rate, hard[1]});
    const zentiq::test::Planar prog = zentiq::test::deinterleave(zentiq::test::programme(n, 2, 5), 2);
    s.push_back({"programme_0_" + r, rate, prog[0]});
    s.push_back({"programme_1_" + r, rate, prog[1]});
  }
  return s;
}

class Accuracy : public ::testing::TestWithParam<Signal> {};

// Within 0.05 dB of the reference either way.
TEST_P(Accuracy, WithinFiveHundredthsOfADecibelOfTheReference) {
  const Signal& s = GetParam();
  const double got = db(meterPeak(s.x)), want = db(referencePeak(s.x));
  EXPECT_NEAR(got, want, 0.05) << s.name;
}

#ifdef ZENTIQ_SOXR_REFERENCE
// The quality tool's reference (libsoxr, 16x): never more than 0.05 dB
// below it; above it by at most 0.1 dB, as its own 16x points miss up to
// 0.03 dB of a peak near half the rate that the meter's parabolas find.
TEST_P(Accuracy, NeverBelowTheQualityToolsReference) {
  const Signal& s = GetParam();
  zentiq::bench::Material m;
  m.rate = s.rate;
  m.frames = s.x.size();
  m.channel = {s.x};
  const double got = db(meterPeak(s.x)), want = db(zentiq::quality::truePeak16(m));
  EXPECT_GE(got, want - 0.05) << s.name;
  EXPECT_LE(got, want + 0.1) << s.name;
}
#endif

INSTANTIATE_TEST_SUITE_P(Signals, Accuracy, ::testing::ValuesIn(accuracySignals()),
                         [](const ::testing::TestParamInfo<Signal>& i) { return i.param.name; });

// The one case with a known answer: a quarter-rate sine at 45 degrees has
// its samples at 0.7071 of its peak.
TEST(TruePeak, AQuarterRateSineReadsThreeDecibelsAboveItsSamples) {
  const std::vector<float> x = sine(48000, 12000, kPi / 4, 0.25);
  tp::TruePeakMeter m(1);
  m.add(x.data(), x.size());
  EXPECT_NEAR(db(m.samplePeak()), -3.0103, 0.01);
  EXPECT_NEAR(db(m.truePeak()), 0.0, 0.02);
}

// ---------------------------------------------------------------------------
// Streaming and builds
// ---------------------------------------------------------------------------

std::vector<float> interleavedProgramme(std::size_t frames, unsigned channels) {
  std::vector<float> x = zentiq::test::programme(frames, channels, 11);
  // Noise in the last channel: the peaks that depend most on the filter.
  Lcg g(3);
  for (std::size_t i = 0; i < frames; ++i) x[i * channels + channels - 1] = g.symmetric();
  return x;
}

// Every build of the loop, fed in one piece and in random pieces (1 frame
// to several groups of blocks), gives the same peak of every channel to the
// bit, at the end and when read in the middle (in an unfinished group,
// where the tail is run from copies), as the scalar build fed the same
// samples in one piece.
TEST(TruePeak, EveryBuildAndEverySplitGiveTheSameBits) {
  constexpr unsigned kChannels = 3;
  const std::size_t frames = 5 * tp::kChunk + 77;
  const std::vector<float> x = interleavedProgramme(frames, kChannels);
  auto scalarPeaks = [&](std::size_t n) {
    tp::TruePeakMeter m(kChannels, &tp::kKernelScalar);
    m.add(x.data(), n);
    std::vector<double> p;
    for (unsigned c = 0; c < kChannels; ++c) p.insert(p.end(), {m.truePeak(int(c)), m.samplePeak(int(c))});
    return p;
  };
  const std::vector<double> whole = scalarPeaks(frames);
  std::vector<const tp::Kernel*> kernels = tp::availableKernels();
  kernels.push_back(&tp::kKernelScalar);
  for (const tp::Kernel* k : kernels) {
    tp::TruePeakMeter m(kChannels, k);
    Lcg g(9);
    for (std::size_t at = 0, piece = 0; at < frames; ++piece) {
      const std::size_t n = std::min<std::size_t>(frames - at, 1 + g.below(3 * tp::kChunk / 2));
      m.add(x.data() + at * kChannels, n);
      at += n;
      if (piece % 3 == 1 && at < frames) {
        const std::vector<double> want = scalarPeaks(at);
        for (unsigned c = 0; c < kChannels; ++c)
          EXPECT_EQ(m.truePeak(int(c)), want[2 * c]) << k->name << " channel " << c << " after " << at;
      }
    }
    for (unsigned c = 0; c < kChannels; ++c) {
      EXPECT_EQ(m.truePeak(int(c)), whole[2 * c]) << k->name << " channel " << c;
      EXPECT_EQ(m.samplePeak(int(c)), whole[2 * c + 1]) << k->name << " channel " << c;
    }
  }
}

// The layouts of 1, 2 and 6 channels are copied four frames at a time where
// a stretch of input is all finite; they read the bits of the copy one
// sample at a time (that of 3 channels, one channel of the signal and two
// of silence in each), fed whole or in pieces of 7 frames, with NaN or an
// infinity at frames in the four-frame body and in the rest of both kinds
// of pieces (in a different channel at each frame and in each case), and
// with none.
TEST(TruePeak, TheUsualLayoutsReadTheBitsOfTheCopyOneSampleAtATime) {
  const std::size_t frames = 2 * tp::kChunk + 9;
  const std::size_t at[] = {2, 5, tp::kChunk + 100, 2 * tp::kChunk + 8};
  const float bad[] = {0.0f, std::nanf(""), INFINITY, -INFINITY};
  for (unsigned nch : {1u, 2u, 6u}) {
    std::vector<float> clean = interleavedProgramme(frames, nch);
    for (std::size_t i : at) std::fill_n(clean.begin() + i * nch, nch, 0.0f);
    // The reference: each channel alone in a meter of 3.
    std::vector<double> wantTrue(nch), wantSample(nch);
    for (unsigned c = 0; c < nch; ++c) {
      std::vector<float> y(3 * frames, 0.0f);
      for (std::size_t i = 0; i < frames; ++i) y[3 * i] = clean[i * nch + c];
      tp::TruePeakMeter m(3);
      m.add(y.data(), frames);
      wantTrue[c] = m.truePeak(0);
      wantSample[c] = m.samplePeak(0);
    }
    for (unsigned v = 0; v < 4; ++v) {
      std::vector<float> x = clean;
      std::vector<bool> infinite(nch, false);
      for (unsigned j = 0; j < 4; ++j) {
        const unsigned c = (v + 2 * j) % nch;
        x[at[j] * nch + c] = bad[v];
        infinite[c] = infinite[c] || std::isinf(bad[v]);
      }
      for (std::size_t piece : {frames, std::size_t(7)}) {
        tp::TruePeakMeter m(static_cast<int>(nch));
        for (std::size_t i = 0; i < frames; i += piece) m.add(x.data() + i * nch, std::min(piece, frames - i));
        for (unsigned c = 0; c < nch; ++c) {
          EXPECT_EQ(m.truePeak(int(c)), infinite[c] ? INFINITY : wantTrue[c])
              << nch << " channels, " << bad[v] << " in pieces of " << piece << ", channel " << c;
          EXPECT_EQ(m.samplePeak(int(c)), infinite[c] ? INFINITY : wantSample[c])
              << nch << " channels, " << bad[v] << " in pieces of " << piece << ", channel " << c;
        }
      }
    }
  }
}

// The x86-64 and the 32-bit build, in every build of the loop, read the same
// bits on the same samples (generated without libm): the peaks of the three
// channels of the test above, as the x86-64 build reads them.
TEST(TruePeak, TheSameBitsInThe32And64BitBuilds) {
  constexpr unsigned kChannels = 3;
  const std::size_t frames = 5 * tp::kChunk + 77;
  const std::vector<float> x = interleavedProgramme(frames, kChannels);
  const double want[kChannels] = {0x1.010a8ep+1, 0x1.b19646p+0, 0x1.df2f68p+0};
  std::vector<const tp::Kernel*> kernels = tp::availableKernels();
  kernels.push_back(&tp::kKernelScalar);
  for (const tp::Kernel* k : kernels) {
    tp::TruePeakMeter m(kChannels, k);
    m.add(x.data(), frames);
    for (unsigned c = 0; c < kChannels; ++c) {
      EXPECT_EQ(m.truePeak(int(c)), want[c]) << k->name << " channel " << c;
    }
  }
}

// Reading the peaks goes on from where the input stopped without changing
// what follows: the ringing after the last sample read at any time is what
// silence fed afterwards gives, and reading mid-way changes nothing later.
TEST(TruePeak, TheRingingAfterTheLastSampleCountsAndReadingChangesNothing) {
  // A loud alternating burst ending abruptly: its largest peaks ring on after it.
  for (std::size_t length : {std::size_t(40), tp::kChunk - 3, 3 * tp::kChunk + 5}) {
    std::vector<float> x(length);
    for (std::size_t i = 0; i < length; ++i) x[i] = (i / 2) % 2 ? -0.9f : 0.9f;
    tp::TruePeakMeter read(1), fed(1);
    read.add(x.data(), length);
    const double early = read.truePeak();
    fed.add(x.data(), length);
    const std::vector<float> silence(2 * tp::kTaps + 3 * tp::kChunk, 0.0f);
    fed.add(silence.data(), silence.size());
    EXPECT_EQ(early, fed.truePeak()) << length;
    EXPECT_GT(early, 0.9 * 1.3) << length;  // the burst's peaks between its samples
    read.add(silence.data(), silence.size());
    EXPECT_EQ(read.truePeak(), fed.truePeak()) << length;
    read.reset();
    EXPECT_EQ(read.truePeak(), 0.0);
    read.add(x.data(), length);
    EXPECT_EQ(read.truePeak(), early) << length;
  }
}

// NaN samples count as silence; an infinite sample makes its channel's
// peaks infinite, leaves the other channels alone, and no figure is NaN.
TEST(TruePeak, NonFiniteSamples) {
  const std::size_t frames = 2 * tp::kChunk + 9;
  std::vector<float> clean = interleavedProgramme(frames, 2), dirty = clean;
  for (std::size_t i : {std::size_t(3), tp::kChunk, frames - 1}) {
    clean[i * 2] = 0.0f;
    dirty[i * 2] = std::nanf("");
  }
  dirty[100 * 2 + 1] = -INFINITY;
  clean[100 * 2 + 1] = 0.0f;
  tp::TruePeakMeter a(2), b(2);
  a.add(clean.data(), frames);
  b.add(dirty.data(), frames);
  EXPECT_EQ(b.truePeak(0), a.truePeak(0));
  EXPECT_EQ(b.samplePeak(0), a.samplePeak(0));
  EXPECT_EQ(b.truePeak(1), INFINITY);
  EXPECT_EQ(b.samplePeak(1), INFINITY);
  EXPECT_EQ(b.truePeak(), INFINITY);
  // After an infinite sample the filter still reads the rest as finite.
  tp::TruePeakMeter c(1);
  const float inf = INFINITY, nan = std::nanf("");
  c.add(&nan, 1);
  EXPECT_EQ(c.truePeak(), 0.0);
  c.add(&inf, 1);
  const std::vector<float> rest(3 * tp::kChunk, 0.5f);
  c.add(rest.data(), rest.size());
  EXPECT_FALSE(std::isnan(c.truePeak()));
  EXPECT_EQ(c.truePeak(), INFINITY);
}

}  // namespace
