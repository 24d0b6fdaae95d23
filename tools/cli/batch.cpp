/*
 * Runs a batch of files on a small thread pool and shows their progress on stderr. The calling
 * thread works alongside the pool, and each worker draws the next index from a shared counter
 * until none are left. A separate thread redraws the bar from counters that the workers update,
 * and one mutex keeps its drawing and the messages apart. The bar is stopped only after the
 * workers have been joined, and the wall time is taken then.
 */
#include "batch.h"

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <system_error>

#include "printers.h"

namespace zq {

int defaultJobs() {
  // The library returns 0 when it cannot tell the core count; one job is used then.
  unsigned n = std::thread::hardware_concurrency();
  return n ? static_cast<int>(std::min(n, 64u)) : 1;
}

bool meterThreadFor(int jobs, std::size_t files) {
  if (jobs > 1 && files > 1) return false;
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) return CPU_COUNT(&set) > 1;
  return std::thread::hardware_concurrency() > 1;
}

void runParallel(std::size_t count, int jobs, const std::function<void(std::size_t)>& work) {
  std::atomic<std::size_t> next{0};
  auto worker = [&] {
    for (std::size_t i; (i = next++) < count;) work(i);
  };
  // The count is capped before the narrowing to int, and the outer max turns zero or negative jobs
  // into 1. With 8 jobs and 3 files n is 3: two threads are started and the caller is the third.
  const int n = std::max(1, std::min<int>(jobs, static_cast<int>(std::min<std::size_t>(count, 1024))));
  std::vector<std::thread> threads;
  try {
    for (int t = 1; t < n; ++t) threads.emplace_back(worker);
  } catch (const std::system_error&) {
    // No more threads to be had (a limit on processes or memory): the
    // ones started and this one share the files.
  }
  worker();
  for (auto& t : threads) t.join();
}

ProgressBar::ProgressBar(Progress& p, bool enabled, std::size_t files) : p_(p), files_(files) {
  if (!enabled) return;
  try {
    thread_ = std::thread([this] { loop(); });
  } catch (const std::system_error&) {
    // No thread to draw with: the run goes on without a bar.
  }
}

ProgressBar::~ProgressBar() { stop(); }

void ProgressBar::stop() {
  // A second call, as from the destructor after finish(), ends here because the thread is already
  // joined.
  if (!thread_.joinable()) return;
  {
    // Setting the flag under the mutex keeps the notification from falling between loop()'s test
    // of it and its wait.
    std::lock_guard<std::mutex> l(m_);
    stop_ = true;
  }
  cv_.notify_all();
  thread_.join();
  std::fputs("\r\033[K", stderr);
  std::fflush(stderr);
}

void ProgressBar::message(const std::string& s) {
  std::lock_guard<std::mutex> l(m_);
  if (thread_.joinable()) std::fputs("\r\033[K", stderr);
  std::fputs(s.c_str(), stderr);
  std::fflush(stderr);
}

std::string ProgressBar::line() const {
  // At least 1, so that a total still at zero does not divide by zero. With 50 of 200 done, frac
  // is 0.25 and 8 of the 32 cells are filled.
  const double total = double(std::max<std::int64_t>(1, p_.total.load()));
  const double frac = std::clamp(double(p_.done.load()) / total, 0.0, 1.0);
  constexpr int kWidth = 32;
  const int fill = static_cast<int>(frac * kWidth);
  char tail[96];
  const int passes = p_.passes.load();
  std::snprintf(tail, sizeof tail, " %3d%%  %zu/%zu files, %d pass%s", int(frac * 100), filesDone_.load(), files_,
                passes, passes == 1 ? "" : "es");
  std::string line = "[";
  return line.append(std::size_t(fill), '#').append(std::size_t(kWidth - fill), '.').append("]").append(tail);
}

// Drawn at once, however soon the run ends, then every 120 ms.
void ProgressBar::loop() {
  // Held while drawing and released only during the wait, which is when message() can print.
  std::unique_lock<std::mutex> l(m_);
  do {
    std::fprintf(stderr, "\r\033[K%s", line().c_str());
    std::fflush(stderr);
  } while (!cv_.wait_for(l, std::chrono::milliseconds(120), [this] { return stop_; }));
}

Batch::Batch(std::size_t files, const BatchOptions& options)
    : bar_(progress_, options.progressBar, files), t0_(std::chrono::steady_clock::now()) {}

void Batch::report(const JobResult& r) {
  if (!r.ok) bar_.message("zentiq: " + r.input + ": " + r.error + "\n");
  if (r.ok && r.truePeakGuard && !r.ceilingHeld)
    bar_.message("zentiq: warning: " + r.input + ": true peak " + num(toDb(r.after.truePeak), "%+.2f") +
                 " dBTP, above the ceiling of " + num(-r.requestedCeilingCode / 10.0) + " dB\n");
  bar_.fileDone();
}

double Batch::finish() {
  bar_.stop();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0_).count();
}

std::vector<JobResult> runBatch(std::size_t count, const BatchOptions& options,
                                const std::function<JobResult(std::size_t, Progress&)>& work, double& wall) {
  Batch batch(count, options);
  std::vector<JobResult> results(count);
  runParallel(count, options.jobs, [&](std::size_t i) {
    // Each index has its own preallocated slot, so the workers need no lock and the results stay
    // in file order.
    results[i] = work(i, batch.progress());
    batch.report(results[i]);
  });
  wall = batch.finish();
  return results;
}

}  // namespace zq
