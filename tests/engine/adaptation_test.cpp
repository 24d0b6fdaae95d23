// The once-per-period adaptation: holds, quiet gate, working threshold,
// peak memory and level floor.
#include <gtest/gtest.h>

#include <cmath>

#include "engine/maximizer.h"
#include "engine/reference.h"
#include "probe.h"

namespace zentiq {

namespace {

class Adaptation : public ::testing::Test {
 protected:
  void SetUp() override {
    m.setSampleRate(44100.0f);
    m.initRuntime();
  }
  void period() { MaximizerProbe::adaptPeriod(m); }
  Maximizer m;
};

TEST_F(Adaptation, SettleCountRunsFromOneToForty) {
  m.settleCount = 1;
  for (int i = 0; i < 39; ++i) period();
  EXPECT_EQ(m.settleCount, 40);
  period();
  EXPECT_EQ(m.settleCount, 40);
  m.settleCount = 0;
  period();
  EXPECT_EQ(m.settleCount, 0);
}

TEST_F(Adaptation, QuietGateStaysArmedFor78PeriodsAfterTheLastLoudOne) {
  m.quietLevel = 0.5f;
  m.shortPeak = 1.0f;  // above quietLevel in this period only
  period();
  EXPECT_EQ(m.quietGate, 0.5f);
  m.shortPeak = 0.25f;
  for (int k = 1; k <= 78; ++k) {
    period();
    ASSERT_EQ(m.quietGate, 0.5f) << "period k+" << k;
  }
  period();
  EXPECT_EQ(m.quietGate, -1.0f) << "period k+79";
  period();
  EXPECT_EQ(m.quietGate, -1.0f);
}

TEST(AdaptationRates, LevelHoldIs120Periods) {
  for (auto [fs, expected] : {std::pair{44100.0f, 6600u}, {384000.0f, 57600u}, {2000.0f, 240u}}) {
    Maximizer m;
    m.setSampleRate(fs);
    m.initRuntime();
    m.shortPeak = m.smoothLevel * 2.0f;
    MaximizerProbe::adaptPeriod(m);
    EXPECT_EQ(m.levelHold, expected) << fs;
  }
}

TEST_F(Adaptation, LevelFallFollowsTheHolds) {
  struct Case {
    uint8_t activityHold;
    uint16_t levelHold;
    float shortPeak;
    uint8_t expected;
  };
  // shortPeak below activityLevel and smoothLevel: the holds only count down.
  const float quiet = m.activityLevel * 0.5f;
  for (Case c : {Case{1, 100, quiet, 1},   // activity hold runs out: falls although levelHold != 0
                 Case{2, 100, quiet, 0},   // still held
                 Case{79, 100, quiet, 0},  // 78 after the count-down
                 Case{5, 0, quiet, 1}}) {  // level hold expired
    m.activityHold = c.activityHold;
    m.levelHold = c.levelHold;
    m.shortPeak = c.shortPeak;
    period();
    EXPECT_EQ(m.levelFall, c.expected) << int(c.activityHold) << "/" << c.levelHold;
  }
}

TEST_F(Adaptation, PeakMemoryDecaysByAboutSixDbIn1600Periods) {
  m.peakMemory = 32.0f;
  m.periodPeak = 1.0f;
  m.shortPeak = 0.5f;
  float expected = 32.0f;
  for (int i = 0; i < 1600; ++i) {
    period();
    expected = expected * 0.99956685f;
    ASSERT_EQ(m.peakMemory, expected) << i;
  }
  EXPECT_NEAR(20.0 * std::log10(m.peakMemory / 32.0), -6.0, 0.05);
}

TEST_F(Adaptation, LevelFloorStepsByDistanceBelowPeakMemory) {
  m.peakMemory = 20.0f;
  m.periodPeak = 20.0f;
  m.shortPeak = 0.5f;
  m.floorMin = 1.0f;
  struct Case {
    float smooth;
    double ratio;
  };
  for (Case c : {Case{10.0f, 0.7071067811865476}, Case{18.0f, 0.8408964152537145}, Case{18.8f, 0.9170040432046712},
                 Case{19.5f, 0.9785720620877001}}) {
    m.smoothLevel = c.smooth;
    m.levelGoal = 8.0f;
    period();
    EXPECT_EQ(m.levelFloor, static_cast<float>(8.0 * c.ratio)) << c.smooth;
  }
}

TEST_F(Adaptation, LevelFloorSlidesDownToFloorMin) {
  m.peakMemory = 20.0f;
  m.periodPeak = 20.0f;
  m.shortPeak = 0.5f;
  m.smoothLevel = 19.9f;
  m.levelGoal = 4.0f;  // above floorMin, but levelGoal x 2^(-1/32) is below it
  m.floorMin = 3.95f;
  m.levelFloor = 5.0f;
  m.curThresh = m.thresh = 32.0f;
  float expected = 5.0f;
  int steps = 0;
  while (expected > 3.95f) {
    period();
    const float q = static_cast<float>(double(expected) * 0.9576032806985737);
    expected = q > 3.95f ? q : 3.95f;
    ASSERT_EQ(m.levelFloor, expected) << steps;
    ++steps;
  }
  EXPECT_EQ(steps, 6);
  period();
  EXPECT_EQ(m.levelFloor, 3.95f);
}

// Full scale peaks of exactly 32 and a threshold below -8.87 dB: the working
// threshold is raised to 0.36 x 32 once the smoothed level is above it, then
// returns to rest when the signal goes quiet.
TEST(WorkingThreshold, RaisedOnLoudInputThenBackToRest) {
  Maximizer m;
  m.setSampleRate(48000.0f);
  m.setThresh(120);  // -12 dB
  m.initRuntime();
  const float x = 1.00000012f;  // x * (32 - 2^-18) rounds to exactly 32
  ASSERT_EQ(x * Maximizer::kFullScale, 32.0f);
  float out;
  int raisedAt = -1;
  for (int i = 0; i < 48000 * 2 && raisedAt < 0; ++i) {
    m.process(i % 2 ? x : -x, out);
    if (m.threshCandidate != -1.0f) {
      ASSERT_EQ(m.threshCandidate, 11.5199986f);
    }
    if (m.curThresh != m.thresh) raisedAt = i;
  }
  ASSERT_GE(raisedAt, 0) << "never raised";
  EXPECT_EQ(m.curThresh, 11.5199986f);
  EXPECT_EQ(m.floorMin, static_cast<float>(double(11.5199986f) * 0.4556253375000625));
  EXPECT_EQ(m.activityLevel, 11.5199986f * 0.0404001f);
  EXPECT_EQ(m.threshHold, 400);
  EXPECT_GT(m.smoothLevel, 11.5199986f);

  // Quiet again: the threshold decays back to rest and snaps to thresh.
  bool atRest = false;
  for (int i = 0; i < 48000 * 20 && !atRest; ++i) {
    m.process(i % 2 ? 0.001f : -0.001f, out);
    atRest = m.curThresh == m.thresh;
  }
  ASSERT_TRUE(atRest);
  EXPECT_EQ(m.activityLevel, m.activityBase);
  EXPECT_EQ(m.floorMin, static_cast<float>(double(m.thresh) * 0.4556253375000625));
}

TEST(WorkingThreshold, NoRaiseAtZeroDbBelowInputsOf278) {
  Maximizer m;
  m.setSampleRate(48000.0f);
  m.initRuntime();
  float out;
  for (int i = 0; i < 48000; ++i) {
    m.process(i % 2 ? 2.7f : -2.7f, out);
    ASSERT_EQ(m.curThresh, 32.0f) << i;
  }
}

}  // namespace
}  // namespace zentiq
