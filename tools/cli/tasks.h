// The planned tasks of a process run through the job: one file and its plot,
// or every task of a run as one album.
#pragma once

#include <vector>

#include "host.h"
#include "job.h"
#include "planner.h"

namespace zq {

// Processes one planned task and writes its plot. A task the planner
// refused, or a plot that may not be written, fails without processing.
// Never throws; failures land in the result.
JobResult processTask(const Library& library, const Task& task, const JobOptions& options, Progress& progress);

// The tasks of a run as one album (see processAlbum), with their plots. A
// task the planner refused, or a plot that may not be written, stops the
// whole album before any work: every track then carries the refusal, and so
// does album.error.
std::vector<JobResult> processAlbumTasks(const Library& library, const std::vector<Task>& tasks,
                                         const JobOptions& options, AlbumMode mode, int jobs, Progress& progress,
                                         AlbumSummary& album);

}  // namespace zq
