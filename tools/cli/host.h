// The tool's LADSPA host: finds zentiq.so, loads it like any host does and
// drives one plug-in instance, or a few in series, over blocks of
// deinterleaved samples. Ports are looked up by their names, so the tool
// depends on the library's published interface only.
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
//
// stages: instances of the plug-in in series, 1 to kMaxStages, each an
// unmodified instance with controls of its own. With one, thresholdCode and
// ceilingCode are its controls. With more, the stage rule shares the drive,
// thresholdCode - planCeilingCode, out over them at the ceiling
// planCeilingCode (the one asked for), and ceilingCode is the last stage's
// output control: lowered below planCeilingCode it scales the whole output,
// as the output control of one instance does, and nothing else moves.
struct Settings {
  int thresholdCode = 0;
  int ceilingCode = 10;
  bool isp = true;
  int link = 1;
  int stages = 1;
  int planCeilingCode = 10;
};

constexpr int kMaxStages = 4;
// The stages of the loud choice (--stages auto).
constexpr int kDefaultStages = 3;

// One instance's threshold and output controls, as codes, and its
// inter-sample detection.
struct StageSettings {
  int thresholdCode = 0;
  int outputCode = 0;
  bool isp = true;
  bool operator==(const StageSettings& o) const {
    return thresholdCode == o.thresholdCode && outputCode == o.outputCode && isp == o.isp;
  }
};

// The controls of every instance in series, in order. A drive below 0 (the
// threshold above the ceiling, which one instance takes as an attenuation
// before it limits) runs the stages at drive 0 and lowers the first stage's
// output control by the difference, so that every count of stages gives
// quiet signal the same gain.
std::vector<StageSettings> stageSettings(const Settings& s);

// Level code of a value in dB, converted the way the plug-in converts its
// controls (clamped to -30..0, nearest tenth, halves away from zero).
int levelCode(float dB);

// Frames of delay between the plug-in's input and output: 1.25 ms of samples,
// rounded to nearest with halves down, plus 6 with inter-sample detection.
int latencyFrames(int rate, bool isp);
// The delay of the instances in series: the sum of theirs (each with its
// own inter-sample detection).
int latencyFrames(int rate, const Settings& s);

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

// The plug-in's instances in series: in(slot) feeds the first, each one's
// output the next one's input, out(slot) is the last one's output.
class Limiter {
 public:
  static constexpr std::size_t kBlock = 4096;

  Limiter(const Library& library, Layout layout, int rate);  // throws
  ~Limiter();
  Limiter(const Limiter&) = delete;
  Limiter& operator=(const Limiter&) = delete;

  // Sets every stage's controls (stageSettings), creates the instances not
  // made yet, activates them and runs the pre-roll of silence through the
  // chain. A stage's threshold and output go to every group of the 5.1
  // plug-in.
  void start(const Settings& settings);
  // Runs frames (at most kBlock) from in(slot) through the stages into
  // out(slot).
  void run(std::size_t frames);

  float* in(int slot) { return buffers_.front()[slot].data(); }
  const float* out(int slot) const { return buffers_[stages_][slot].data(); }
  int channels() const { return channels_; }

 private:
  struct Instance {
    LADSPA_Handle handle = nullptr;
    // Control values; the ports point at these.
    float threshold = 0, output = 0, isp = 0, link = 1;
  };
  // Creates instance k between buffer sets k and k + 1.
  void addInstance();
  // Connects the port of that name; throws if the plug-in has none.
  void connectPort(LADSPA_Handle h, const char* name, float* buffer);

  const LADSPA_Descriptor* d_;
  int channels_;
  Layout layout_;
  // One set of channel buffers more than instances made: the input, the
  // buffers between stages, the output after the last stage in use.
  std::vector<std::vector<std::vector<float>>> buffers_;
  // Instances of their own addresses: the ports point into them.
  std::vector<std::unique_ptr<Instance>> instances_;
  int stages_ = 1;  // in use since the last start
  int rate_;
};

}  // namespace zq
