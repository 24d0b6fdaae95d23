/*
 * Runs planned tasks singly or as an album in three steps: refusalOf looks for a reason not to
 * start, processFile or processAlbum does the work, and writePlot adds the plot. Refusals are
 * settled first, so a plot that may not be replaced stops the work before it begins. Errors travel
 * as text in the results.
 */
#include "tasks.h"

#include <exception>
#include <string>
#include <utility>

#include "plot.h"
#include "safefile.h"

namespace zq {
namespace {

// Writes the plot of a processed file, if it has one.
void writePlot(JobResult& r, const std::string& plot, bool force) {
  if (!r.ok || plot.empty() || r.dryRun) return;
  try {
    writeFileSafely(plot, renderPlot(r, plot), force);
    r.notes.push_back("plot written to " + plot);
  } catch (const std::exception& e) {
    // A failed plot turns a successful result into a failed one; the processing before it is not
    // undone.
    r.ok = false;
    r.error = "plot " + plot + ": " + e.what();
  }
}

// Why the task must not run ("" when it may): the planner's refusal, or a
// plot that may not be replaced.
std::string refusalOf(const Task& t, bool force) {
  if (!t.error.empty()) return t.error;
  if (!t.plot.empty()) {
    try {
      checkReplaceable(t.plot, force);
    } catch (const std::exception& e) {
      return std::string("plot: ") + e.what();
    }
  }
  return "";
}

JobResult refused(const Task& t, const std::string& error) {
  JobResult r;
  r.input = t.input;
  r.output = t.output;
  r.error = error;
  return r;
}

}  // namespace

JobResult processTask(const Library& library, const Task& task, const JobOptions& options, Progress& progress) {
  const std::string refusal = refusalOf(task, options.force);
  if (!refusal.empty()) return refused(task, refusal);
  JobResult r = processFile(library, task.input, task.output, options, &progress);
  writePlot(r, task.plot, options.force);
  return r;
}

std::vector<JobResult> processAlbumTasks(const Library& library, const std::vector<Task>& tasks,
                                         const JobOptions& options, AlbumMode mode, int jobs, Progress& progress,
                                         AlbumSummary& album) {
  std::vector<std::pair<std::string, std::string>> tracks;
  std::string refusal;
  for (const Task& t : tasks) {
    tracks.emplace_back(t.input, t.output);
    // The first refusal stands for the whole album, prefixed with its input; later tasks are then
    // no longer checked.
    if (refusal.empty()) {
      const std::string why = refusalOf(t, options.force);
      if (!why.empty()) refusal = t.input + ": " + why;
    }
  }
  std::vector<JobResult> results;
  if (!refusal.empty()) {
    // With task a fine and task b refused by the planner as "x", a gets "album not processed: b:
    // x" and b keeps "x".
    album.error = refusal;
    for (const Task& t : tasks)
      results.push_back(refused(t, t.error.empty() ? "album not processed: " + refusal : t.error));
    return results;
  }
  results = processAlbum(library, tracks, options, mode, jobs, &progress, album);
  // Results and tasks are paired by index, so processAlbum must return one result per track, in
  // the order of `tracks`.
  for (std::size_t i = 0; i < tasks.size(); ++i) writePlot(results[i], tasks[i].plot, options.force);
  return results;
}

}  // namespace zq
