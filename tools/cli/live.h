// `zentiq live`: a "Zentiq limiter" sink on the desktop's PipeWire, in front
// of the output that is the default when it is enabled.
//
// enable writes two files, each starting with a mark line that says zentiq
// wrote it; a file at either path without the mark is never replaced or
// removed:
//   <config>/pipewire/pipewire.conf.d/zentiq-limiter.conf
//       loads the filter-chain into the PipeWire daemon whenever it starts
//       (<config> is $XDG_CONFIG_HOME, or ~/.config);
//   $XDG_RUNTIME_DIR/zentiq-limiter.conf
//       the same filter-chain as a client of the running daemon, run by a
//       `pipewire -c` process that enable starts (its id in
//       $XDG_RUNTIME_DIR/zentiq-limiter.pid), so that the sink exists at once,
//       with no restart of the daemon and no logout.
// disable stops that process (or removes the filter-chain module from the
// daemon if the daemon itself loaded it), gives the default output back if
// the limiter had it, and removes the files.
//
// PipeWire's tools (pw-dump, pw-metadata, pw-cli, pipewire) are started with
// argument vectors, never through a shell; nothing the user types reaches
// their command lines.
#pragma once

#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

namespace zq {

// A refusal or failure of a live command, with the message for the user.
struct LiveError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Options that do not go together or out of range: a usage error.
struct LiveUsageError : LiveError {
  using LiveError::LiveError;
};

enum class Edition { automatic, lv2, ladspa };

struct LiveOptions {
  std::string preset;               // a setting of the LV2 bundle ("safety" unless levels are given)
  std::optional<double> threshold;  // dB; with ceiling, instead of a preset
  std::optional<double> ceiling;    // dB
  int channels = 2;                 // 2 or 6
  bool makeDefault = false;         // make the limiter the default output
  Edition edition = Edition::automatic;
  std::string ladspaPath;  // zentiq.so to use; empty: the tool's own search
};

// The node names of the sink and of its stream into the output.
inline constexpr const char* kLiveSink = "zentiq_limiter";
inline constexpr const char* kLiveStream = "zentiq_limiter.output";
// The first line of every file enable writes.
inline constexpr const char* kLiveMark = "# Written by `zentiq live enable`; `zentiq live disable` removes it.";

// The commands; they print what they did to out and throw LiveError.
void liveEnable(const LiveOptions& options, std::ostream& out);
void liveDisable(std::ostream& out);
// Returns whether the sink exists.
bool liveStatus(std::ostream& out);

// ---- the building blocks, for the tests

// One control of the plug-in as the filter-chain sets it: by port symbol
// (LV2) or by port name (LADSPA).
struct ChainControl {
  std::string port;
  double value;
};

// What the filter-chain runs.
struct ChainPlan {
  Edition edition = Edition::ladspa;  // lv2 or ladspa
  std::string plugin;                 // the LV2 URI, or the path of zentiq.so
  std::string label;                  // the LADSPA label
  int channels = 2;
  std::vector<ChainControl> controls;
  std::string target;  // node name of the output it plays into
};

// The controls for a threshold, a ceiling and inter-sample detection, for
// every threshold and output port of the layout (the link mode is left at
// its default).
std::vector<ChainControl> chainControls(Edition edition, int channels, double threshold, double ceiling, bool isp);
// The filter-chain module's arguments, in PipeWire's configuration syntax.
std::string chainArguments(const ChainPlan& plan);
// A string in PipeWire's configuration (SPA JSON) syntax, quoted.
std::string spaString(const std::string& s);

// Writes bytes to path unless a file without the mark is there; throws
// LiveError naming the file.
void writeMarkedFile(const std::string& path, const std::string& bytes);
// Removes path if it carries the mark; true if removed, false if there was
// nothing; throws LiveError for a file without the mark.
bool removeMarkedFile(const std::string& path);

// What a pw-dump of the graph says about the limiter.
struct GraphState {
  std::string defaultSink;  // node name of the default output, "" if none
  std::string configuredSink;
  bool sinkExists = false;
  int sinkId = -1;
  int sinkClient = -1;
  std::string streamTarget;            // the output the limiter plays into
  std::vector<ChainControl> controls;  // the plug-in's controls as the node reports them
  int daemonModule = -1;               // id of a filter-chain module of the daemon that makes the sink
  std::string moduleDir;               // folder of the daemon's modules
};
GraphState parseGraph(const std::string& pwDumpJson);

}  // namespace zq
