// The tool's chain of stages: which controls each instance gets from the
// tool's settings (the stage rule of host/stages.h at the requested ceiling,
// the last stage's output control as the trim of the guard and the target),
// and the delay of the chain.

#include <gtest/gtest.h>

#include <vector>

#include "host.h"
#include "host/stages.h"

namespace {

zq::Settings settings(int threshold, int output, int stages, int planCeiling, bool isp = true) {
  zq::Settings s;
  s.thresholdCode = threshold;
  s.ceilingCode = output;
  s.stages = stages;
  s.planCeilingCode = planCeiling;
  s.isp = isp;
  return s;
}

// Gain of quiet signal through the chain, in codes: the sum over the stages
// of threshold minus output (each stage raises what stays below its
// threshold by that much).
int makeUp(const std::vector<zq::StageSettings>& stages) {
  int sum = 0;
  for (const auto& k : stages) sum += k.thresholdCode - k.outputCode;
  return sum;
}

// One stage is the plug-in at the settings themselves, whatever the rule's
// ceiling, also with the threshold above the output control (an attenuation).
TEST(Stages, OneStageIsThePluginAtTheSettings) {
  struct Row {
    int threshold, output, planCeiling;
  };
  for (Row r : {Row{0, 10, 10}, Row{120, 12, 10}, Row{300, 300, 300}, Row{0, 300, 0}, Row{45, 30, 7}}) {
    const auto got = zq::stageSettings(settings(r.threshold, r.output, 1, r.planCeiling));
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], (zq::StageSettings{r.threshold, r.output, true})) << r.threshold << " " << r.output;
    EXPECT_FALSE(zq::stageSettings(settings(r.threshold, r.output, 1, r.planCeiling, false))[0].isp);
  }
  // A count below one is one.
  EXPECT_EQ(zq::stageSettings(settings(60, 10, 0, 10)).size(), 1u);
}

// More stages: the rule's plan of the drive (threshold below the requested
// ceiling) at that ceiling, with the last stage's output control at the
// settings' output control, which only scales the chain's output; the
// same make-up gain for every count (the guard's trim aside); inter-sample
// detection where the rule puts it.
TEST(Stages, TheRuleAtTheRequestedCeilingAndTheLastOutputAsTheTrim) {
  struct Row {
    int threshold, output, planCeiling, stages;
  };
  const Row rows[] = {
      {130, 10, 10, 2}, {130, 10, 10, 3},   {130, 13, 10, 3}, {130, 10, 10, 4}, {300, 10, 10, 3},   {60, 2, 2, 3},
      {10, 10, 10, 3},  {200, 150, 150, 2}, {300, 300, 0, 2}, {80, 30, 10, 7},  {300, 300, 300, 4}, {95, 21, 0, 3},
  };
  for (const Row& r : rows) {
    const bool isp = r.stages != 3;  // detection asked for, or not
    const zq::Settings s = settings(r.threshold, r.output, r.stages, r.planCeiling, isp);
    const auto got = zq::stageSettings(s);
    const zentiq::StagePlan plan =
        zentiq::planStages(unsigned(r.threshold - r.planCeiling), unsigned(r.planCeiling), isp, r.stages);
    ASSERT_EQ(int(got.size()), plan.count);
    // Under 6 dB of drive (at the controls' range) one stage.
    const int drive = std::min(r.threshold, 300) - r.planCeiling;
    ASSERT_EQ(int(got.size()), drive < int(zentiq::kStagedFrom) ? 1 : std::min(r.stages, zq::kMaxStages));
    for (int k = 0; k < plan.count; ++k) {
      EXPECT_EQ(got[k].thresholdCode, int(plan.stage[k].thresholdCode)) << r.threshold << " stage " << k;
      const int output = k + 1 < plan.count ? int(plan.stage[k].outputCode) : r.output;
      EXPECT_EQ(got[k].outputCode, output) << r.threshold << " stage " << k;
      EXPECT_EQ(got[k].isp, plan.stage[k].isp) << r.threshold << " stage " << k;
    }
    EXPECT_EQ(makeUp(got) + (r.output - r.planCeiling), r.threshold - r.planCeiling) << r.threshold;
  }
}

// A threshold above the ceiling (a drive below 0): one stage whatever the
// count asked for (the rule shares no drive under 6 dB), the plug-in at the
// settings, so that quiet signal is attenuated as one stage attenuates it.
TEST(Stages, ThresholdAboveTheCeilingIsOneStage) {
  struct Row {
    int threshold, ceiling, stages;
  };
  for (Row r : {Row{0, 10, 2}, Row{0, 40, 3}, Row{25, 30, 4}, Row{0, 3, 3}, Row{0, 290, 2}}) {
    const auto got = zq::stageSettings(settings(r.threshold, r.ceiling, r.stages, r.ceiling));
    ASSERT_EQ(got.size(), 1u) << r.threshold << " " << r.ceiling;
    EXPECT_EQ(got[0], (zq::StageSettings{r.threshold, r.ceiling, true})) << r.threshold << " " << r.ceiling;
    EXPECT_EQ(makeUp(got), r.threshold - r.ceiling) << r.threshold << " " << r.ceiling;
  }
}

TEST(Stages, DelayIsTheSumOfTheStages) {
  for (int rate : {44100, 48000, 96000})
    for (bool isp : {false, true})
      for (int n = 1; n <= zq::kMaxStages; ++n) {
        const zq::Settings s = settings(100, 10, n, 10, isp);
        int want = 0;
        for (const auto& k : zq::stageSettings(s)) want += zq::latencyFrames(rate, k.isp);
        EXPECT_EQ(zq::latencyFrames(rate, s), want);
        // Detection asked for adds its 6 frames at least once.
        EXPECT_GE(zq::latencyFrames(rate, s), n * zq::latencyFrames(rate, false) + (isp ? 6 : 0));
      }
}

}  // namespace
