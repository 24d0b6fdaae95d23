// The stage rule: which threshold and output codes each stage of the staged
// maximizer gets for a drive, a ceiling and a number of stages, and the
// controls of the staged maximizer taken like the plug-ins' controls.
#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <vector>

#include "host/stages.h"

namespace {

using zentiq::planStages;
using zentiq::StagePlan;

struct RuleCase {
  unsigned drive, ceiling;
  int stages;
  std::vector<std::pair<unsigned, unsigned>> expected;  // threshold, output per stage
};

void PrintTo(const RuleCase& c, std::ostream* os) {
  *os << "drive " << c.drive << " ceiling " << c.ceiling << " stages " << c.stages;
}

class StageRule : public testing::TestWithParam<RuleCase> {};

TEST_P(StageRule, GivesTheControlsOfEveryStage) {
  const RuleCase& c = GetParam();
  for (bool isp : {false, true}) {
    const StagePlan plan = planStages(c.drive, c.ceiling, isp, c.stages);
    ASSERT_EQ(plan.count, static_cast<int>(c.expected.size()));
    for (int k = 0; k < plan.count; ++k) {
      EXPECT_EQ(plan.stage[k].thresholdCode, c.expected[k].first) << "stage " << k + 1;
      EXPECT_EQ(plan.stage[k].outputCode, c.expected[k].second) << "stage " << k + 1;
      // Inter-sample detection in the last stage only.
      EXPECT_EQ(plan.stage[k].isp, isp && k + 1 == plan.count) << "stage " << k + 1;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Table, StageRule,
                         testing::Values(
                             // 12 dB at -2 dB: one stage is the single plug-in, then shares 2:1,
                             // 4:2:1, 6:3:2:1 with the earlier ceilings 1 dB higher.
                             RuleCase{120, 20, 1, {{140, 20}}}, RuleCase{120, 20, 2, {{90, 10}, {60, 20}}},
                             RuleCase{120, 20, 3, {{79, 10}, {44, 10}, {37, 20}}},
                             RuleCase{120, 20, 4, {{70, 10}, {40, 10}, {30, 10}, {30, 20}}},
                             // Shares in whole codes that still add up to the drive.
                             RuleCase{61, 20, 3, {{45, 10}, {27, 10}, {29, 20}}},
                             RuleCase{61, 20, 4, {{41, 10}, {25, 10}, {20, 10}, {25, 20}}},
                             RuleCase{60, 20, 2, {{50, 10}, {40, 20}}},
                             // Under 6 dB of drive, one stage whatever the count asked for.
                             RuleCase{59, 20, 4, {{79, 20}}}, RuleCase{0, 20, 3, {{20, 20}}},
                             // A ceiling within 1 dB of full scale: the earlier ceilings at 0 dB.
                             RuleCase{90, 2, 2, {{60, 0}, {32, 2}}}, RuleCase{300, 0, 3, {{171, 0}, {86, 0}, {43, 0}}},
                             // Drive beyond what one stage can give at this ceiling: clamped to
                             // 300 - ceiling for every stage count.
                             RuleCase{250, 100, 1, {{300, 100}}}, RuleCase{250, 100, 2, {{223, 90}, {167, 100}}},
                             RuleCase{4000, 0, 1, {{300, 0}}},
                             // A ceiling below -30 dB is -30 dB; no drive is left.
                             RuleCase{50, 400, 2, {{300, 300}}},
                             // Stage counts out of range.
                             RuleCase{60, 10, 0, {{70, 10}}}, RuleCase{60, 10, -3, {{70, 10}}},
                             RuleCase{100, 20, 99, {{60, 10}, {35, 10}, {27, 10}, {28, 20}}}));

// Over every drive, ceiling and stage count: the shares add up to the
// clamped drive, every control is a value the plug-ins can take, and one
// stage is the single plug-in at threshold ceiling + drive (its intake
// clamping the threshold at -30 dB), detection as asked.
TEST(StageRule, HoldsOverTheWholeRange) {
  for (unsigned ceiling = 0; ceiling <= 300; ++ceiling) {
    for (unsigned drive = 0; drive <= 320; ++drive) {
      for (int n = 1; n <= zentiq::kMaxStages; ++n) {
        const StagePlan plan = planStages(drive, ceiling, true, n);
        const unsigned clamped = std::min(drive, 300 - ceiling);
        ASSERT_EQ(plan.count, clamped < 60 ? 1 : n);
        ASSERT_EQ(plan.driveCode, clamped);
        unsigned sum = 0;
        for (int k = 0; k < plan.count; ++k) {
          const auto s = plan.stage[k];
          ASSERT_LE(s.thresholdCode, 300u);
          ASSERT_GE(s.thresholdCode, s.outputCode);
          ASSERT_EQ(s.outputCode, k + 1 < plan.count ? (ceiling > 10 ? ceiling - 10 : 0) : ceiling);
          // Earlier stages take at least as much as later ones, to within
          // the rounding to whole codes.
          if (k > 0) {
            ASSERT_LE(s.thresholdCode - s.outputCode,
                      plan.stage[k - 1].thresholdCode - plan.stage[k - 1].outputCode + 1);
          }
          sum += s.thresholdCode - s.outputCode;
        }
        ASSERT_EQ(sum, clamped) << "drive " << drive << " ceiling " << ceiling << " stages " << n;
        if (plan.count == 1) {
          const float threshold = -static_cast<float>(ceiling + drive) / 10.0f;
          ASSERT_EQ(plan.stage[0].thresholdCode, zentiq::levelCode(threshold));
          ASSERT_EQ(plan.stage[0].outputCode, ceiling);
          ASSERT_TRUE(plan.stage[0].isp);
        }
      }
    }
  }
}

TEST(StageControls, AreTakenLikeThePlugInsControls) {
  constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
  constexpr float kInf = std::numeric_limits<float>::infinity();
  const struct {
    float value;
    unsigned drive;
    int stages;
  } cases[] = {
      {0.0f, 0, 1},  {12.0f, 120, 4}, {2.96f, 30, 3}, {2.44f, 24, 2}, {1.5f, 15, 2},
      {-4.0f, 0, 1}, {31.0f, 300, 4}, {kInf, 300, 4}, {-kInf, 0, 1},  {kNaN, 0, zentiq::kDefaultStages},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(zentiq::driveCode(c.value), c.drive) << c.value;
    EXPECT_EQ(zentiq::stageCount(c.value), c.stages) << c.value;
  }
  // Every level code survives the way back through a control value.
  for (unsigned code = 0; code <= 300; ++code) ASSERT_EQ(zentiq::levelCode(zentiq::levelValue(code)), code);
}

}  // namespace
