// The batch scaffold: every file run once, results in file order, the bar's
// counts.

#include <gtest/gtest.h>

#include <atomic>
#include <vector>

#include "batch.h"

namespace {

// Checks the parallel loop by itself, then the batch run that collects one result per item, then
// the bar's text, which is read from line() without running a batch.
TEST(Batch, EveryItemRunsOnceOnAnyNumberOfThreads) {
  for (int jobs : {1, 3, 64}) {
    std::vector<std::atomic<int>> seen(200);
    zq::runParallel(seen.size(), jobs, [&](std::size_t i) { ++seen[i]; });
    for (std::size_t i = 0; i < seen.size(); ++i) ASSERT_EQ(seen[i].load(), 1) << jobs << " jobs, item " << i;
  }
  // With no items the callback must not run at all.
  zq::runParallel(0, 4, [](std::size_t) { FAIL() << "no items"; });
}

TEST(Batch, ResultsComeInFileOrderWithTheirPasses) {
  zq::BatchOptions o;
  // Four threads may finish out of order, so the names below prove that results are stored by
  // index.
  o.jobs = 4;
  double wall = -1;
  const auto results = zq::runBatch(
      9, o,
      [](std::size_t i, zq::Progress& p) {
        zq::JobResult r;
        r.input = "f" + std::to_string(i);
        // One failure in the middle must not stop or shift the others.
        r.ok = i != 4;
        r.error = r.ok ? "" : "broken";
        p.passes += int(i);
        return r;
      },
      wall);
  ASSERT_EQ(results.size(), 9u);
  for (std::size_t i = 0; i < 9; ++i) EXPECT_EQ(results[i].input, "f" + std::to_string(i));
  EXPECT_FALSE(results[4].ok);
  EXPECT_GE(wall, 0.0);
}

TEST(Batch, BarCountsFramesFilesAndPasses) {
  zq::Progress p;
  zq::ProgressBar bar(p, false, 3);
  // 100 of 400 is 25%, or 8 of the 32 cells.
  p.total = 400;
  p.done = 100;
  p.passes = 5;
  bar.fileDone();
  EXPECT_EQ(bar.line(), "[########........................]  25%  1/3 files, 5 passes");
  p.done = 900;  // past an estimate that was too low: never more than full
  EXPECT_EQ(bar.line().substr(0, 39), "[################################] 100%");
}

}  // namespace
