// The per-sample gain computer of the engine: attack arithmetic, start-up,
// steady-state gain, the ceiling promise and the invalid-sample guard.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "engine/maximizer.h"
#include "engine/reference.h"
#include "probe.h"
#include "support/compare.h"
#include "support/signals.h"

namespace zentiq {

namespace {

using test::Lcg;

// Worked attack at 44.1 kHz: envelope 16 towards a fresh target of 32.
TEST(GainStep, LinearAttackReachesTargetExactly) {
  Maximizer m;
  m.setSampleRate(44100.0f);
  m.initRuntime();
  ASSERT_EQ(m.attackCoeff, 0.017973661422729492f);
  m.envelope = 16.0f;
  m.target = m.pendingTarget = 32.0f;
  m.lastPeak = 0.0f;  // no evaluation trigger during the ramp
  float out;
  m.process(0.0f, out);
  EXPECT_EQ(m.attackStep, 0.2875785827636719f);
  EXPECT_EQ(m.stepTarget, 32.0f);
  EXPECT_EQ(m.holdLevel, 0.9949425f * 32.0f);
  EXPECT_EQ(m.quietLevel, 0.01023293f * 32.0f);
  for (int i = 1; i < 55; ++i) m.process(0.0f, out);
  EXPECT_EQ(m.envelope, 31.816822052001953f);
  EXPECT_EQ(m.attackStep, 0.2875785827636719f) << "the slope stays while the target is unchanged";
  m.process(0.0f, out);
  EXPECT_EQ(m.envelope, 32.0f);
  EXPECT_EQ(m.attackStep, 0.21520410478115082f);
  EXPECT_EQ(m.stepTarget, -1.0f);
  EXPECT_EQ(m.attacking, 1);
}

TEST(GainStep, StepRestartsWhenItHasGrownToTheEnvelope) {
  Maximizer m;
  m.setSampleRate(44100.0f);
  m.initRuntime();
  m.envelope = 16.0f;
  m.target = m.pendingTarget = 32.0f;
  m.lastPeak = 0.0f;
  m.attackStep = 16.0f;  // not below d: restart at g * 2^-22 before taking inc
  float out;
  m.process(0.0f, out);
  EXPECT_EQ(m.attackStep, 0.2875785827636719f);
}

struct Rate {
  float fs;
  unsigned L;
};

class StartUp : public ::testing::TestWithParam<Rate> {};

TEST_P(StartUp, FirstLookaheadOutputsAreZero) {
  for (bool isp : {false, true}) {
    Maximizer m;
    m.setSampleRate(GetParam().fs);
    m.setISP(isp);
    m.initRuntime();
    const unsigned delay = GetParam().L + (isp ? 6 : 0);
    ASSERT_EQ(static_cast<unsigned>(m.getLatency()), delay);
    Lcg rng(7);
    for (unsigned i = 0; i < delay; ++i) {
      float out = 1.0f;
      m.process(rng.symmetric(), out);
      ASSERT_EQ(test::bits(out), 0u) << "isp " << isp << " sample " << i;
    }
    float out = 0.0f;
    m.process(0.5f, out);
    EXPECT_NE(out, 0.0f) << "the first input sample comes out after the delay";
  }
}

INSTANTIATE_TEST_SUITE_P(Rates, StartUp,
                         ::testing::Values(Rate{2000, 2}, Rate{22050, 28}, Rate{44100, 55}, Rate{48000, 60},
                                           Rate{384000, 480}));

// A quiet steady signal ends with the target just above the working
// threshold, and the gain is the make-up gain outCeiling / target.
TEST(GainStep, SteadyQuietSignalRestsAtMakeUpGain) {
  struct Case {
    unsigned short threshCode, outputCode;
  };
  for (Case c : {Case{0, 0}, Case{60, 10}, Case{120, 0}}) {
    Maximizer m;
    m.setSampleRate(48000.0f);
    m.setThresh(c.threshCode);
    m.setOutput(c.outputCode);
    m.initRuntime();
    // A square wave 30 dB below the threshold: its level stays far below it.
    const float amplitude = m.thresh / 32.0f * 0.03f;
    float out = 0.0f;
    for (int i = 0; i < 48000 * 3; ++i) m.process((i / 50) % 2 ? amplitude : -amplitude, out);
    const float expectedTarget = static_cast<float>(double(m.curThresh) * 1.0009765625);
    EXPECT_EQ(m.curThresh, m.thresh);
    EXPECT_EQ(m.target, expectedTarget);
    EXPECT_GE(m.envelope, expectedTarget);
    const double gainDb = 20.0 * std::log10(std::fabs(out) / amplitude);
    const double makeUpDb = 20.0 * std::log10(m.outCeiling / expectedTarget);
    EXPECT_NEAR(gainDb, makeUpDb, 0.0001) << "codes " << c.threshCode << "/" << c.outputCode;
  }
}

// Largest output magnitude that the ceiling allows: outCeiling / 32(1 - 2^-23),
// widened only by the float rounding of the reciprocal and of the product.
double ceilingBound(const Maximizer& m) { return m.outCeiling / double(Maximizer::kFullScale) * (1.0 + 0x1p-22); }

std::vector<float> adversarial(std::size_t n, uint32_t seed) {
  Lcg rng(seed);
  std::vector<float> x(n);
  std::size_t i = 0;
  while (i < n) {
    const unsigned kind = rng.below(7);
    const std::size_t len = 1 + rng.below(3000);
    const float level = kind == 6 ? 1e30f * rng.uniform() : 4.0f * rng.uniform();
    for (std::size_t k = 0; k < len && i < n; ++k, ++i) {
      switch (kind) {
        case 0:
          x[i] = 0.0f;
          break;  // silence
        case 1:
          x[i] = (k / (1 + len / 16)) % 2 ? level : -level;
          break;  // square
        case 2:
          x[i] = k == 0 ? level : 0.0f;
          break;  // impulse
        case 3:
          x[i] = level * rng.symmetric();
          break;  // noise burst
        case 4:
          x[i] = (k % 2 ? 1.0f : -1.0f) * level;
          break;  // alternating full swing
        case 5:
          x[i] = level * static_cast<float>(k) / static_cast<float>(len);
          break;  // ramp
        default:
          x[i] = (k % 3 ? level : -level);
          break;  // huge values
      }
    }
  }
  return x;
}

struct BoundCase {
  float fs;
  unsigned short threshCode, outputCode;
  bool isp;
};

class CeilingBound : public ::testing::TestWithParam<BoundCase> {};

TEST_P(CeilingBound, NoOutputAboveTheCeiling) {
  const BoundCase& p = GetParam();
  Maximizer m;
  m.setSampleRate(p.fs);
  m.setThresh(p.threshCode);
  m.setOutput(p.outputCode);
  m.setISP(p.isp);
  m.initRuntime();
  const double bound = ceilingBound(m);
  const std::size_t n = 400000;
  for (uint32_t seed : {1u, 2u}) {
    const std::vector<float> x =
        seed == 1 ? adversarial(n, p.threshCode + 11u * p.outputCode) : test::programme(n, 1, p.outputCode, 3.0f);
    double worst = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
      float out;
      m.process(x[i], out);
      ASSERT_TRUE(std::isfinite(out)) << i;
      worst = std::max(worst, double(std::fabs(out)));
    }
    EXPECT_LE(worst, bound) << "signal " << seed;
  }
}

INSTANTIATE_TEST_SUITE_P(Settings, CeilingBound,
                         ::testing::Values(BoundCase{2000, 0, 0, false}, BoundCase{2000, 300, 300, true},
                                           BoundCase{44100, 0, 0, false}, BoundCase{44100, 60, 10, true},
                                           BoundCase{48000, 300, 0, false}, BoundCase{48000, 200, 61, true},
                                           BoundCase{96000, 120, 240, false}, BoundCase{384000, 30, 1, true},
                                           BoundCase{384000, 181, 300, false}));

TEST(GainStep, InfiniteSampleIsMutedWithoutDetection) {
  Maximizer m;
  m.setSampleRate(44100.0f);
  m.initRuntime();
  const unsigned L = m.lookahead;
  std::vector<float> out(400);
  for (std::size_t i = 0; i < out.size(); ++i) {
    const float x = i == 100 ? std::numeric_limits<float>::infinity() : 0.25f;
    m.process(x, out[i]);
  }
  EXPECT_EQ(test::bits(out[100 + L]), 0u);
  EXPECT_NE(out[99 + L], 0.0f);
  EXPECT_NE(out[101 + L], 0.0f);
}

TEST(GainStep, InfiniteSampleMutesTwelveDelayedSamplesWithDetection) {
  for (float bad : {std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity(),
                    std::numeric_limits<float>::quiet_NaN()}) {
    Maximizer m;
    m.setSampleRate(44100.0f);
    m.setISP(true);
    m.initRuntime();
    const unsigned delay = m.lookahead + 6;
    std::vector<float> out(400);
    for (std::size_t i = 0; i < out.size(); ++i) m.process(i == 100 ? bad : 0.25f, out[i]);
    // The bad sample stays in the 12-slot history for 12 samples; the delayed
    // samples leaving during that time are muted, the bad one among them.
    for (std::size_t i = 0; i < out.size(); ++i) {
      const bool muted = i >= 100u + m.lookahead && i < 112u + m.lookahead;
      if (i < delay) continue;
      if (muted)
        EXPECT_EQ(test::bits(out[i]), 0u) << i;
      else
        EXPECT_NE(out[i], 0.0f) << i;
      EXPECT_TRUE(std::isfinite(out[i]));
    }
  }
}

TEST(GainStep, NanSampleIsMutedAndLeavesNoTrace) {
  // A NaN is treated like an out-of-range sample: the output afterwards is
  // identical to that of a run with a muted sample in its place.
  Maximizer a, b;
  for (Maximizer* m : {&a, &b}) {
    m->setSampleRate(48000.0f);
    m->initRuntime();
  }
  const std::vector<float> x = test::programme(20000, 1, 3);
  for (std::size_t i = 0; i < x.size(); ++i) {
    float oa, ob;
    a.process(i == 5000 ? std::numeric_limits<float>::quiet_NaN() : x[i], oa);
    b.process(i == 5000 ? std::numeric_limits<float>::infinity() : x[i], ob);
    ASSERT_EQ(test::bits(oa), test::bits(ob)) << i;
  }
}

}  // namespace
}  // namespace zentiq
