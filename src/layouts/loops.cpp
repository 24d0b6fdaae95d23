// The table of sample-loop builds and the choice among them.
#include "layouts/loops.h"

namespace zentiq {

namespace {

const SampleLoops kBaseline = {"sse2", monoFramesBaseline, stereoFramesBaseline, surroundFramesBaseline};
#if defined(__x86_64__)
const SampleLoops kAvx = {"avx", monoFramesAvx, stereoFramesAvx, surroundFramesAvx};
// Order matters: chosenSampleLoops takes the last entry, so the preferred build stands last.
const SampleLoops* const kWithAvx[] = {&kBaseline, &kAvx};
#endif
const SampleLoops* const kBaselineOnly[] = {&kBaseline};

}  // namespace

SampleLoopSets availableSampleLoops() {
#if defined(__x86_64__)
  // Needed before the test below in case this runs ahead of static constructors.
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx")) return {kWithAvx, kWithAvx + 2};
#endif
  return {kBaselineOnly, kBaselineOnly + 1};
}

const SampleLoops* chosenSampleLoops() {
  const SampleLoopSets sets = availableSampleLoops();
  // Both ranges hold at least one entry, so this last one exists: kAvx of two, or kBaseline of
  // one.
  return sets.end[-1];
}

}  // namespace zentiq
