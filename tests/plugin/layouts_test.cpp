// The inter-sample detector and the mono, stereo and 5.1 sample loops, driven
// through the plug-in callbacks.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "engine/maximizer.h"
#include "engine/reference.h"
#include "linked.h"

namespace zentiq {
namespace {

using test::bits;
using test::interleave;
using test::kMono;
using test::kStereo;
using test::kSurround;
using test::Lcg;
using test::RunOptions;
using test::runPlugin;

// The peak the engine took for the sample just processed, in its own scale.
float lastScaledPeak(Maximizer& m, float x) {
  // The slot is noted before the call because process() moves pos on; the peak of this sample lies
  // at the position held on entry.
  const unsigned slot = m.pos;
  float out;
  m.process(x, out);
  return m.peakHistory[slot];
}

// One impulse of 1.0 is pushed through the detector. On call k it sits at tap k, so the
// interpolated values are just the coefficients of kCoeffs[k], and the peak must be the largest of
// them in magnitude.
TEST(Detector, ImpulseResponseIsTheLargestTapOfEachRow) {
  Maximizer m;
  m.setSampleRate(48000.0f);
  m.setISP(true);
  m.initRuntime();
  for (int k = 0; k < 12; ++k) {
    float largest = 0.0f;
    for (float c : Detector::kCoeffs[k]) largest = std::max(largest, std::fabs(c));
    // After six samples the impulse is also the delayed sample, which counts towards the peak
    // itself, so 1.0 is expected here whatever the taps hold.
    if (k == 6) largest = 1.0f;  // the impulse itself is the delayed sample
    EXPECT_EQ(lastScaledPeak(m, k == 0 ? 1.0f : 0.0f), largest * Maximizer::kFullScale) << "tap " << k;
  }
  // The thirteenth call overwrites the impulse in the ring of 12, so the peak falls to exactly
  // zero.
  EXPECT_EQ(lastScaledPeak(m, 0.0f), 0.0f);
}

// The first 12 calls fill the ring with the constant, and the next 24 go round it twice, so the
// peak is checked at every write position. The interpolated values must not exceed the sample's
// magnitude, and -0.75 covers the sign.
TEST(Detector, ConstantInputPeakIsTheSampleItself) {
  for (float v : {0.5f, -0.75f, 1.0f}) {
    Maximizer m;
    m.setSampleRate(44100.0f);
    m.setISP(true);
    m.initRuntime();
    for (int i = 0; i < 12; ++i) lastScaledPeak(m, v);
    for (int i = 0; i < 24; ++i) EXPECT_EQ(lastScaledPeak(m, v), std::fabs(v) * Maximizer::kFullScale);
  }
}

// The read slot lies six places from the write slot, modulo 12: 5 + 6 = 11, while 6 + 6 = 12 wraps
// to 0.
TEST(Detector, ReadSlotWrapsAroundTheRing) {
  EXPECT_EQ(ispReadSlot(5), 11u);
  EXPECT_EQ(ispReadSlot(6), 0u);
  EXPECT_EQ(ispNextSlot(11), 0u);
  EXPECT_EQ(ispNextSlot(4), 5u);
}

// Random signs identify which input sample an output sample carries.
std::vector<float> signedNoise(std::size_t n, uint32_t seed) {
  Lcg rng(seed);
  std::vector<float> x(n);
  // The top bit of the generator picks the sign. The 0.05 floor keeps samples away from zero,
  // where a sign would identify nothing.
  for (auto& v : x) v = (rng.next() & 0x80000000u ? -1.0f : 1.0f) * (0.05f + 0.05f * rng.uniform());
  return x;
}

// Three blocks of 2000 frames run with detection off, on and off. With L = 60, outputs 2060 to
// 2065 are zero and 2066 carries input 2000. Output 4059 carries input 3993 and 4060 carries 4000,
// so inputs 3994 to 3999 are lost.
TEST(Detector, SwitchingOnInsertsSixZerosSwitchingOffDropsSix) {
  const std::size_t n = 6000, on = 2000, off = 4000;
  const std::vector<float> x = signedNoise(n, 5);
  RunOptions opt;
  opt.rate = 48000;
  opt.controls = {0.0f, 0.0f, 0.0f};
  opt.blocks = {on, off - on, n - off};
  opt.beforeBlock = [](std::size_t block, std::vector<float>& c) { c[2] = block == 1 ? 1.0f : 0.0f; };
  const std::vector<float> y = runPlugin(kMono, x, opt);
  const std::size_t L = 60;
  // Only signs are compared, since the gain may change the size. A wrong offset would agree on
  // about half the samples, so a run of thousands cannot pass by chance. The zero test is needed
  // because +0 has the sign of a positive input.
  auto carries = [&](std::size_t outIndex, std::size_t inIndex) {
    return std::signbit(y[outIndex]) == std::signbit(x[inIndex]) && y[outIndex] != 0.0f;
  };
  for (std::size_t i = L; i < on + L; ++i) ASSERT_TRUE(carries(i, i - L)) << i;
  for (std::size_t i = on + L; i < on + L + 6; ++i) ASSERT_EQ(bits(y[i]), 0u) << i;
  for (std::size_t i = on + L + 6; i < off + L; ++i) ASSERT_TRUE(carries(i, i - L - 6)) << i;
  // Off: the six samples still inside the detector never come out.
  for (std::size_t i = off + L; i < n; ++i) ASSERT_TRUE(carries(i, i - L)) << i;
}

std::vector<float> channel(const std::vector<float>& interleaved, unsigned channels, unsigned c) {
  std::vector<float> out(interleaved.size() / channels);
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = interleaved[i * channels + c];
  return out;
}

struct Setting {
  unsigned long rate;
  float threshold, ceiling;
  bool isp;
};

class SharedGain : public ::testing::TestWithParam<Setting> {};

TEST_P(SharedGain, StereoWithIdenticalChannelsEqualsMono) {
  const Setting s = GetParam();
  const std::vector<float> x = test::programme(30000, 1, 21, 2.0f);
  RunOptions mono;
  mono.rate = s.rate;
  mono.controls = {s.threshold, s.ceiling, s.isp ? 1.0f : 0.0f};
  mono.blocks = {512};
  const std::vector<float> ym = runPlugin(kMono, x, mono);
  // Mono and stereo take the same three controls, so one set of options serves both. Equal
  // channels have equal peaks, hence the shared gain must match mono to the bit.
  const std::vector<float> ys = runPlugin(kStereo, interleave({x, x}), mono);
  EXPECT_EQ(test::firstDifference(channel(ys, 2, 0), ym), -1);
  EXPECT_EQ(test::firstDifference(channel(ys, 2, 1), ym), -1);

  // Left only: the right output stays exactly zero, the left equals mono.
  const std::vector<float> silence(x.size(), 0.0f);
  const std::vector<float> yl = runPlugin(kStereo, interleave({x, silence}), mono);
  EXPECT_EQ(test::firstDifference(channel(yl, 2, 0), ym), -1);
  for (float v : channel(yl, 2, 1)) ASSERT_EQ(bits(v), 0u);
}

TEST_P(SharedGain, SurroundUnlinkedChannelEqualsMono) {
  const Setting s = GetParam();
  const std::vector<float> x = test::programme(20000, 1, 33, 2.0f);
  const std::vector<float> silence(x.size(), 0.0f);
  for (unsigned c = 0; c < 6; ++c) {
    // Each group gets its own settings; the channel's group uses s.
    const bool quad = c == 0 || c == 1 || c == 4 || c == 5;
    // These are decoy levels for the groups not under test, all different, so a level taken from
    // the wrong port would show. Entry 6 is link mode 3, which keeps the groups apart.
    std::vector<float> controls = {-3.0f, -0.5f, -9.0f, -2.0f, -1.0f, -4.0f, 3.0f, s.isp ? 1.0f : 0.0f};
    // Groups are 0 quad, 1 centre, 2 LFE, with threshold at port 2 * group and ceiling after it.
    // Channel 3 is group 2 and so sets ports 4 and 5.
    const unsigned group = quad ? 0 : c == 2 ? 1 : 2;
    controls[2 * group] = s.threshold;
    controls[2 * group + 1] = s.ceiling;
    std::vector<std::vector<float>> in(6, silence);
    in[c] = x;
    RunOptions opt;
    opt.rate = s.rate;
    opt.controls = controls;
    opt.blocks = {777};
    const std::vector<float> y = runPlugin(kSurround, interleave(in), opt);
    // Rate and blocks are copied, but the eight surround controls must be replaced by the three
    // that mono has.
    RunOptions mono = opt;
    mono.controls = {s.threshold, s.ceiling, s.isp ? 1.0f : 0.0f};
    const std::vector<float> ym = runPlugin(kMono, x, mono);
    EXPECT_EQ(test::firstDifference(channel(y, 6, c), ym), -1) << "channel " << c;
    for (unsigned other = 0; other < 6; ++other) {
      if (other == c) continue;
      for (float v : channel(y, 6, other)) ASSERT_EQ(bits(v), 0u) << c << "->" << other;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Settings, SharedGain,
                         ::testing::Values(Setting{44100, 0.0f, 0.0f, false}, Setting{48000, -6.0f, -1.0f, true},
                                           Setting{2000, -12.3f, -0.1f, true}, Setting{192000, -20.0f, -6.05f, false}));

// Which outputs a burst or an infinite sample on one channel reaches, per
// link mode. Channels: 0 FL, 1 FR, 2 C, 3 LFE, 4 BL, 5 BR.
struct Reach {
  float mode;
  unsigned source;
  const char* reached;  // one char per output channel: 'x' reached, '.' untouched
};

class LinkReach : public ::testing::TestWithParam<Reach> {};

std::vector<float> surroundRun(const std::vector<std::vector<float>>& in, float mode, bool isp = false) {
  RunOptions opt;
  opt.rate = 48000;
  // All three groups get the same levels, so only the link mode can make them behave differently.
  opt.controls = {-6.0f, -1.0f, -6.0f, -1.0f, -6.0f, -1.0f, mode, isp ? 1.0f : 0.0f};
  opt.blocks = {1000};
  return runPlugin(kSurround, interleave(in), opt);
}

TEST_P(LinkReach, BurstLowersExactlyTheLinkedGroups) {
  const Reach r = GetParam();
  const std::size_t n = 8000;
  std::vector<std::vector<float>> quiet(6);
  for (unsigned c = 0; c < 6; ++c) quiet[c] = signedNoise(n, 100 + c);
  std::vector<std::vector<float>> loud = quiet;
  // The two runs differ only in these 400 samples of the source channel, so a difference on
  // another channel can come only through the link. The noise stays well below the -6 dB
  // threshold, about 0.5, while 1.9 is far above it.
  for (std::size_t i = 4000; i < 4400; ++i) loud[r.source][i] = (i % 2 ? 1.9f : -1.9f);
  const std::vector<float> a = surroundRun(quiet, r.mode), b = surroundRun(loud, r.mode);
  for (unsigned c = 0; c < 6; ++c) {
    if (c == r.source) continue;
    const long diff = test::firstDifference(channel(a, 6, c), channel(b, 6, c));
    // Frame 4160 is the output of input 4100, a hundred samples into the burst, after the 60-frame
    // delay.
    if (r.reached[c] == 'x') {
      EXPECT_NE(diff, -1) << "channel " << c << " should be lowered";
      // Lowered, never raised, at the burst.
      EXPECT_LT(std::fabs(channel(b, 6, c)[4100 + 60]), std::fabs(channel(a, 6, c)[4100 + 60])) << c;
    } else {
      EXPECT_EQ(diff, -1) << "channel " << c << " should be untouched";
    }
  }
}

TEST_P(LinkReach, InfiniteSampleMutesExactlyTheLinkedGroups) {
  const Reach r = GetParam();
  const std::size_t n = 3000, at = 1500, L = 60;
  std::vector<std::vector<float>> in(6);
  for (unsigned c = 0; c < 6; ++c) in[c] = signedNoise(n, 200 + c);
  // The negative infinity checks that the magnitude is used. Muted outputs must be +0 in bits,
  // even where the input is negative, and the source itself must not turn into NaN, as infinity
  // times zero would.
  in[r.source][at] = -std::numeric_limits<float>::infinity();
  const std::vector<float> y = surroundRun(in, r.mode);
  for (unsigned c = 0; c < 6; ++c) {
    const bool muted = c == r.source || r.reached[c] == 'x';
    const float v = channel(y, 6, c)[at + L];
    if (muted)
      EXPECT_EQ(bits(v), 0u) << "channel " << c;
    else
      EXPECT_NE(v, 0.0f) << "channel " << c;
    for (float o : channel(y, 6, c)) ASSERT_TRUE(std::isfinite(o));
  }
}

// Mode 0 links everything, mode 1 links quad and centre, and mode 3 links nothing. Mode 2 works
// one way: the centre lowers the quad, but the quad leaves the centre alone.
INSTANTIATE_TEST_SUITE_P(Modes, LinkReach,
                         ::testing::Values(  // source FL, C, LFE in every mode
                             Reach{0.0f, 0, "xxxxxx"}, Reach{0.0f, 2, "xxxxxx"}, Reach{0.0f, 3, "xxxxxx"},
                             Reach{1.0f, 0, "xxx.xx"}, Reach{1.0f, 2, "xxx.xx"}, Reach{1.0f, 3, "...x.."},
                             Reach{2.0f, 0, "xx..xx"}, Reach{2.0f, 2, "xxx.xx"}, Reach{2.0f, 3, "...x.."},
                             Reach{3.0f, 0, "xx..xx"}, Reach{3.0f, 2, "..x..."}, Reach{3.0f, 3, "...x.."},
                             Reach{7.0f, 2, "xxx.xx"}));

TEST(LinkMode, PortValuesSelectModes) {
  const std::size_t n = 6000;
  std::vector<std::vector<float>> in(6);
  for (unsigned c = 0; c < 6; ++c) in[c] = test::programme(n, 1, 300 + c, 1.5f + 0.2f * c);
  std::vector<std::vector<float>> canonical(5);
  for (unsigned m = 0; m < 4; ++m) canonical[m] = surroundRun(in, float(m), true);
  struct Case {
    float value;
    unsigned mode;
  };
  // The port value plus 0.5 is truncated to 16 bits, and results outside 0 to 3 act as mode 1. So
  // 3.6 gives 4 and -1.6 gives 65535, both mode 1, while 65538 keeps its low bits, 2.
  for (Case c : {Case{1.49f, 1}, Case{1.5f, 2}, Case{2.5f, 3}, Case{-0.4f, 0}, Case{-0.6f, 0}, Case{3.6f, 1},
                 Case{-1.6f, 1}, Case{65538.0f, 2}, Case{std::numeric_limits<float>::quiet_NaN(), 1}}) {
    EXPECT_EQ(test::firstDifference(surroundRun(in, c.value, true), canonical[c.mode]), -1) << c.value;
  }
  // Without these two checks, a plug-in that ignored the port would pass every comparison above.
  EXPECT_NE(test::firstDifference(canonical[0], canonical[3]), -1) << "the material tells the modes apart";
  EXPECT_NE(test::firstDifference(canonical[1], canonical[2]), -1);
}

// Splitting a stream into blocks of any size, reconnecting the ports before
// every call, and running in place all give the output of one long block.
TEST(Blocks, SplitAndInPlaceInvariance) {
  for (auto plugin : {kMono, kStereo, kSurround}) {
    const unsigned ch = test::channelsOf(plugin);
    const std::vector<float> x = test::programme(20000, ch, 40 + plugin, 2.5f);
    RunOptions one;
    one.rate = 44100;
    one.controls =
        plugin == kSurround ? std::vector<float>{-6, -1, -3, -2, -9, 0, 1, 1} : std::vector<float>{-6, -1, 1};
    one.blocks = {20000};
    const std::vector<float> reference = runPlugin(plugin, x, one);
    RunOptions split = one;
    // At 44100 Hz the look-ahead is 55 frames, so 54, 55 and 56 fall just around it. The list also
    // has an empty block and sums to 5359, so it is cycled more than three times over 20000
    // frames.
    split.blocks = {1, 2, 54, 55, 56, 0, 3, 1024, 7, 4096, 61};
    EXPECT_EQ(test::firstDifference(runPlugin(plugin, x, split), reference), -1) << "split, plug-in " << plugin;
    split.inPlace = true;
    EXPECT_EQ(test::firstDifference(runPlugin(plugin, x, split), reference), -1) << "in place, plug-in " << plugin;
  }
}

}  // namespace
}  // namespace zentiq
