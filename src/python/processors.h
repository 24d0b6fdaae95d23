// The plug-ins as the Python module drives them, knowing nothing of Python:
// Limiter, one instance of the mono, stereo or 5.1 plug-in of the library
// linked in, through its descriptor and callbacks; Maximizer, the staged
// chain of such instances (host/chain.h). Both take blocks of samples in
// either memory layout through Processor, which holds the checks, the
// instance's lock and the gathering of interleaved channels.
#pragma once

#include <ladspa.h>

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "host/chain.h"

namespace zentiq::python {

// The rates and levels the module accepts; the plug-in would clamp others.
constexpr long kLowestRate = 2000;
constexpr long kHighestRate = 384000;
constexpr double kLowestDb = -30.0;
constexpr double kHighestDriveDb = 30.0;

// The 5.1 link modes by name, as the tool names them (0..3).
const char* linkName(int mode);
int linkMode(const std::string& name);  // throws std::invalid_argument
// Throws std::invalid_argument for a level outside -30..0 dB (or NaN).
void checkLevel(const char* what, double dB);

// How an array holds its channels: (frames, channels) or (channels, frames).
enum class Layout { interleaved, planar };

class Processor {
 public:
  // Frames per run for interleaved arrays.
  static constexpr std::size_t kChunk = 4096;

  virtual ~Processor() = default;
  Processor(const Processor&) = delete;
  Processor& operator=(const Processor&) = delete;

  // Where process found a sample that is not a finite number.
  struct BadSample {
    std::size_t frame, channel;
  };

  // Runs frames of every channel from in to out (which may be in) with the
  // controls as they are now. A non-finite input sample stops it before
  // anything runs, the instance untouched. Holds the instance's lock: calls
  // on one instance from several threads take turns.
  std::optional<BadSample> process(const float* in, float* out, std::size_t frames, Layout layout);
  // Activates again: silence in the delay lines, the gain at rest; the
  // controls stay.
  void reset();

  int channels() const { return channels_; }
  long sampleRate() const { return rate_; }
  // Frames between a sample going in and coming out, at the settings the
  // next process call runs with.
  int latency() const;

  double ceiling() const;
  bool isp() const;
  int link() const;
  void setCeiling(double dB);
  void setIsp(bool on);
  void setLink(int mode);  // throws for a mode other than 1 below 6 channels

 protected:
  // Throws std::invalid_argument for a channel count other than 1, 2 or 6
  // and a rate outside kLowestRate..kHighestRate.
  Processor(int channels, long sampleRate);

  // Under the lock: one block, channel c from in[c] to out[c].
  virtual void run(const float* const* in, float* const* out, std::size_t frames) = 0;
  virtual void activate() = 0;
  // Under the lock: the controls changed.
  virtual void controlsChanged() {}
  // Under the lock: the delay at the settings the next run takes.
  virtual int delay() const = 0;

  mutable std::mutex mutex_;
  // The controls as set (before rounding to float).
  double ceilingDb_ = 0;
  bool isp_ = false;
  int link_ = 1;
  // Frames of look-ahead of one instance at this rate.
  int lookahead_ = 0;

 private:
  int channels_;
  long rate_;
  std::vector<float> scratch_;  // kChunk frames of each channel, in and out
};

class Limiter : public Processor {
 public:
  // The instance is activated; every control at 0 dB and off.
  Limiter(int channels, long sampleRate);
  ~Limiter() override;

  double threshold() const;
  void setThreshold(double dB);

 private:
  void run(const float* const* in, float* const* out, std::size_t frames) override;
  void activate() override;
  void controlsChanged() override;
  int delay() const override;

  const LADSPA_Descriptor* d_ = nullptr;
  LADSPA_Handle h_ = nullptr;
  const unsigned long (*audio_)[2] = nullptr;  // input and output port of each channel
  double thresholdDb_ = 0;
  // The control ports' values.
  float threshold_ = 0, ceiling_ = 0, ispPort_ = 0, linkPort_ = 1;
};

class Maximizer : public Processor {
 public:
  // The chain is activated, at a drive of 0 dB, a ceiling of 0 dB, the
  // inter-sample switch off and kDefaultStages stages.
  Maximizer(int channels, long sampleRate);

  double drive() const;
  int stages() const;
  void setDrive(double dB);  // 0..30 dB
  void setStages(int n);     // 1..kMaxStages
  // The controls of each stage in use, as the stage rule sets them.
  struct Stage {
    double thresholdDb, outputDb;
    bool isp;
  };
  std::vector<Stage> stageControls() const;

 private:
  void run(const float* const* in, float* const* out, std::size_t frames) override;
  void activate() override;
  void controlsChanged() override;
  int delay() const override;

  std::unique_ptr<StagedChain> chain_;
  double driveDb_ = 0;
  int stages_ = kDefaultStages;
};

}  // namespace zentiq::python
