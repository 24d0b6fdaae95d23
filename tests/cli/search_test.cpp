// The threshold search over made-up loudness curves: no files, no plug-in.
// Each curve gives the loudness (and true peak) of the output at a
// threshold code, as a pass of the limiter would measure it.

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>
#include <set>

#include "search.h"

namespace {

struct Curve {
  std::function<double(int)> lufs;
  std::function<double(int)> peakDb = [](int) { return -3.0; };  // true peak at the ceiling's control
};

struct Outcome {
  zq::SearchChoice choice;
  int passes;
  std::set<int> measured;
};

// measured: the codes asked for; each at most once for loudness alone and
// once with its true peak.
zq::MeasureFn measurer(const Curve& c, std::set<int>& measured, int& calls) {
  auto asked = std::make_shared<std::set<std::pair<int, bool>>>();
  return [&c, &measured, &calls, asked](int code, bool wantPeak) {
    EXPECT_GE(code, 0);
    EXPECT_LE(code, 300);
    EXPECT_TRUE(asked->insert({code, wantPeak}).second) << "code " << code << " measured twice";
    measured.insert(code);
    ++calls;
    zq::PassMeasure m;
    m.lufs = c.lufs(code);
    m.truePeak = std::pow(10.0, c.peakDb(code) / 20.0);
    return m;
  };
}

Outcome choose(const Curve& c, double target, int ceiling = 10) {
  Outcome r;
  int calls = 0;
  zq::ThresholdSearch s(measurer(c, r.measured, calls), target, ceiling, ceiling + 20);
  r.choice = s.chooseThreshold();
  r.passes = s.passes();
  EXPECT_EQ(r.passes, calls);
  return r;
}

// On a rising curve the answer is the largest code at or below the target:
// its neighbour one tenth lower in threshold goes over.
TEST(ThresholdSearch, FindsTheLoudestCodeAtOrBelowTheTargetOnRisingCurves) {
  struct Row {
    const char* name;
    std::function<double(int)> lufs;
    double target;
  };
  const Row rows[] = {
      {"linear", [](int k) { return -20.03 + 0.083 * k; }, -14.0},
      {"steep start, flat end", [](int k) { return -18.0 + 6.0 * std::log1p(k / 10.0); }, -9.5},
      {"almost flat", [](int k) { return -16.0 + 0.004 * k; }, -15.3},
      {"target next to code 0", [](int k) { return -14.05 + 0.1 * k; }, -14.0},
  };
  for (const Row& row : rows) {
    Curve c{row.lufs};
    Outcome r = choose(c, row.target);
    ASSERT_TRUE(r.choice.reached) << row.name << ": " << r.choice.note;
    const int t = r.choice.threshold;
    EXPECT_LE(row.lufs(t), row.target) << row.name;
    EXPECT_GT(row.lufs(t + 1), row.target) << row.name;
    ASSERT_TRUE(r.choice.nextLufs.has_value()) << row.name;
    EXPECT_EQ(*r.choice.nextLufs, row.lufs(t + 1)) << row.name;
    EXPECT_EQ(r.choice.output, 10) << row.name;
    EXPECT_LE(r.passes, 12) << row.name;
  }
}

// A plateau (the limiter already works hard, loudness no longer rises) and a
// curve with a dip: the search ends, within a bounded number of passes, on
// a code at or below the target whose next code goes over, or says that the
// target is out of reach.
TEST(ThresholdSearch, PlateausAndDipsEndWithALocalAnswerOrAReason) {
  {
    Curve plateau{[](int k) { return std::min(-20.0 + 0.1 * k, -12.0); }};
    Outcome r = choose(plateau, -11.0);
    EXPECT_FALSE(r.choice.reached);
    EXPECT_EQ(r.choice.threshold, 300);
    EXPECT_NE(r.choice.note.find("-30 dB"), std::string::npos) << r.choice.note;
    EXPECT_LE(r.passes, 12);
  }
  {
    Curve plateau{[](int k) { return std::min(-20.0 + 0.1 * k, -12.0); }};
    Outcome r = choose(plateau, -12.5);
    ASSERT_TRUE(r.choice.reached);
    EXPECT_EQ(r.choice.threshold, 75);
  }
  Curve dips{[](int k) { return -20.0 + 0.05 * k + 0.6 * std::sin(k / 4.0); }};
  for (double target : {-17.0, -14.0, -9.0}) {
    Outcome r = choose(dips, target);
    ASSERT_TRUE(r.choice.reached) << target;
    EXPECT_LE(dips.lufs(r.choice.threshold), target);
    EXPECT_GT(dips.lufs(r.choice.threshold + 1), target);
    EXPECT_LE(r.passes, 16) << target;
  }
}

// Louder than the target even at threshold 0 dB: the output control goes
// down by what the target needs, to a tenth of a dB, in one pass; past the
// control's range the target is reported out of reach.
TEST(ThresholdSearch, FromAboveTheOutputControlMoves) {
  Curve loud{[](int k) { return -12.63 + 0.08 * k; }};
  Outcome r = choose(loud, -14.0);
  EXPECT_EQ(r.choice.control, zq::TargetControl::output);
  EXPECT_TRUE(r.choice.reached);
  EXPECT_EQ(r.choice.threshold, 0);
  EXPECT_EQ(r.choice.output, 10 + 14);  // 1.37 LU too loud: 1.4 dB lower
  ASSERT_TRUE(r.choice.nextLufs.has_value());
  EXPECT_NEAR(*r.choice.nextLufs, -12.63 - 1.3, 1e-9);
  EXPECT_EQ(r.passes, 1);
  Outcome far = choose(Curve{[](int) { return -3.0; }}, -60.0);
  EXPECT_FALSE(far.choice.reached);
  EXPECT_EQ(far.choice.output, 300);
  EXPECT_NE(far.choice.note.find("-30 dB"), std::string::npos) << far.choice.note;
}

TEST(ThresholdSearch, SilenceIsReportedAfterTwoPasses) {
  Curve silent{[](int) { return -HUGE_VAL; }};
  Outcome r = choose(silent, -14.0);
  EXPECT_FALSE(r.choice.reached);
  EXPECT_LE(r.passes, 2);
  EXPECT_NE(r.choice.note.find("silent"), std::string::npos) << r.choice.note;
}

// The guard: the pass at the chosen threshold showed a true peak above the
// ceiling. The new choice holds both numbers as the scaling of the output
// control predicts them, and is the loudest measured choice that does.
TEST(ThresholdSearch, HoldCeilingKeepsBothTheTargetAndTheCeiling) {
  const int ceiling = 10;  // -1 dB
  Curve c{[](int k) { return -20.0 + 0.09 * k; }, [](int k) { return -1.0 + 0.004 * k; }};
  std::set<int> measured;
  int calls = 0;
  zq::ThresholdSearch s(measurer(c, measured, calls), -14.0, ceiling, ceiling + 20);
  zq::SearchChoice first = s.chooseThreshold();
  ASSERT_TRUE(first.reached);
  const double peakAtFirst = std::pow(10.0, c.peakDb(first.threshold) / 20.0);
  zq::SearchChoice held = s.holdCeiling(first, peakAtFirst);
  const int drop = held.output - ceiling;
  ASSERT_GT(drop, 0);
  ASSERT_LE(held.output, ceiling + 20);
  EXPECT_LE(c.peakDb(held.threshold) - drop / 10.0, -1.0 + 1e-9);
  EXPECT_LE(c.lufs(held.threshold) - drop / 10.0, -14.0 + 1e-9);
  // No measured threshold does better at the control it would need.
  const double got = c.lufs(held.threshold) - drop / 10.0;
  for (int t : measured) {
    const int need = std::max(zq::codeForPeak(std::pow(10.0, c.peakDb(t) / 20.0), ceiling, ceiling),
                              ceiling + zq::codesForLoudness(c.lufs(t), -14.0));
    if (need > ceiling + 20) continue;
    EXPECT_LE(c.lufs(t) - (need - ceiling) / 10.0, got + 1e-9) << "threshold code " << t;
  }
  EXPECT_LE(s.passes(), 30);
}

TEST(ThresholdSearch, ControlArithmetic) {
  // 0.35 dB over the ceiling needs the control 0.4 dB lower.
  EXPECT_EQ(zq::codeForPeak(zq::codeGain(10) * std::pow(10.0, 0.35 / 20), 10, 10), 14);
  EXPECT_EQ(zq::codeForPeak(zq::codeGain(10), 10, 10), 10);
  // Measured with the control at -2 dB, a peak just under -1.5 dB holds a
  // -1 dB ceiling with the control at -1.5 dB.
  EXPECT_EQ(zq::codeForPeak(zq::codeGain(15) * 0.999, 20, 10), 15);
  EXPECT_EQ(zq::codesForLoudness(-12.6, -14.0), 14);
  EXPECT_EQ(zq::codesForLoudness(-14.0, -14.0), 0);
  EXPECT_EQ(zq::codesForLoudness(-15.0, -14.0), 0);
  EXPECT_EQ(zq::codesForLoudness(-HUGE_VAL, -14.0), 0);
}

}  // namespace

namespace {

// After a restart the search measures afresh what the callback now measures
// (another chain of stages), with the guard's range as it was at the start:
// nothing of the earlier curve is reused.
TEST(ThresholdSearch, RestartForgetsTheEarlierMeasurements) {
  int calls = 0;
  Curve first{[](int k) { return -20.0 + 0.05 * k; }};
  Curve louder{[](int k) { return -19.0 + 0.1 * k; }};
  // Louder than the target at threshold 0: the output control moves, and
  // with it the guard's range.
  Curve loud{[](int k) { return -10.0 + 0.1 * k; }};
  const Curve* now = &loud;
  zq::ThresholdSearch s(
      [&](int code, bool) {
        ++calls;
        zq::PassMeasure m;
        m.lufs = now->lufs(code);
        return m;
      },
      -14.0, 10, 30);
  zq::SearchChoice c = s.chooseThreshold();
  EXPECT_EQ(c.control, zq::TargetControl::output);
  EXPECT_EQ(s.lowest(), 30 + c.output - 10);
  for (const Curve* curve : {&first, &louder}) {
    now = curve;
    s.restart();
    EXPECT_EQ(s.lowest(), 30);
    const int before = calls;
    c = s.chooseThreshold();
    ASSERT_TRUE(c.reached) << c.note;
    EXPECT_EQ(c.control, zq::TargetControl::threshold);
    EXPECT_LE(curve->lufs(c.threshold), -14.0);
    EXPECT_GT(curve->lufs(c.threshold + 1), -14.0);
    EXPECT_GT(calls, before);
  }
}

}  // namespace

namespace {

// Over rising loudness curves of the shapes a limiter gives (straight,
// bending over, saturating, an S, almost flat), for targets across each
// curve's range and exactly at a measured value: the choice is the one a
// scan of every code gives (the largest code at or below the target, its
// neighbour's loudness as nextLufs, or the deepest code when even that stays
// below), and the passes stay few.
TEST(ThresholdSearch, ChoosesWhatAScanOfEveryCodeChoosesInFewPasses) {
  struct Shape {
    const char* name;
    std::function<double(int)> lufs;
  };
  const Shape shapes[] = {
      {"straight", [](int k) { return -20.03 + 0.083 * k; }},
      {"bending", [](int k) { return -18.0 + 6.0 * std::log1p(k / 10.0); }},
      {"saturating", [](int k) { return -10.0 - 8.0 * std::exp(-k / 40.0); }},
      {"saturating fast", [](int k) { return -10.0 - 8.0 * std::exp(-k / 15.0); }},
      {"S", [](int k) { return -14.0 + 5.0 * std::tanh((k - 60) / 30.0); }},
      {"almost flat", [](int k) { return -16.0 + 0.004 * k; }},
  };
  int searches = 0, total = 0, worst = 0;
  for (const Shape& shape : shapes) {
    for (int deepest : {130, 300}) {
      std::vector<double> targets;
      const double l0 = shape.lufs(0), ld = shape.lufs(deepest);
      for (int i = 1; i < 40; ++i) targets.push_back(l0 + (ld - l0) * i / 40.0);
      for (int k : {1, 7, deepest / 2, deepest - 1}) targets.push_back(shape.lufs(k));
      targets.push_back(ld + 0.5);  // out of reach
      for (double target : targets) {
        int want = 0;
        for (int k = 0; k <= deepest; ++k)
          if (shape.lufs(k) <= target) want = k;
        Curve c{shape.lufs};
        std::set<int> measured;
        int calls = 0;
        zq::ThresholdSearch s(measurer(c, measured, calls), target, 10, 30);
        s.setDeepest(deepest);
        const zq::SearchChoice choice = s.chooseThreshold();
        const std::string where =
            std::string(shape.name) + ", deepest " + std::to_string(deepest) + ", target " + std::to_string(target);
        EXPECT_EQ(choice.threshold, want) << where;
        EXPECT_EQ(choice.reached, want < deepest) << where;
        if (want < deepest) {
          ASSERT_TRUE(choice.nextLufs.has_value()) << where;
          EXPECT_EQ(*choice.nextLufs, shape.lufs(want + 1)) << where;
        }
        ++searches;
        total += s.passes();
        worst = std::max(worst, s.passes());
      }
    }
  }
  // (Measured: 6.1 on average, 15 at most, on targets within a
  // thousandth of a LU of a saturated curve's top.)
  EXPECT_LE(worst, 15);
  EXPECT_LE(double(total) / searches, 6.5) << total << " passes in " << searches << " searches";
}

}  // namespace
