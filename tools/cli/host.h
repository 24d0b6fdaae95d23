// The tool's LADSPA host: finds zentiq.so, loads it like any host does and
// drives one plug-in instance over blocks of deinterleaved samples. Ports are
// looked up by their names, so the tool depends on the library's published
// interface only.
#pragma once

#include <ladspa.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace zq {

// Channel slots in the order of the 5.1 plug-in's audio ports; mono uses slot
// 0, stereo slots 0 and 1.
enum Slot { kFrontLeft, kFrontRight, kCenter, kLfe, kBackLeft, kBackRight, kSlotCount };

enum class Layout { mono, stereo, surround };

Layout layoutForChannels(int channels);  // throws for counts other than 1, 2, 6
const char* layoutName(Layout layout);

// Control settings as the plug-in takes them: levels as codes in tenths of a
// decibel below full scale (0..300), link mode 0..3.
struct Settings {
  int thresholdCode = 0;
  int ceilingCode = 10;
  bool isp = true;
  int link = 1;
};

// Level code of a value in dB, converted the way the plug-in converts its
// controls (clamped to -30..0, nearest tenth, halves away from zero).
int levelCode(float dB);

// Frames of delay between the plug-in's input and output: 1.25 ms of samples,
// rounded to nearest with halves down, plus 6 with inter-sample detection.
int latencyFrames(int rate, bool isp);

// The pre-roll: seconds of digital silence run through a freshly activated
// instance before the first sample of a file, their output thrown away. An
// activated instance starts with its gain envelope at full scale and its
// level history empty, which would fade the first 15 ms of every file in;
// after this much silence its state is that of a limiter that has been
// idling for as long as one likes (within 0.005 dB of 20 s of silence, at
// any setting and rate), so a file starts as it would in a host that was
// already running. Any host reproduces the output by feeding the same
// silence first: it is part of the reported recipe.
constexpr int kPrerollSeconds = 3;
std::int64_t prerollFrames(int rate);

class Library {
 public:
  // Loads the first zentiq.so found: the explicit path if given, else beside
  // the running program, in <prefix>/lib/ladspa relative to it, on LADSPA_PATH,
  // in ~/.ladspa, /usr/local/lib/ladspa and /usr/lib/ladspa. Throws with the
  // list of places tried.
  static std::unique_ptr<Library> load(const std::string& explicitPath);
  ~Library();
  Library(const Library&) = delete;
  Library& operator=(const Library&) = delete;

  const LADSPA_Descriptor* descriptor(Layout layout) const;
  const std::string& path() const { return path_; }

 private:
  Library() = default;
  void* handle_ = nullptr;
  std::string path_;
  std::array<const LADSPA_Descriptor*, 3> descriptors_{};
};

class Limiter {
 public:
  static constexpr std::size_t kBlock = 4096;

  Limiter(const Library& library, Layout layout, int rate);  // throws
  ~Limiter();
  Limiter(const Limiter&) = delete;
  Limiter& operator=(const Limiter&) = delete;

  // Sets the controls, activates the instance and runs the pre-roll of
  // silence through it. The threshold and ceiling go to every group of the
  // 5.1 plug-in.
  void start(const Settings& settings);
  // Runs frames (at most kBlock) from in(slot) into out(slot).
  void run(std::size_t frames);

  float* in(int slot) { return in_[slot].data(); }
  const float* out(int slot) const { return out_[slot].data(); }
  int channels() const { return channels_; }

 private:
  // Connects the port of that name; throws if the plug-in has none.
  void connectPort(const char* name, float* buffer);

  const LADSPA_Descriptor* d_;
  LADSPA_Handle h_ = nullptr;
  int channels_;
  Layout layout_;
  std::vector<std::vector<float>> in_, out_;
  // Control values; the ports point at these.
  float threshold_ = 0, ceiling_ = 0, isp_ = 0, link_ = 1;
  int rate_;
};

}  // namespace zq
