// The scaffold every command runs its files in: a pool of threads taking
// the next file as they come free, a progress bar on the terminal, and the
// per-file messages (failures, warnings) on stderr without tearing the bar.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "job.h"

namespace zq {

// Threads to use by default: one per core, at most 64.
int defaultJobs();

// Whether each file's meters run on a thread of their own beside its passes
// (JobOptions::meterThread), for a run of `files` files on up to `jobs`
// threads: only where the files go one at a time and the process may use a
// second core (its CPU affinity, as taskset sets it); with files in parallel
// they fill the cores already.
bool meterThreadFor(int jobs, std::size_t files);

// Runs work(0) .. work(count - 1) on up to `jobs` threads (the calling
// thread among them); returns when all are done.
void runParallel(std::size_t count, int jobs, const std::function<void(std::size_t)>& work);

// The bar: the share of the frames of all passes done, the files done and
// the limiter passes run so far. Redrawn from its own thread, on stderr.
class ProgressBar {
 public:
  ProgressBar(Progress& p, bool enabled, std::size_t files);
  ~ProgressBar();
  ProgressBar(const ProgressBar&) = delete;
  ProgressBar& operator=(const ProgressBar&) = delete;
  void fileDone() { ++filesDone_; }
  void stop();
  // Prints a message on stderr without tearing the bar.
  void message(const std::string& s);
  // The bar's line as it is drawn now (without the terminal controls).
  std::string line() const;

 private:
  void loop();
  Progress& p_;
  std::size_t files_;
  std::atomic<std::size_t> filesDone_{0};
  std::thread thread_;
  std::mutex m_;
  std::condition_variable cv_;
  bool stop_ = false;
};

struct BatchOptions {
  int jobs = 1;
  bool progressBar = false;
};

// The scaffold around the files of a run: the progress bar, and on stderr
// which files failed and which did not hold their ceiling.
class Batch {
 public:
  Batch(std::size_t files, const BatchOptions& options);
  Progress& progress() { return progress_; }
  // Reports a file's result and counts it done (any thread).
  void report(const JobResult& r);
  // Stops the bar; the wall time since the start, in seconds.
  double finish();

 private:
  Progress progress_;
  ProgressBar bar_;
  std::chrono::steady_clock::time_point t0_;
};

// Runs work(i, progress) for each file i of count, in parallel, and returns
// the results in file order and the wall time taken. Says on stderr which
// files failed and which did not hold their ceiling.
std::vector<JobResult> runBatch(std::size_t count, const BatchOptions& options,
                                const std::function<JobResult(std::size_t, Progress&)>& work, double& wall);

}  // namespace zq
