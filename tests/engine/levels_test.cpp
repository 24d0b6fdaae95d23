// Level parameters: the quantised threshold and output-ceiling levels of every
// code, the "before the first sample" rule of setThresh and the history reset
// of setISP. Values are compared by exact bits.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "engine/maximizer.h"
#include "engine/reference.h"

namespace {

using zentiq::Detector;
using zentiq::Maximizer;

uint32_t bits(float v) {
  uint32_t u;
  std::memcpy(&u, &v, sizeof u);
  return u;
}

struct LevelRow {
  unsigned short code;
  float thresh, floorMin, threshSettle, activityBase;
  double outCeiling;
  int n;        // ceiling / step; -1 for code 0
  double step;  // ceiling grid of the code's 6 dB band
};

const LevelRow kExamples[] = {
    {0, 32.0f, 14.5800104f, 31.65625f, 1.28383994f, 31.90625, -1, 0},
    {1, 31.6336975f, 14.4131145f, 31.2938843f, 1.26914394f, 31.6328125, 32392, 0x1p-10},
    {10, 28.5200272f, 12.9944468f, 28.2136593f, 1.14422345f, 28.51953125, 29204, 0x1p-10},
    {60, 16.0379868f, 7.30731297f, 15.8657036f, 0.643444002f, 16.037109375, 16422, 0x1p-10},
    {61, 15.8544006f, 7.22366667f, 15.6840897f, 0.636078537f, 15.85400390625, 32469, 0x1p-11},
    {120, 8.03803253f, 3.66233134f, 7.95168686f, 0.322485864f, 8.03759765625, 16461, 0x1p-11},
    {121, 7.94602203f, 3.62040901f, 7.86066437f, 0.318794399f, 7.94580078125, 32546, 0x1p-12},
    {180, 4.02856445f, 1.8355161f, 3.98528862f, 0.161625996f, 4.0283203125, 16500, 0x1p-12},
    {181, 3.98244476f, 1.81450272f, 3.93966436f, 0.159775674f, 3.982421875, 32624, 0x1p-13},
    {240, 2.01906586f, 0.919937551f, 1.99737668f, 0.0810049176f, 2.01904296875, 16540, 0x1p-13},
    {241, 1.99594879f, 0.909404814f, 1.97450805f, 0.0800774619f, 1.99591064453125, 32701, 0x1p-14},
    {300, 1.01193237f, 0.461062014f, 1.00106192f, 0.040598724f, 1.01190185546875, 16579, 0x1p-14},
};

// On a fresh engine (no sample yet), setThresh also puts the running levels
// at T and levelFloor at floorMin.
TEST(SetThresh, ExampleTableOnAFreshEngine) {
  for (const auto& row : kExamples) {
    SCOPED_TRACE(testing::Message() << "code " << row.code);
    Maximizer m;
    m.setThresh(row.code);
    EXPECT_EQ(bits(m.thresh), bits(row.thresh)) << m.thresh;
    EXPECT_EQ(bits(m.curThresh), bits(row.thresh));
    EXPECT_EQ(bits(m.floorMin), bits(row.floorMin)) << m.floorMin;
    EXPECT_EQ(bits(m.levelFloor), bits(row.floorMin));
    EXPECT_EQ(bits(m.threshSettle), bits(row.threshSettle)) << m.threshSettle;
    EXPECT_EQ(bits(m.activityBase), bits(row.activityBase)) << m.activityBase;
    EXPECT_EQ(bits(m.activityLevel), bits(row.activityBase));
    for (float v : {m.evalPeak, m.shortPeak, m.longPeak, m.levelGoal, m.target, m.pendingTarget, m.levelTarget,
                    m.lastPeak, m.smoothLevel, m.slowLevel})
      EXPECT_EQ(bits(v), bits(row.thresh));
  }
}

TEST(SetOutput, ExampleTable) {
  for (const auto& row : kExamples) {
    SCOPED_TRACE(testing::Message() << "code " << row.code);
    Maximizer m;
    m.setOutput(static_cast<unsigned short>(row.code == 0 ? 1 : 0));  // start elsewhere
    m.setOutput(row.code);
    EXPECT_EQ(m.outCeiling, row.outCeiling) << m.outCeiling;
    if (row.n >= 0) {
      EXPECT_EQ(m.outCeiling, row.n * row.step);
    }
  }
}

// The threshold sits on the 2^-17 grid, code 0 exactly at full scale, and
// each tenth of a decibel lowers it.
TEST(SetThresh, EveryHostCodeIsOnTheGrid) {
  Maximizer m;
  m.setThresh(0);
  EXPECT_EQ(bits(m.thresh), bits(32.0f));
  float previous = m.thresh;
  for (unsigned code = 1; code <= 300; ++code) {
    m.setThresh(static_cast<unsigned short>(code));
    const float T = m.thresh;
    const double scaled = std::ldexp(double(T), 17);
    EXPECT_EQ(scaled, std::floor(scaled)) << "code " << code;
    EXPECT_LT(T, previous) << "code " << code;
    // Within half a grid step (plus the 2^-18 of the full-scale factor) of the
    // exact level 32 x 10^(-code/200).
    EXPECT_LE(std::fabs(double(T) - 32.0 * std::pow(10.0, -double(code) / 200.0)), 0x1p-18 + 0x1p-18)
        << "code " << code;
    previous = T;
  }
}

// For codes 1..300 the ceiling is n x step with n in 16384..32767 (15
// significant bits), the step halving every 60 codes, and it is the exact
// level truncated onto that grid.
TEST(SetOutput, EveryHostCodeCarriesFifteenSignificantBits) {
  Maximizer m;
  for (unsigned code = 1; code <= 300; ++code) {
    SCOPED_TRACE(testing::Message() << "code " << code);
    m.setOutput(static_cast<unsigned short>(code));
    const int band = (code - 1) / 60;  // 0..4
    const double step = std::ldexp(1.0, -10 - band);
    const double n = m.outCeiling / step;
    EXPECT_EQ(n, std::floor(n));
    EXPECT_GE(n, 16384.0);
    EXPECT_LE(n, 32767.0);
    EXPECT_EQ(double(float(m.outCeiling)), m.outCeiling) << "the ceiling is a float value held in double";
    const double exact = 32.0 * std::pow(10.0, -double(code) / 200.0);
    EXPECT_LE(m.outCeiling, exact);
    EXPECT_GT(m.outCeiling + step, exact);
  }
}

// Codes beyond the host range are accepted; the levels reach 0 at the
// documented codes.
TEST(LevelCodes, BeyondTheHostRangeLevelsReachZero) {
  Maximizer m;
  m.setThresh(1384);
  EXPECT_GT(m.thresh, 0.0f);
  m.setThresh(1385);
  EXPECT_EQ(bits(m.thresh), bits(0.0f));
  m.setThresh(65535);
  EXPECT_EQ(bits(m.thresh), bits(0.0f));
  m.setOutput(1143);
  EXPECT_GT(m.outCeiling, 0.0);
  m.setOutput(1144);
  EXPECT_EQ(m.outCeiling, 0.0);
  m.setOutput(65535);
  EXPECT_EQ(m.outCeiling, 0.0);
}

// The running levels that setThresh resets only before the first sample.
struct RunningLevels {
  explicit RunningLevels(const Maximizer& m)
      : v{m.evalPeak,      m.shortPeak,   m.longPeak, m.levelGoal,   m.target,
          m.pendingTarget, m.levelTarget, m.lastPeak, m.smoothLevel, m.slowLevel} {}
  std::vector<uint32_t> bitsOf() const {
    std::vector<uint32_t> out;
    for (float x : v) out.push_back(bits(x));
    return out;
  }
  std::vector<float> v;
};

void run(Maximizer& m, int samples, float amplitude) {
  float out;
  for (int i = 0; i < samples; ++i) m.process(amplitude * std::sin(0.3f * i + 0.1f), out);
}

// After a reset and before any sample, a threshold acts as if it had been
// set before the reset.
TEST(SetThresh, AfterResetBeforeFirstSampleRestartsTheRunningLevels) {
  Maximizer m;
  m.setSampleRate(48000.0f);
  run(m, 500, 2.0f);
  m.initRuntime();
  m.setThresh(120);
  const std::vector<uint32_t> expected(10, bits(8.03803253f));
  EXPECT_EQ(RunningLevels(m).bitsOf(), expected);
  EXPECT_EQ(bits(m.levelFloor), bits(3.66233134f));
  EXPECT_EQ(bits(m.curThresh), bits(8.03803253f));

  // The same as setting it first and resetting afterwards.
  Maximizer n;
  n.setSampleRate(48000.0f);
  n.setThresh(120);
  n.initRuntime();
  EXPECT_EQ(RunningLevels(n).bitsOf(), expected);
  EXPECT_EQ(bits(n.levelFloor), bits(m.levelFloor));
}

// Once a sample has run, setThresh moves the threshold fields at once and
// leaves the running levels to follow on their own.
TEST(SetThresh, WhileRunningLeavesTheRunningLevels) {
  for (int samples : {1, 2, 700}) {
    SCOPED_TRACE(testing::Message() << samples << " samples");
    Maximizer m;
    m.setSampleRate(48000.0f);
    m.setThresh(60);
    run(m, samples, 0.8f);
    ASSERT_NE(m.shortHoldAge, 0);
    const RunningLevels before(m);
    m.setThresh(180);
    EXPECT_EQ(RunningLevels(m).bitsOf(), before.bitsOf());
    EXPECT_EQ(bits(m.thresh), bits(4.02856445f));
    EXPECT_EQ(bits(m.curThresh), bits(4.02856445f));
    EXPECT_EQ(bits(m.floorMin), bits(1.8355161f));
    EXPECT_EQ(bits(m.threshSettle), bits(3.98528862f));
    EXPECT_EQ(bits(m.activityBase), bits(0.161625996f));
    EXPECT_EQ(bits(m.activityLevel), bits(0.161625996f));
  }
}

// While running, levelFloor never drops at once; it rises to the new
// floorMin only when that is higher.
TEST(SetThresh, WhileRunningLevelFloorOnlyRises) {
  struct Row {
    const char* what;
    unsigned short from, to;
    int samples;
    float amplitude;
    float expectedFloor;  // NAN: unchanged from before the call
  };
  const Row rows[] = {
      {"lowering", 60, 120, 1, 0.5f, 7.30731297f},
      {"raising above the floor", 120, 60, 1, 0.5f, 7.30731297f},
      {"raising below a lifted floor", 120, 60, 3000, 0.9f, NAN},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    Maximizer m;
    m.setSampleRate(48000.0f);
    m.setThresh(row.from);
    run(m, row.samples, row.amplitude);
    const float floorBefore = m.levelFloor;
    if (std::isnan(row.expectedFloor)) {
      ASSERT_GT(floorBefore, 7.30731297f) << "the signal must have lifted levelFloor above the new floorMin";
      m.setThresh(row.to);
      EXPECT_EQ(bits(m.levelFloor), bits(floorBefore));
    } else {
      m.setThresh(row.to);
      EXPECT_EQ(bits(m.levelFloor), bits(row.expectedFloor)) << m.levelFloor;
    }
  }
}

void fillHistories(Maximizer& m) {
  for (int k = 0; k < Detector::kChannels; ++k)
    for (unsigned s = 0; s < 12; ++s) m.detector.history[k].store(s, 1.0f + k + s / 16.0f);
}

bool historiesAreZero(const Maximizer& m) {
  for (const auto& ring : m.detector.history)
    for (float x : ring)
      if (bits(x) != 0) return false;
  return true;
}

bool historiesAreFilled(const Maximizer& m) {
  for (int k = 0; k < Detector::kChannels; ++k)
    for (int s = 0; s < 12; ++s)
      if (m.detector.history[k][s] != 1.0f + k + s / 16.0f) return false;
  return true;
}

// Only an off-to-on change clears the six detector histories, in place; the
// history positions stay.
TEST(SetISP, ClearsHistoriesOnlyWhenSwitchingOn) {
  struct Row {
    bool from, to, clears;
  };
  for (const Row& row :
       {Row{false, true, true}, Row{true, true, false}, Row{true, false, false}, Row{false, false, false}}) {
    SCOPED_TRACE(testing::Message() << row.from << " -> " << row.to);
    Maximizer m;
    m.setISP(row.from);
    fillHistories(m);
    m.detector.write = 7;
    m.detector.read = 1;
    m.setISP(row.to);
    EXPECT_EQ(m.ispOn, row.to);
    if (row.clears)
      EXPECT_TRUE(historiesAreZero(m));
    else
      EXPECT_TRUE(historiesAreFilled(m));
    for (int k = 0; k < Detector::kChannels; ++k) EXPECT_EQ(m.detector.history[k].size(), 12u);
    EXPECT_EQ(m.detector.write, 7);
    EXPECT_EQ(m.detector.read, 1);
  }
}

}  // namespace
