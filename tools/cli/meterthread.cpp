/*
 * Measures blocks of samples on a worker thread, fed through a ring of eight buffers. add copies a
 * block in on the caller's thread; loop takes the oldest and feeds its meter with the mutex
 * released. The counters and flags are shared under m_, with work_ waking the worker and room_ the
 * caller. An exception from a meter is kept in failure_ until wait or drop clears it.
 */
#include "meterthread.h"

#include <algorithm>
#include <stdexcept>
#include <system_error>

namespace zq {

MeterThread::MeterThread(std::size_t blockSamples) : blocks_(kBlocks) {
  for (Block& b : blocks_) b.samples.resize(blockSamples);
  thread_ = std::thread([this] { loop(); });
}

std::unique_ptr<MeterThread> MeterThread::tryMake(std::size_t blockSamples) {
  try {
    return std::make_unique<MeterThread>(blockSamples);
  } catch (const std::system_error&) {
    return nullptr;
  }
}

MeterThread::~MeterThread() {
  {
    std::lock_guard<std::mutex> l(m_);
    stop_ = true;
  }
  work_.notify_one();
  thread_.join();
}

void MeterThread::add(Meter& meter, Part part, const float* interleaved, std::size_t frames) {
  const std::size_t n = frames * static_cast<std::size_t>(meter.channels());
  std::unique_lock<std::mutex> l(m_);
  // With next_ at 6 and three blocks queued, the free slot is (6 + 3) % 8 = 1.
  room_.wait(l, [this] { return queued_ < kBlocks; });
  if (failure_) std::rethrow_exception(failure_);
  // Only this thread adds blocks, so the free one stays free unlocked; the
  // meter thread takes it once it is counted.
  Block& b = blocks_[(next_ + queued_) % kBlocks];
  l.unlock();
  if (n > b.samples.size()) throw std::logic_error("a block larger than the meter thread's buffers");
  std::copy(interleaved, interleaved + n, b.samples.begin());
  b.meter = &meter;
  b.part = part;
  b.frames = frames;
  l.lock();
  // Counting the block is what hands it over, so it must come after the copy and the fields.
  ++queued_;
  l.unlock();
  work_.notify_one();
}

void MeterThread::wait() {
  std::unique_lock<std::mutex> l(m_);
  room_.wait(l, [this] { return queued_ == 0; });
  // Exchanged for null, so that the thread can serve another pass after the rethrow.
  if (std::exception_ptr e = std::exchange(failure_, nullptr)) std::rethrow_exception(e);
}

void MeterThread::drop() {
  std::unique_lock<std::mutex> l(m_);
  dropping_ = true;
  room_.wait(l, [this] { return queued_ == 0; });
  dropping_ = false;
  failure_ = nullptr;
}

void MeterThread::loop() {
  std::unique_lock<std::mutex> l(m_);
  for (;;) {
    work_.wait(l, [this] { return stop_ || queued_ > 0; });
    if (stop_) return;
    // After a failure, or when the pass is dropped, the blocks are let go
    // unmeasured.
    if (!failure_ && !dropping_) {
      // The block stays counted while it is measured, which keeps add from reusing its buffer and
      // wait from returning early.
      Block& b = blocks_[next_];
      l.unlock();
      std::exception_ptr e;
      try {
        switch (b.part) {
          case Part::all:
            b.meter->add(b.samples.data(), b.frames);
            break;
          case Part::loudness:
            b.meter->addLoudness(b.samples.data(), b.frames);
            break;
          case Part::peaks:
            b.meter->addPeaks(b.samples.data(), b.frames);
            break;
        }
      } catch (...) {
        e = std::current_exception();
      }
      l.lock();
      if (e && !dropping_) failure_ = e;
    }
    next_ = (next_ + 1) % kBlocks;
    --queued_;
    room_.notify_one();
  }
}

}  // namespace zq
