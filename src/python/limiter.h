// One plug-in instance as the Python module drives it: the mono, stereo or
// 5.1 plug-in of the library linked in, through its descriptor and
// callbacks, with its control ports held here. Knows nothing of Python.
#pragma once

#include <ladspa.h>

#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace zentiq::python {

// The rates and levels the module accepts; the plug-in would clamp others.
constexpr long kLowestRate = 2000;
constexpr long kHighestRate = 384000;
constexpr double kLowestDb = -30.0;

// The 5.1 link modes by name, as the tool names them (0..3).
const char* linkName(int mode);
int linkMode(const std::string& name);  // throws std::invalid_argument
// Throws std::invalid_argument for a level outside -30..0 dB (or NaN).
void checkLevel(const char* what, double dB);

// How an array holds its channels: (frames, channels) or (channels, frames).
enum class Layout { interleaved, planar };

class Limiter {
 public:
  // Frames per run call for interleaved arrays.
  static constexpr std::size_t kChunk = 4096;

  // Throws std::invalid_argument for a channel count other than 1, 2 or 6
  // and a rate outside kLowestRate..kHighestRate; the instance is activated.
  Limiter(int channels, long sampleRate);
  ~Limiter();
  Limiter(const Limiter&) = delete;
  Limiter& operator=(const Limiter&) = delete;

  // Where process found a sample that is not a finite number.
  struct BadSample {
    std::size_t frame, channel;
  };

  // Runs frames of every channel from in to out (which may be in) with the
  // controls as they are now. A non-finite input sample stops it before
  // anything runs, the instance untouched. Holds the instance's lock: calls
  // on one instance from several threads take turns.
  std::optional<BadSample> process(const float* in, float* out, std::size_t frames, Layout layout);
  // Activates the instance again: silence in the delay line, the gain at
  // rest; the controls stay.
  void reset();

  int channels() const { return channels_; }
  long sampleRate() const { return rate_; }
  // Frames between a sample going in and coming out, at the detection
  // setting the next process call runs with.
  int latency() const;

  double threshold() const;
  double ceiling() const;
  bool isp() const;
  int link() const;
  void setThreshold(double dB);
  void setCeiling(double dB);
  void setIsp(bool on);
  void setLink(int mode);  // throws for a mode other than 1 below 6 channels

 private:
  const LADSPA_Descriptor* d_ = nullptr;
  LADSPA_Handle h_ = nullptr;
  const unsigned long (*audio_)[2] = nullptr;  // input and output port of each channel
  int channels_;
  long rate_;
  int lookahead_ = 0;
  // The control ports' values.
  float threshold_ = 0, ceiling_ = 0, isp_ = 0, link_ = 1;
  double thresholdDb_ = 0, ceilingDb_ = 0;  // as set, before rounding to float
  std::vector<float> scratch_;              // kChunk frames of each channel, in and out
  mutable std::mutex mutex_;
};

}  // namespace zentiq::python
