// A second thread for the meters of one file: the blocks of a pass are
// handed to it and measured there, in the order they came, while the pass
// goes on reading, limiting and writing.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "measure.h"

namespace zq {

class MeterThread {
 public:
  // What of a meter a block feeds: everything it measures (Meter::add), its
  // loudness alone (Meter::addLoudness; the peaks then fed by the caller) or
  // its peaks alone (Meter::addPeaks).
  enum class Part { all, loudness, peaks };

  // blockSamples: the most samples (frames times channels) of one block.
  explicit MeterThread(std::size_t blockSamples);
  // A meter thread, or none where the system will not start another thread
  // (a limit on processes or memory): the meters then run on the pass's own
  // thread, to the same figures.
  static std::unique_ptr<MeterThread> tryMake(std::size_t blockSamples);
  ~MeterThread();  // drops what is not measured yet and ends the thread
  MeterThread(const MeterThread&) = delete;
  MeterThread& operator=(const MeterThread&) = delete;

  // Hands a copy of the block over, waiting while every buffer is taken. A
  // failure of the thread on an earlier block is rethrown here, and the
  // blocks after it are not measured.
  void add(Meter& meter, Part part, const float* interleaved, std::size_t frames);
  // Waits until every block handed over is measured, then rethrows the
  // thread's failure if there was one.
  void wait();
  // Drops the blocks not measured yet and waits for the one in hand: a pass
  // that fails on its own lets go of its meters so. Forgets any failure.
  void drop();

 private:
  struct Block {
    Meter* meter = nullptr;
    Part part = Part::all;
    std::size_t frames = 0;
    std::vector<float> samples;
  };
  static constexpr std::size_t kBlocks = 8;

  void loop();

  std::vector<Block> blocks_;  // a ring: `queued_` blocks from `next_`
  std::size_t next_ = 0, queued_ = 0;
  bool stop_ = false, dropping_ = false;
  std::exception_ptr failure_;
  std::mutex m_;
  std::condition_variable work_, room_;
  std::thread thread_;  // last: started once the rest is made
};

// The meters of one pass fed on this thread, or with a MeterThread there as
// far as they may be: a meter's loudness and its peaks are apart, so that a
// block is measured to the same figures by either thread, in two halves or
// whole. A pass that ends by an exception lets go of its blocks.
class PassMeters {
 public:
  explicit PassMeters(MeterThread* thread) : thread_(thread) {}
  ~PassMeters() {
    if (thread_ && !finished_) thread_->drop();
  }
  PassMeters(const PassMeters&) = delete;
  PassMeters& operator=(const PassMeters&) = delete;

  // A block for a meter (Meter::add): on the thread, or with peaksHere its
  // loudness there and its peaks on this one, to share out the work (the
  // meter is read only once the pass is done).
  void add(Meter& meter, const float* interleaved, std::size_t frames, bool peaksHere = false) {
    if (!thread_) {
      meter.add(interleaved, frames);
    } else if (peaksHere) {
      thread_->add(meter, MeterThread::Part::loudness, interleaved, frames);
      meter.addPeaks(interleaved, frames);
    } else {
      thread_->add(meter, MeterThread::Part::all, interleaved, frames);
    }
  }
  // The peaks alone (Meter::addPeaks), where add puts them.
  void addPeaks(Meter& meter, const float* interleaved, std::size_t frames, bool peaksHere = false) {
    if (thread_ && !peaksHere)
      thread_->add(meter, MeterThread::Part::peaks, interleaved, frames);
    else
      meter.addPeaks(interleaved, frames);
  }
  // The pass is done: every block measured (the thread's failure rethrown).
  void finish() {
    finished_ = true;
    if (thread_) thread_->wait();
  }

 private:
  MeterThread* thread_;
  bool finished_ = false;
};

}  // namespace zq
