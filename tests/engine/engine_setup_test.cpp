// Engine set-up: construction, sample-rate derivation and clamping, latency
// queries and the runtime reset. Values are compared by exact bits.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include "engine/maximizer.h"
#include "engine/reference.h"

namespace {

using zentiq::Detector;
using zentiq::Maximizer;

// Returns the bit pattern as an unsigned integer, so +0 and -0 count as different and two NaNs
// with the same payload count as equal, neither of which holds for == on floats.
template <class T>
auto bits(T v) {
  // The branches return different types, so the choice must be made at compile time: a plain if
  // would give the auto return type two conflicting deductions.
  if constexpr (sizeof(T) == 4) {
    uint32_t u;
    std::memcpy(&u, &v, 4);
    return u;
  } else if constexpr (sizeof(T) == 8) {
    uint64_t u;
    std::memcpy(&u, &v, 8);
    return u;
  } else {
    // Narrow types such as the uint8_t counters and bool are widened by value. A failed comparison
    // then prints a number instead of a character.
    return static_cast<uint64_t>(v);
  }
}

// Fields that setSampleRate derives from the rate.
// clang-format off
#define ZQ_RATE_FIELDS(X) \
  X(sampleRate) X(lookahead) X(lookaheadEnd) X(shortHoldLen) X(longHoldLen) X(attackCoeff) X(releaseCoeff) \
  X(levelRiseCoeff) X(levelFallCoeff)

// Every other scalar field outside the gain state, except pos.
#define ZQ_STATE_FIELDS(X) \
  X(thresh) X(curThresh) X(floorMin) X(levelFloor) X(threshSettle) X(threshCandidate) X(outCeiling) \
  X(periodHoldLen) X(periodHoldAge) X(peakMemory) X(periodPeak) X(activityLevel) X(activityBase) X(slowLevel) \
  X(quietHold) X(activityHold) X(threshHold) X(threshHeld) X(levelFall) X(ispOn)
// clang-format on

// The slots of a ring that are in use.
template <class Ring>
std::vector<float> contents(const Ring& r) {
  return std::vector<float>(r.begin(), r.end());
}

// A copy of everything an engine holds.
struct Snapshot {
// decltype gives each copy the exact type of the engine field, so bits() takes the same branch for
// the copy as it would for the original.
#define ZQ_DECLARE(f) decltype(Maximizer::f) f;
  ZQ_RATE_FIELDS(ZQ_DECLARE)
  ZQ_STATE_FIELDS(ZQ_DECLARE)
#undef ZQ_DECLARE
  zentiq::GainState gain;
  // pos stands apart from the field lists because a rate change resets it while the listed state
  // survives. It is compared together with the rings.
  uint16_t pos;
  uint8_t ispWrite, ispRead;
  std::vector<float> levelHistory, peakHistory;
  std::vector<float> delayLine[Maximizer::kDelayLines];
  std::vector<float> ispHistory[Detector::kChannels];

  // Every ring is copied into its own vector, so a snapshot keeps its values while the engine runs
  // on, is reset or resizes its rings.
  explicit Snapshot(const Maximizer& m)
      :
#define ZQ_COPY(f) f(m.f),
        ZQ_RATE_FIELDS(ZQ_COPY) ZQ_STATE_FIELDS(ZQ_COPY)
#undef ZQ_COPY
            gain(m),
        pos(m.pos),
        ispWrite(m.detector.write),
        ispRead(m.detector.read),
        levelHistory(contents(m.levelHistory)),
        peakHistory(contents(m.peakHistory)) {
    // These members are arrays of vectors, which the one-field-per-entry initialiser macro cannot
    // fill, so they are copied in the body.
    for (int k = 0; k < Maximizer::kDelayLines; ++k) delayLine[k] = contents(m.delayLine[k]);
    for (int k = 0; k < Detector::kChannels; ++k) ispHistory[k] = contents(m.detector.history[k]);
  }
};

// Covers the listed state, the gain state and both detector positions. Rate values, pos and ring
// contents are left out, so the check also fits a rate change, which alters exactly those.
void expectSameState(const Snapshot& a, const Snapshot& b) {
#define ZQ_EXPECT(f) EXPECT_EQ(bits(a.f), bits(b.f)) << #f;
  ZQ_STATE_FIELDS(ZQ_EXPECT)
#undef ZQ_EXPECT
  EXPECT_TRUE(a.gain == b.gain) << "gain state";
  EXPECT_EQ(a.ispWrite, b.ispWrite);
  EXPECT_EQ(a.ispRead, b.ispRead);
}

void expectSameRate(const Snapshot& a, const Snapshot& b) {
#define ZQ_EXPECT(f) EXPECT_EQ(bits(a.f), bits(b.f)) << #f;
  ZQ_RATE_FIELDS(ZQ_EXPECT)
#undef ZQ_EXPECT
}

// Vector equality compares floats by value, unlike the scalar checks: zeros of either sign match,
// and a NaN in a ring would make even identical rings differ.
void expectSameRings(const Snapshot& a, const Snapshot& b) {
  EXPECT_EQ(a.pos, b.pos);
  EXPECT_EQ(a.levelHistory, b.levelHistory);
  EXPECT_EQ(a.peakHistory, b.peakHistory);
  for (int k = 0; k < Maximizer::kDelayLines; ++k) EXPECT_EQ(a.delayLine[k], b.delayLine[k]) << "line " << k;
  for (int k = 0; k < Detector::kChannels; ++k) EXPECT_EQ(a.ispHistory[k], b.ispHistory[k]) << "isp " << k;
}

// Tests bit patterns, so a stored -0 already counts as non-zero. An empty ring counts as all zero.
template <class Ring>
bool allZero(const Ring& v) {
  for (float x : v)
    if (bits(x) != 0) return false;
  return true;
}

// Drives the engine through a loud, changing signal so that envelope, holds,
// counters, rings and the detector histories all leave their reset values.
void makeBusy(Maximizer& m, int samples) {
  // Detection has to be on for the detector histories to fill. It stays on afterwards, so callers
  // find ispOn true.
  m.setISP(true);
  float out;
  for (int i = 0; i < samples; ++i) {
    // Blocks of 97 samples alternate between 2.5 and 0.3, starting loud. Scaled by about 32 these
    // peak near 80 and 9.6, on either side of the thresholds used here (32 and about 16). A sine
    // cycle lasts about 90 samples, so every full block reaches its peak.
    const float amplitude = (i / 97) % 2 ? 0.3f : 2.5f;
    m.process(amplitude * std::sin(0.07f * i), out);
  }
}

struct RateTableRow {
  float fs;
  int L, end, shortHold, longHold;
  float attack, release, rise, fall;
};

// Worked row for 22050 Hz: 1.25 ms is 27.56 samples, so L is 28 and the end is 28 - 2 = 26;
// 0.002025 x 22050 = 44.65 gives a short hold of 45 and a long hold of 6 x 45 = 270. The
// coefficients carry nine significant digits, enough to name one float exactly.
const RateTableRow kRateTable[] = {
    {2000, 2, 0, 4, 24, 0.494276524f, 0.793140173f, 0.983768463f, 0.998376846f},
    {22050, 28, 26, 45, 270, 0.0353055f, 0.979198456f, 0.998526573f, 0.999852657f},
    {44100, 55, 53, 89, 534, 0.0179736614f, 0.98954463f, 0.999263763f, 0.999926329f},
    {48000, 60, 58, 97, 582, 0.0164759159f, 0.990389943f, 0.999322891f, 0.999932289f},
    {96000, 120, 118, 194, 1164, 0.00823795795f, 0.995183349f, 0.999661446f, 0.999966145f},
    {192000, 240, 238, 389, 2334, 0.00411891937f, 0.997588754f, 0.9998312f, 0.999983072f},
    {384000, 480, 478, 778, 4668, 0.00205945969f, 0.998793721f, 0.999915123f, 0.999991536f},
};

TEST(SetSampleRate, DerivesTheRateTableExactly) {
  for (const auto& row : kRateTable) {
    SCOPED_TRACE(testing::Message() << "fs " << row.fs);
    // A new engine already runs at 44100 Hz, so the 44100 row checks values derived during
    // construction, while the other rows go through a real rate change.
    Maximizer m;
    m.setSampleRate(row.fs);
    EXPECT_EQ(m.sampleRate, row.fs);
    EXPECT_EQ(m.lookahead, row.L);
    EXPECT_EQ(m.lookaheadEnd, row.end);
    EXPECT_EQ(m.shortHoldLen, row.shortHold);
    EXPECT_EQ(m.longHoldLen, row.longHold);
    // Bit patterns are unreadable in a failure message, so the coefficient itself is streamed
    // after the check.
    EXPECT_EQ(bits(m.attackCoeff), bits(row.attack)) << m.attackCoeff;
    EXPECT_EQ(bits(m.releaseCoeff), bits(row.release)) << m.releaseCoeff;
    EXPECT_EQ(bits(m.levelRiseCoeff), bits(row.rise)) << m.levelRiseCoeff;
    EXPECT_EQ(bits(m.levelFallCoeff), bits(row.fall)) << m.levelFallCoeff;
    EXPECT_EQ(m.pos, 0);
    EXPECT_EQ(m.levelHistory.size(), size_t(row.L));
    EXPECT_EQ(m.peakHistory.size(), size_t(row.L));
    for (const auto& line : m.delayLine) EXPECT_EQ(line.size(), size_t(row.L));
    // The detector rings hold 12 samples at every rate; only the other rings scale with the
    // look-ahead.
    for (const auto& ring : m.detector.history) EXPECT_EQ(ring.size(), 12u);
  }
}

// Counts from rates round to nearest with exact halves down: 0.002025 x fs
// is 40.5 at 20 kHz and 121.5 at 60 kHz, 1.25 ms is 25 and 75 samples.
TEST(SetSampleRate, HoldLengthsRoundExactHalvesDown) {
  struct Row {
    float fs;
    int L, shortHold;
  };
  // The third row adds a mixed case: at 100 kHz the look-ahead is exactly 125, while 0.002025 x
  // 100000 = 202.5 goes down to 202.
  for (const Row& row : {Row{20000, 25, 40}, Row{60000, 75, 121}, Row{100000, 125, 202}}) {
    SCOPED_TRACE(testing::Message() << "fs " << row.fs);
    Maximizer m;
    m.setSampleRate(row.fs);
    EXPECT_EQ(m.lookahead, row.L);
    EXPECT_EQ(m.lookaheadEnd, row.L - 2);
    EXPECT_EQ(m.shortHoldLen, row.shortHold);
    // The long hold multiplies the already rounded short hold. At 60 kHz that is 6 x 121 = 726,
    // whereas rounding 6 x 121.5 afterwards would give 729.
    EXPECT_EQ(m.longHoldLen, 6 * row.shortHold);
  }
}

// The coefficients sit on the grids their add-and-subtract gives them.
TEST(SetSampleRate, CoefficientsAreQuantised) {
  for (float fs : {2000.0f, 8000.0f, 11025.0f, 44100.0f, 88200.0f, 176400.0f, 352800.0f, 384000.0f}) {
    Maximizer m;
    m.setSampleRate(fs);
    for (float c : {m.attackCoeff, m.releaseCoeff, m.levelFallCoeff}) {
      // Scaling by a power of two is exact, so a whole result means the coefficient is a multiple
      // of 2^-23. Small values show this best: near 0.002 a float could resolve steps of 2^-32.
      const float scaled = std::ldexp(c, 23);
      EXPECT_EQ(scaled, std::floor(scaled)) << "fs " << fs;
    }
    // The rise coefficient lies on a coarser grid, in multiples of 2^-20.
    const float rise = std::ldexp(m.levelRiseCoeff, 20);
    EXPECT_EQ(rise, std::floor(rise)) << "fs " << fs;
  }
}

struct ClampRow {
  float requested;
  float clamped;
  int L;
};

// Three rules meet here: below 10 falls back to 44100, from 10 up to 2000 gives 2000, and above
// 384000 gives 384000. The rows sit on both sides of each edge, and the infinities follow the same
// rules.
const ClampRow kClamps[] = {
    {0.0f, 44100.0f, 55},        {9.99f, 44100.0f, 55},
    {-1.0f, 44100.0f, 55},       {-std::numeric_limits<float>::infinity(), 44100.0f, 55},
    {10.0f, 2000.0f, 2},         {1999.0f, 2000.0f, 2},
    {1999.99f, 2000.0f, 2},      {2000.0f, 2000.0f, 2},
    {384000.0f, 384000.0f, 480}, {384001.0f, 384000.0f, 480},
    {400000.0f, 384000.0f, 480}, {std::numeric_limits<float>::infinity(), 384000.0f, 480},
};

// Starting from 48 kHz, so that a clamp to 44100 is a change too.
TEST(SetSampleRate, ClampsOutOfRangeRates) {
  for (const auto& row : kClamps) {
    SCOPED_TRACE(testing::Message() << "requested " << row.requested);
    Maximizer m;
    m.setSampleRate(48000.0f);
    m.setSampleRate(row.requested);
    EXPECT_EQ(m.sampleRate, row.clamped);
    EXPECT_EQ(m.lookahead, row.L);
    // The rings are sized from the clamped rate, so even an infinite request ends with 480 slots.
    EXPECT_EQ(m.levelHistory.size(), size_t(row.L));
  }
  Maximizer m;
  float fs = 9.99f;
  // limitSampleRate changes its argument in place. The last case, 12345, lies in range and must
  // come back untouched.
  m.limitSampleRate(fs);
  EXPECT_EQ(fs, 44100.0f);
  fs = 10.0f;
  m.limitSampleRate(fs);
  EXPECT_EQ(fs, 2000.0f);
  fs = 1e9f;
  m.limitSampleRate(fs);
  EXPECT_EQ(fs, 384000.0f);
  fs = 12345.0f;
  m.limitSampleRate(fs);
  EXPECT_EQ(fs, 12345.0f);
}

// A rate equal to the current one after clamping leaves every bit alone,
// rings and position included; so does a rate that is not a number.
TEST(SetSampleRate, SameRateOrNaNChangesNothing) {
  struct Row {
    float current;
    float requested;
  };
  // Rows two to five differ from the current rate as requested and equal it only once clamped. NaN
  // equals nothing, itself included, so an equality test against the current rate cannot catch it;
  // both signs are tried.
  const Row rows[] = {
      {48000.0f, 48000.0f},
      {44100.0f, 0.0f},
      {44100.0f, 5.0f},
      {2000.0f, 1000.0f},
      {384000.0f, 500000.0f},
      {48000.0f, std::numeric_limits<float>::quiet_NaN()},
      {48000.0f, -std::numeric_limits<float>::quiet_NaN()},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(testing::Message() << row.current << " then " << row.requested);
    Maximizer m;
    m.setSampleRate(row.current);
    // 301 is no multiple of the ring lengths used here (60, 55, 2 and 480), so a position that
    // wraps at the ring length does not land back on zero.
    makeBusy(m, 301);
    // Guards the test itself: with pos and rings still at their reset values, an unwanted reset
    // would go unnoticed.
    ASSERT_NE(m.pos, 0);
    ASSERT_FALSE(allZero(m.delayLine[0]));
    ASSERT_FALSE(allZero(m.detector.history[0]));
    const Snapshot before(m);
    m.setSampleRate(row.requested);
    const Snapshot after(m);
    expectSameRate(before, after);
    expectSameState(before, after);
    expectSameRings(before, after);
  }
}

// A different rate re-derives the rate values, zeroes and resizes the rings
// and restarts the position, but keeps envelope, holds, counters and levels.
TEST(SetSampleRate, NewRateZeroesRingsAndKeepsRunningState) {
  struct Row {
    float from, to;
    size_t L;
  };
  // The rows cover a slight shrink (60 to 55 slots), a growth (55 to 120) and a shrink to the
  // smallest size (120 to 2).
  for (const Row& row : {Row{48000.0f, 44100.0f, 55}, Row{44100.0f, 96000.0f, 120}, Row{96000.0f, 2000.0f, 2}}) {
    SCOPED_TRACE(testing::Message() << row.from << " to " << row.to);
    Maximizer m;
    m.setSampleRate(row.from);
    makeBusy(m, 413);
    ASSERT_NE(m.pos, 0);
    ASSERT_NE(m.envelope, 32.0f);
    ASSERT_NE(m.shortHoldAge, 0);
    const Snapshot before(m);
    m.setSampleRate(row.to);
    const Snapshot after(m);
    // This includes the detector's write and read positions: they carry on from where they were,
    // although the histories they point into are zeroed.
    expectSameState(before, after);
    EXPECT_EQ(m.sampleRate, row.to);
    EXPECT_EQ(m.lookahead, row.L);
    EXPECT_EQ(m.pos, 0);
    // Comparing with a vector of L zeros checks the new length and the contents in one step.
    EXPECT_EQ(contents(m.levelHistory), std::vector<float>(row.L, 0.0f));
    EXPECT_EQ(contents(m.peakHistory), std::vector<float>(row.L, 0.0f));
    for (const auto& line : m.delayLine) EXPECT_EQ(contents(line), std::vector<float>(row.L, 0.0f));
    for (const auto& ring : m.detector.history) EXPECT_EQ(contents(ring), std::vector<float>(12, 0.0f));
  }
}

TEST(Latency, LookaheadPlusSixWithDetection) {
  struct Row {
    float fs;
    int L;
  };
  for (const Row& row : {Row{2000, 2}, Row{22050, 28}, Row{44100, 55}, Row{48000, 60}, Row{384000, 480}}) {
    SCOPED_TRACE(testing::Message() << "fs " << row.fs);
    Maximizer m;
    m.setSampleRate(row.fs);
    EXPECT_EQ(m.getLatency(), row.L);
    EXPECT_EQ(m.calcLatency(row.fs, false), row.L);
    // The flag only asks for the detector delay to be counted; it adds 6 when detection is also
    // switched on.
    EXPECT_EQ(m.calcLatency(row.fs, true), row.L);  // detection off
    m.setISP(true);
    EXPECT_EQ(m.getLatency(), row.L + 6);
    EXPECT_EQ(m.calcLatency(row.fs, true), row.L + 6);
    EXPECT_EQ(m.calcLatency(row.fs, true), m.getLatency());
    EXPECT_EQ(m.calcLatency(row.fs, false), row.L);
    EXPECT_EQ(m.lookahead, row.L) << "the look-ahead never includes the detector delay";
  }
}

// 1.25 ms of samples to the nearest integer; an exact half rounds down.
TEST(Latency, RoundsExactHalvesDown) {
  // calcLatency works from the rate passed in, without clamping it: 1200 Hz gives 1, where the
  // lowest engine rate of 2000 Hz would give 2.
  Maximizer m;
  EXPECT_EQ(m.calcLatency(22000.0f, false), 27);  // 27.5
  EXPECT_EQ(m.calcLatency(1200.0f, false), 1);    // 1.5
  EXPECT_EQ(m.calcLatency(22001.0f, false), 28);  // 27.50125
  EXPECT_EQ(m.calcLatency(21999.0f, false), 27);  // 27.49875
  EXPECT_EQ(m.calcLatency(44100.0f, false), 55);  // 55.125
}

TEST(Constructor, InitialValuesAfterThresholdZeroAnd44100) {
  const Maximizer m;
  EXPECT_EQ(m.thresh, 32.0f);
  EXPECT_EQ(m.curThresh, 32.0f);
  // The floor is the threshold times 0.4556253375, here 32 x 0.4556 = 14.58.
  EXPECT_EQ(m.floorMin, 14.5800104f);
  EXPECT_EQ(m.levelFloor, 14.5800104f);
  EXPECT_EQ(m.threshSettle, 31.65625f);
  EXPECT_EQ(m.threshCandidate, -1.0f);
  EXPECT_EQ(m.sampleRate, 44100.0f);
  EXPECT_EQ(m.outCeiling, 31.90625);
  EXPECT_EQ(m.lookahead, 55);
  EXPECT_EQ(m.lookaheadEnd, 53);
  EXPECT_EQ(m.evalCount, 0);
  EXPECT_EQ(m.shortHoldLen, 89);
  EXPECT_EQ(m.shortHoldAge, 0);
  EXPECT_EQ(m.longHoldLen, 534);
  EXPECT_EQ(m.longHoldAge, 0);
  EXPECT_EQ(m.periodHoldLen, 200);
  EXPECT_EQ(m.periodHoldAge, 0);
  // With the threshold at 32, fields that start at the threshold look the same as fields that
  // start at a fixed 32. The InitRuntime test separates the two groups.
  for (float v : {m.evalPeak, m.shortPeak, m.longPeak, m.levelGoal, m.target, m.attackLevel, m.holdLevel, m.attackPeak,
                  m.pendingTarget, m.levelTarget, m.lastPeak, m.envelope, m.smoothLevel, m.slowLevel})
    EXPECT_EQ(bits(v), bits(32.0f));
  EXPECT_EQ(m.peakMemory, 1.0f);
  EXPECT_EQ(m.periodPeak, 1.0f);
  EXPECT_EQ(m.triggerRef, Maximizer::Trigger::evalPeak);
  EXPECT_EQ(bits(m.attackCoeff), bits(0.0179736614f));
  EXPECT_EQ(bits(m.releaseCoeff), bits(0.98954463f));
  EXPECT_EQ(bits(m.levelRiseCoeff), bits(0.999263763f));
  EXPECT_EQ(bits(m.levelFallCoeff), bits(0.999926329f));
  EXPECT_EQ(m.attackStep, 0x1p-16f);
  // Minus one means that no value is set. Levels are magnitudes and cannot be negative, so none
  // can be mistaken for it.
  EXPECT_EQ(m.stepTarget, -1.0f);
  EXPECT_EQ(m.quietLevel, -1.0f);
  EXPECT_EQ(m.quietGate, -1.0f);
  // setThresh(0) replaced the initial 1.2838398 by 0.04012 x 32.
  EXPECT_EQ(m.activityLevel, 1.28383994f);
  EXPECT_EQ(m.activityBase, 1.28383994f);
  EXPECT_EQ(m.settleCount, 0);
  EXPECT_EQ(m.quietHold, 0);
  EXPECT_EQ(m.activityHold, 0);
  EXPECT_EQ(m.levelHold, 0);
  EXPECT_EQ(m.threshHold, 0);
  EXPECT_EQ(m.pos, 0);
  EXPECT_EQ(m.detector.write, 0);
  EXPECT_EQ(m.detector.read, 0);
  EXPECT_EQ(m.threshHeld, 0);
  EXPECT_EQ(m.levelFall, 0);
  EXPECT_EQ(m.attacking, 0);
  EXPECT_FALSE(m.ispOn);
  EXPECT_EQ(contents(m.levelHistory), std::vector<float>(55, 0.0f));
  EXPECT_EQ(contents(m.peakHistory), std::vector<float>(55, 0.0f));
  for (const auto& line : m.delayLine) EXPECT_EQ(contents(line), std::vector<float>(55, 0.0f));
  for (const auto& ring : m.detector.history) EXPECT_EQ(contents(ring), std::vector<float>(12, 0.0f));
}

// initRuntime writes the reset values, derived from the threshold where they
// depend on it, and keeps settings and rate-derived values. The engine runs
// at code 60 (T = 16.0379868) so that T and 32 differ.
TEST(InitRuntime, ResetsRunningStateAndKeepsSettings) {
  Maximizer m;
  m.setSampleRate(48000.0f);
  // Codes count tenths of a decibel below 32: code 60 is -6 dB, and 32 x 10^(-6/20) is about
  // 16.038.
  m.setThresh(60);
  m.setOutput(120);
  makeBusy(m, 1234);
  // The run must have moved the state away from the reset values.
  ASSERT_NE(m.pos, 0);
  ASSERT_NE(m.shortHoldAge, 0);
  ASSERT_NE(m.envelope, 32.0f);
  ASSERT_NE(m.target, m.thresh);
  ASSERT_NE(m.smoothLevel, m.thresh);
  ASSERT_NE(m.detector.write, 0);
  ASSERT_FALSE(allZero(m.levelHistory));
  ASSERT_FALSE(allZero(m.peakHistory));
  ASSERT_FALSE(allZero(m.delayLine[0]));
  ASSERT_FALSE(allZero(m.detector.history[0]));
  const Snapshot before(m);
  // The buffer address is kept to show later that the reset reuses the storage instead of
  // allocating again.
  const auto* levelData = m.levelHistory.data();

  m.initRuntime();

  // Written as literals, not read from the engine, so that a wrong threshold cannot slip through
  // by matching itself.
  const float T = 16.0379868f;
  const float m60 = 7.30731297f;
  EXPECT_EQ(m.thresh, T);
  EXPECT_EQ(m.curThresh, T);
  EXPECT_EQ(m.floorMin, m60);
  EXPECT_EQ(m.levelFloor, m60);
  // The same ratio as at threshold 32: 31.65625 / 32 = 1013/1024, and 16.0379868 x 1013/1024 =
  // 15.8657.
  EXPECT_EQ(m.threshSettle, 15.8657036f);
  EXPECT_EQ(m.threshCandidate, -1.0f);
  EXPECT_EQ(m.evalCount, 0);
  EXPECT_EQ(m.shortHoldAge, 0);
  EXPECT_EQ(m.longHoldAge, 0);
  EXPECT_EQ(m.periodHoldAge, 0);
  for (float v : {m.evalPeak, m.shortPeak, m.longPeak, m.levelGoal, m.target, m.pendingTarget, m.levelTarget,
                  m.lastPeak, m.smoothLevel, m.slowLevel})
    EXPECT_EQ(bits(v), bits(T));
  // These four restart at 32 whatever the threshold is, so after a reset the envelope begins above
  // a lowered target of 16.04.
  for (float v : {m.attackLevel, m.holdLevel, m.attackPeak, m.envelope}) EXPECT_EQ(bits(v), bits(32.0f));
  EXPECT_EQ(m.peakMemory, 1.0f);
  EXPECT_EQ(m.periodPeak, 1.0f);
  EXPECT_EQ(m.triggerRef, Maximizer::Trigger::evalPeak);
  EXPECT_EQ(m.attackStep, 0x1p-16f);
  EXPECT_EQ(m.stepTarget, -1.0f);
  EXPECT_EQ(m.quietLevel, -1.0f);
  EXPECT_EQ(m.quietGate, -1.0f);
  // The reset returns this to its resting value, 0.04012 x 16.0379868 = 0.643444.
  EXPECT_EQ(m.activityLevel, 0.643444002f);
  EXPECT_EQ(m.settleCount, 0);
  EXPECT_EQ(m.quietHold, 0);
  EXPECT_EQ(m.activityHold, 0);
  EXPECT_EQ(m.levelHold, 0);
  EXPECT_EQ(m.threshHold, 0);
  EXPECT_EQ(m.pos, 0);
  // Only the write position is zeroed; the read position keeps its value, as checked below.
  EXPECT_EQ(m.detector.write, 0);
  EXPECT_EQ(m.threshHeld, 0);
  EXPECT_EQ(m.levelFall, 0);
  EXPECT_EQ(m.attacking, 0);
  EXPECT_EQ(contents(m.levelHistory), std::vector<float>(60, 0.0f));
  EXPECT_EQ(contents(m.peakHistory), std::vector<float>(60, 0.0f));
  for (const auto& line : m.delayLine) EXPECT_EQ(contents(line), std::vector<float>(60, 0.0f));
  for (const auto& ring : m.detector.history) EXPECT_EQ(contents(ring), std::vector<float>(12, 0.0f));
  EXPECT_EQ(m.levelHistory.data(), levelData) << "the rings are refilled in place";

  // Kept: the settings, the rate-derived values, periodHoldLen and ispRead.
  const Snapshot after(m);
  expectSameRate(before, after);
  EXPECT_EQ(bits(after.thresh), bits(before.thresh));
  EXPECT_EQ(bits(after.outCeiling), bits(before.outCeiling));
  EXPECT_EQ(bits(after.activityBase), bits(before.activityBase));
  EXPECT_EQ(after.ispOn, before.ispOn);
  // makeBusy switched detection on, so this shows that the reset does not fall back to the
  // constructor's default of off.
  EXPECT_TRUE(m.ispOn);
  EXPECT_EQ(m.outCeiling, 8.03759765625);  // code 120
  EXPECT_EQ(after.periodHoldLen, before.periodHoldLen);
  EXPECT_EQ(after.ispRead, before.ispRead);

  // A second reset changes nothing more.
  m.initRuntime();
  // The full state can be compared this time, rings and pos included, because both snapshots
  // follow a reset.
  const Snapshot again(m);
  expectSameRate(after, again);
  expectSameState(after, again);
  expectSameRings(after, again);
}

}  // namespace
