// The stage rule of the staged maximizer: how a total drive is shared out
// over 1 to kMaxStages limiter instances run in series, each an unmodified
// plug-in instance with its own threshold and output-ceiling controls.
//
// Levels are level codes, as the plug-ins' controls quantise them: tenths of
// a dB below full scale, 0 (0 dBFS) .. 300 (-30 dBFS). The drive is the total
// make-up gain asked for, in tenths of a dB: for one stage it is ceiling minus
// threshold, and for N stages the sum over the stages of output minus
// threshold, so the chain raises quiet signal by the same amount whatever N.
//
// The rule, for a drive D, a final ceiling C and N stages:
//  1. D is clamped to 0 .. 300 - C: what one stage can give at that ceiling,
//     since its threshold C + D must stay a control value. Every N then has
//     the same total make-up for the same settings.
//  2. Under kStagedFrom (6 dB) of drive one stage does it all, whatever the
//     number asked for: a split of so little drive was measured a little
//     quieter than one stage (0.03 to 0.09 LU at 2 to 5 dB), from 6 dB on
//     louder.
//  3. Stage k takes the share d_k of D in proportion to its weight in
//     kStageWeights: most of the reduction early (2:1, 4:2:1, 6:3:2:1),
//     where it pumps least, and a little for the last stage to catch what
//     the earlier ones let through. Shares are whole codes; they add up to D
//     exactly (rounded cumulative sums).
//  4. Every stage but the last limits to a ceiling kStageHeadroom codes above
//     the final one (C - kStageHeadroom), so that the last stage still acts
//     on the loudest peaks and sets the final ceiling; a final ceiling closer
//     than that to 0 dBFS gives the earlier stages 0 dBFS (less headroom,
//     never a ceiling above full scale, which no control can express).
//  5. Stage k's threshold is its output plus its share: output_k + d_k. This
//     never passes 300: output_k <= C and d_k <= D <= 300 - C.
//  6. Inter-sample detection, when asked for, is on in the last stage only:
//     the final ceiling is held between samples all the same, while
//     detection in the earlier stages adds intermodulation (about 2.5 dB
//     more two-tone distortion per stage at 12 dB of drive) and 6 frames of
//     delay each, and no loudness. docs/quality.md has the measurements.
// One stage is the single plug-in: threshold C + D, output C, detection as
// asked.
//
// No allocation, no exception: usable on the audio thread.
#pragma once

#include <cmath>

#include "host/instances.h"

namespace zentiq {

constexpr int kMaxStages = 4;
constexpr int kDefaultStages = 3;
constexpr unsigned kMaxLevelCode = 300;
// How far the earlier stages' ceilings sit above the final one, in codes.
constexpr unsigned kStageHeadroom = 10;
// The least drive, in codes, that is shared over more than one stage.
constexpr unsigned kStagedFrom = 60;
// The shares of the drive, by number of stages (row N - 1), first stage first.
constexpr unsigned kStageWeights[kMaxStages][kMaxStages] = {{1}, {2, 1}, {4, 2, 1}, {6, 3, 2, 1}};

struct StageControls {
  unsigned thresholdCode;
  unsigned outputCode;
  bool isp;  // inter-sample detection of this stage
};

struct StagePlan {
  int count;             // stages in use, 1..kMaxStages
  unsigned driveCode;    // the total drive after clamping (rule step 1)
  unsigned ceilingCode;  // the final ceiling after clamping
  StageControls stage[kMaxStages];
};

// The stage plan of a drive and a ceiling (codes; a ceiling above 300 is
// taken as 300) for `stages` stages (clamped to 1..kMaxStages; one under
// kStagedFrom of drive), with inter-sample detection asked for or not.
inline StagePlan planStages(unsigned driveCodes, unsigned ceilingCode, bool isp, int stages) noexcept {
  StagePlan plan{};
  const unsigned ceiling = ceilingCode < kMaxLevelCode ? ceilingCode : kMaxLevelCode;
  const unsigned room = kMaxLevelCode - ceiling;
  const unsigned drive = driveCodes < room ? driveCodes : room;
  const int asked = stages < 1 ? 1 : (stages > kMaxStages ? kMaxStages : stages);
  const int n = drive < kStagedFrom ? 1 : asked;
  const unsigned early = ceiling > kStageHeadroom ? ceiling - kStageHeadroom : 0;
  plan.count = n;
  plan.driveCode = drive;
  plan.ceilingCode = ceiling;

  const unsigned* weight = kStageWeights[n - 1];
  unsigned total = 0;
  for (int k = 0; k < n; ++k) total += weight[k];
  unsigned weightSoFar = 0;
  unsigned shareSoFar = 0;
  for (int k = 0; k < n; ++k) {
    weightSoFar += weight[k];
    const unsigned upTo = (drive * weightSoFar + total / 2) / total;
    const unsigned share = upTo - shareSoFar;
    shareSoFar = upTo;
    const bool last = k + 1 == n;
    const unsigned output = last ? ceiling : early;
    plan.stage[k] = {output + share, output, isp && last};
  }
  return plan;
}

// --- Controls of the staged maximizer, taken like the plug-ins' controls ---

// Drive code of a drive in dB (0..30): nearest tenth, halves away from zero,
// clamped to 0..300. NaN gives 0, +Inf 300.
inline unsigned driveCode(float dB) { return levelCode(-dB); }

// Number of stages of a control value: nearest whole number, clamped to
// 1..kMaxStages; NaN gives kDefaultStages.
inline int stageCount(float v) {
  if (!(v == v)) return kDefaultStages;
  if (v < 1.0f) return 1;
  if (v > static_cast<float>(kMaxStages)) return kMaxStages;
  return static_cast<int>(std::lround(v));
}

// The control value that the intake turns into `code` (0..300) again.
inline float levelValue(unsigned code) { return static_cast<float>(code) / -10.0f; }

}  // namespace zentiq
