/*
 * Puts the limiter in front of the user's PipeWire output as a sink of its own, takes it away
 * again, and reports on it. Enabling turns the options into a ChainPlan, renders that once as
 * filter-chain arguments, and embeds the same text in two files: a drop-in the daemon loads when
 * it starts, and a configuration for a separate `pipewire -c` process that serves the running
 * session. Commands share no state in memory; they learn it again from the marked files, the pid
 * file and the graph that pw-dump prints. Marks are checked before a file is replaced or removed,
 * and enabling checks its options, files, graph and plug-in before it stops or starts anything.
 */
#include "live.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string_view>
#include <thread>

#include "host.h"
#include "host/ports.h"
#include "lv2/bundle.h"
#include "lv2/presets.h"
#include "safefile.h"

// POSIX leaves this declaration to the program. It is handed to the spawned tools so that they see
// the same PATH and XDG_RUNTIME_DIR.
extern char** environ;

namespace zq {

// ---- the chain

std::string spaString(const std::string& s) {
  std::string o = "\"";
  for (const char c : s) {
    // Where char is signed, the bytes of UTF-8 text above 0x7f are negative and would pass the u <
    // 0x20 test; as unsigned they are copied through unchanged.
    const auto u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      o += '\\';
      o += c;
    } else if (u < 0x20) {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\u%04x", u);
      o += hex;
    } else {
      o += c;
    }
  }
  return o + "\"";
}

namespace {

// Six channels select the surround table and any other number the stereo one, so callers must have
// settled on 2 or 6 first, as liveEnable does. The table's length comes back through count.
const zentiq::PortInfo* layoutPorts(int channels, unsigned long& count) {
  if (channels == 6) {
    count = zentiq::kSurroundPortCount;
    return zentiq::kSurroundPorts;
  }
  count = zentiq::kStereoPortCount;
  return zentiq::kStereoPorts;
}

// The number of names here must equal the channel count that chainArguments writes as
// audio.channels beside them.
const char* positions(int channels) { return channels == 6 ? "FL FR FC LFE RL RR" : "FL FR"; }

// Nine significant digits keep a decimal setting short: -0.1 prints as -0.1, not with the tail of
// its binary value.
std::string number(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.9g", v);
  return buf;
}

}  // namespace

// Walks the plug-in's own port table, so the names written to the configuration are the ones the
// plug-in declares. Matching by prefix gives one threshold and one ceiling to however many ports
// begin with those words; control inputs that match nothing are left out of the list.
std::vector<ChainControl> chainControls(Edition edition, int channels, double threshold, double ceiling, bool isp) {
  unsigned long count = 0;
  const zentiq::PortInfo* ports = layoutPorts(channels, count);
  std::vector<ChainControl> controls;
  for (unsigned long i = 0; i < count; ++i) {
    const zentiq::PortInfo& p = ports[i];
    // Audio ports and control outputs cannot be set from a configuration.
    if (p.kind != zentiq::kControlIn) continue;
    const std::string_view symbol = p.symbol;
    double v;
    if (symbol.starts_with("threshold"))
      v = threshold;
    else if (symbol.starts_with("output"))
      v = ceiling;
    else if (symbol == "isp")
      v = isp ? 1.0 : 0.0;
    else
      continue;
    // The filter-chain addresses an LV2 control by its symbol and a LADSPA control by its port
    // name.
    controls.push_back({edition == Edition::lv2 ? p.symbol : p.name, v});
  }
  return controls;
}

// Other functions search this text literally, so its spelling and spacing are part of a contract:
// parseGraph looks for the node.name line of the sink and for controls that begin with "limiter:",
// and liveStatus looks for "type = lv2", plugin and label. Change them together.
std::string chainArguments(const ChainPlan& plan) {
  std::string node;
  // A URI alone identifies an LV2 plug-in. A LADSPA library may hold several plug-ins, so that
  // form needs the label as well as the path.
  if (plan.edition == Edition::lv2)
    node = "type = lv2 name = limiter plugin = " + spaString(plan.plugin);
  else
    node = "type = ladspa name = limiter plugin = " + spaString(plan.plugin) + " label = " + spaString(plan.label);
  std::string control;
  // SPA's JSON accepts "=" between key and value and blanks between pairs, so two controls come
  // out as "a" = -3 "b" = -1. Port names are quoted because they may contain spaces.
  for (const ChainControl& c : plan.controls)
    control.append(" ").append(spaString(c.port)).append(" = ").append(number(c.value));
  const std::string pos = positions(plan.channels);
  // The capture side is the sink that applications play into, and the playback side is the stream
  // that carries the result to plan.target. The passive stream does not keep that output awake
  // while nothing plays.
  return "{\n"
         "      node.description = \"Zentiq limiter\"\n"
         "      media.name = \"Zentiq limiter\"\n"
         "      filter.graph = {\n"
         "        nodes = [\n"
         "          { " +
         node + "\n            control = {" + control +
         " } }\n"
         "        ]\n"
         "      }\n"
         "      audio.channels = " +
         std::to_string(plan.channels) +
         "\n"
         "      audio.position = [ " +
         pos +
         " ]\n"
         "      capture.props = {\n"
         "        node.name = \"" +
         kLiveSink +
         "\"\n"
         "        media.class = Audio/Sink\n"
         "      }\n"
         "      playback.props = {\n"
         "        node.name = \"" +
         kLiveStream +
         "\"\n"
         "        node.passive = true\n"
         "        target.object = " +
         spaString(plan.target) +
         "\n"
         "      }\n"
         "    }";
}

// ---- marked files

namespace {

// The first line of the file, or nullopt if there is no file; throws for
// something that is not a regular file.
std::optional<std::string> firstLine(const std::string& path) {
  // lstat judges a symbolic link as the link itself, so a link at one of these paths is refused
  // below instead of followed to someone else's file.
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) {
    // A missing file, or a missing folder above it, is the normal state before the first enable.
    // Other errors are not taken for absence, since callers would then go on to write.
    if (errno == ENOENT) return std::nullopt;
    throw LiveError(path + ": " + std::strerror(errno));
  }
  if (!S_ISREG(st.st_mode)) throw LiveError(path + " is not a regular file that zentiq wrote; it is left alone");
  std::ifstream in(path);
  if (!in) throw LiveError(path + ": cannot be read");
  // An empty file yields an empty string rather than nullopt, so it still has to pass checkMarked.
  std::string line;
  std::getline(in, line);
  return line;
}

// The whole first line must equal the mark. Edits further down do not matter, so a file the user
// has adjusted still counts as ours and can be replaced or removed.
void checkMarked(const std::string& path, const std::string& line) {
  if (line != kLiveMark)
    throw LiveError(path + " was not written by zentiq; it is left alone (move it away or merge it by hand)");
}

}  // namespace

// Replaces a file only if it carries the mark; a missing file is simply created. The bytes must
// themselves begin with the mark line, or the next write, removal or read of the pid file will
// refuse the file.
void writeMarkedFile(const std::string& path, const std::string& bytes) {
  if (const auto line = firstLine(path)) checkMarked(path, *line);
  try {
    writeFileSafely(path, bytes, true);
  } catch (const std::exception& e) {
    // Rethrown as LiveError, with the path in front, so that callers have one type of failure to
    // handle.
    throw LiveError(path + ": " + e.what());
  }
}

// False means there was nothing to remove, which liveDisable uses to list just the files that were
// there.
bool removeMarkedFile(const std::string& path) {
  const auto line = firstLine(path);
  if (!line) return false;
  checkMarked(path, *line);
  // A file that vanished after the check has reached the wanted state, so ENOENT is no failure.
  if (unlink(path.c_str()) != 0 && errno != ENOENT) throw LiveError(path + ": " + std::strerror(errno));
  return true;
}

// ---- the graph

GraphState parseGraph(const std::string& pwDumpJson) {
  // Exceptions are turned off for the parse: malformed text gives a discarded value, which is not
  // an array, so broken output and output of the wrong shape end in the same LiveError.
  GraphState g;
  const nlohmann::json dump = nlohmann::json::parse(pwDumpJson, nullptr, false);
  if (!dump.is_array()) throw LiveError("pw-dump gave no list of objects");
  // A metadata value may be an object or a string holding the JSON text of one: {"name": "x"} and
  // "{\"name\": \"x\"}" both give x. Any other shape gives an empty name.
  auto nameOf = [](const nlohmann::json& value) -> std::string {
    if (value.is_object() && value.contains("name") && value["name"].is_string()) return value["name"];
    if (value.is_string()) {
      const nlohmann::json inner = nlohmann::json::parse(value.get<std::string>(), nullptr, false);
      if (inner.is_object() && inner.contains("name") && inner["name"].is_string()) return inner["name"];
    }
    return "";
  };
  for (const nlohmann::json& o : dump) {
    if (!o.is_object() || !o.contains("type") || !o["type"].is_string()) continue;
    const std::string type = o["type"];
    // Both branches yield a temporary, a copy of info or a null value, and binding it to the
    // reference keeps it alive for the rest of this iteration.
    const nlohmann::json& info = o.contains("info") ? o["info"] : nlohmann::json();
    const int id = o.contains("id") && o["id"].is_number_integer() ? o["id"].get<int>() : -1;
    if (type == "PipeWire:Interface:Metadata") {
      if (!o.contains("props") || o["props"].value("metadata.name", "") != "default") continue;
      if (!o.contains("metadata") || !o["metadata"].is_array()) continue;
      for (const nlohmann::json& m : o["metadata"]) {
        // Subject 0 holds the settings of the whole graph; other subjects belong to single
        // objects.
        if (!m.is_object() || m.value("subject", -1) != 0 || !m.contains("value")) continue;
        const std::string key = m.value("key", "");
        // The first key is the output in use now, the second the one that was asked for. They can
        // differ, for example while the chosen device is absent.
        if (key == "default.audio.sink") g.defaultSink = nameOf(m["value"]);
        if (key == "default.configured.audio.sink") g.configuredSink = nameOf(m["value"]);
      }
    } else if (type == "PipeWire:Interface:Module" && info.is_object()) {
      const std::string filename = info.value("filename", "");
      const auto slash = filename.rfind('/');
      // The first module with a folder in its file name is enough: pipewireHasLv2 uses that folder
      // to look for the libraries installed beside it.
      if (g.moduleDir.empty() && slash != std::string::npos) g.moduleDir = filename.substr(0, slash);
      // A daemon may run several filter-chains, so the module's name is not enough; the arguments
      // must also name our sink. An id found here means that the daemon itself hosts the sink, as
      // opposed to a separate process.
      const std::string args = info.contains("args") && info["args"].is_string() ? info["args"].get<std::string>() : "";
      if (info.value("name", "") == "libpipewire-module-filter-chain" &&
          args.find(std::string("node.name = \"") + kLiveSink + "\"") != std::string::npos)
        g.daemonModule = id;
    } else if (type == "PipeWire:Interface:Node" && info.is_object() && info.contains("props")) {
      const nlohmann::json& props = info["props"];
      const std::string name = props.value("node.name", "");
      if (name == kLiveSink) {
        g.sinkExists = true;
        g.sinkId = id;
        g.sinkClient =
            props.contains("client.id") && props["client.id"].is_number_integer() ? props["client.id"].get<int>() : -1;
        // The filter-chain reports its controls as "params": [ "node:port", value, ... ].
        if (info.contains("params") && info["params"].contains("Props") && info["params"]["Props"].is_array()) {
          for (const nlohmann::json& p : info["params"]["Props"]) {
            if (!p.is_object() || !p.contains("params") || !p["params"].is_array()) continue;
            const nlohmann::json& list = p["params"];
            // Keys and values alternate, hence the step of two; the i + 1 bound drops a last key
            // that has no value.
            for (std::size_t i = 0; i + 1 < list.size(); i += 2) {
              // Toggles come as booleans.
              if (!list[i].is_string() || !(list[i + 1].is_number() || list[i + 1].is_boolean())) continue;
              // The plug-in's are "limiter:PORT"; the rest are the stream's own.
              const std::string key = list[i];
              if (!key.starts_with("limiter:")) continue;
              const nlohmann::json& v = list[i + 1];
              // Eight is the length of "limiter:", so what is stored is the bare port, comparable
              // with the names chainControls writes.
              g.controls.push_back({key.substr(8), v.is_boolean() ? (v.get<bool>() ? 1.0 : 0.0) : v.get<double>()});
            }
          }
        }
      } else if (name == kLiveStream) {
        // target.object is preferred and the older node.target is the fallback; with neither the
        // target stays empty. liveEnable and liveDisable rely on it to find the real output behind
        // the limiter.
        g.streamTarget = props.value("target.object", props.value("node.target", ""));
      }
    }
  }
  return g;
}

// ---- PipeWire's tools

namespace {

using Clock = std::chrono::steady_clock;
// The limit covers a tool's whole run. The message at the end of runTool spells out the same 10 s.
constexpr auto kToolTimeout = std::chrono::seconds(10);
// The pause between two tries in waitFor.
constexpr auto kPoll = std::chrono::milliseconds(100);

// A tool ended by a signal also keeps -1, so a caller that tests for a status other than 0 treats
// it as a failure.
struct ToolRun {
  int status = -1;  // exit status, -1 if it did not exit by itself
  std::string out, err;
};

// Runs a program found on PATH with the arguments, reads what it prints, and
// kills it if it takes more than the timeout.
ToolRun runTool(const std::vector<std::string>& args) {
  // The pointers refer to the strings in args, which must stay unchanged until the spawn. The cast
  // is there because posix_spawnp takes non-const pointers, and the list must end in a null
  // pointer.
  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  int outPipe[2], errPipe[2];
  // Close-on-exec keeps the pipe's own descriptors out of the child. The copies that adddup2 makes
  // as 1 and 2 do not carry the flag, so they stay open in the tool.
  if (pipe2(outPipe, O_CLOEXEC) != 0) throw LiveError(std::string("pipe: ") + std::strerror(errno));
  if (pipe2(errPipe, O_CLOEXEC) != 0) {
    close(outPipe[0]);
    close(outPipe[1]);
    throw LiveError(std::string("pipe: ") + std::strerror(errno));
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // With /dev/null as its input, a tool cannot wait for the terminal or consume what is typed
  // there.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, errPipe[1], 2);
  pid_t pid = -1;
  // posix_spawnp returns the error number instead of setting errno, so the messages below use rc.
  const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent must give up its write ends: while one is open, the reads never reach the end of
  // the stream and the loop would run into the timeout.
  close(outPipe[1]);
  close(errPipe[1]);
  if (rc != 0) {
    close(outPipe[0]);
    close(errPipe[0]);
    if (rc == ENOENT) throw LiveError(args[0] + " is not installed (it comes with PipeWire's tools, pipewire-bin)");
    throw LiveError("cannot start " + args[0] + ": " + std::strerror(rc));
  }
  ToolRun r;
  const auto deadline = Clock::now() + kToolTimeout;
  // Both pipes are watched at once, because a tool that fills one while we wait on the other would
  // block. A finished pipe gets descriptor -1, which poll skips.
  pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
  int open = 2;
  bool killed = false;
  while (open > 0) {
    // Computed again on each round, so a tool that keeps printing a little at a time cannot extend
    // its limit.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) {
      kill(pid, SIGKILL);
      killed = true;
      break;
    }
    if (poll(fds, 2, static_cast<int>(left)) < 0 && errno != EINTR) break;
    for (pollfd& f : fds) {
      // A closed pipe may report POLLHUP without POLLIN. It still has to be read, since the read
      // that returns 0 is what closes it and counts it off.
      if (f.fd < 0 || !(f.revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buf[65536];
      const ssize_t n = read(f.fd, buf, sizeof buf);
      if (n > 0) {
        (&f == &fds[0] ? r.out : r.err).append(buf, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        close(f.fd);
        f.fd = -1;
        --open;
      }
    }
  }
  for (pollfd& f : fds)
    if (f.fd >= 0) close(f.fd);
  int status = 0;
  // Reaps the child, a killed one too, so that it does not stay behind as a zombie; a wait broken
  // by a signal is repeated.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!killed && WIFEXITED(status)) r.status = WEXITSTATUS(status);
  if (killed) r.err += args[0] + " did not finish within 10 s";
  return r;
}

std::string firstLineOf(const std::string& s) {
  // Without a newline, find gives npos and substr takes the whole text.
  std::string line = s.substr(0, s.find('\n'));
  return line.empty() ? "no message" : line;
}

// The graph of the running daemon; throws if PipeWire is not running.
GraphState readGraph() {
  // Colour codes would make the output invalid JSON, hence the option.
  const ToolRun r = runTool({"pw-dump", "--no-colors"});
  if (r.status != 0) throw LiveError("PipeWire is not running for this user (pw-dump: " + firstLineOf(r.err) + ")");
  return parseGraph(r.out);
}

// A name is stored as JSON, for example { "name": "x" }, together with its type. An empty name
// deletes the setting, which leaves the choice of output to the session manager; liveDisable gets
// there when the limiter's stream had no known target.
void setConfiguredSink(const std::string& name) {
  std::vector<std::string> args = {"pw-metadata", "-n", "default", "0", "default.configured.audio.sink"};
  if (name.empty()) {
    // Position 3 lies after "-n default" and before the subject, giving: pw-metadata -n default -d
    // 0 default.configured.audio.sink.
    args.insert(args.begin() + 3, "-d");
  } else {
    args.push_back("{ \"name\": " + spaString(name) + " }");
    args.push_back("Spa:String:JSON");
  }
  const ToolRun r = runTool(args);
  if (r.status != 0) throw LiveError("pw-metadata could not set the default output: " + firstLineOf(r.err));
}

// ---- where things are

std::string envPath(const char* name) {
  // A relative path counts as unset, as the XDG base directory rules ask, so callers get an
  // absolute path or an empty string.
  const char* v = std::getenv(name);
  return v && v[0] == '/' ? v : "";
}

std::string configHome() {
  std::string dir = envPath("XDG_CONFIG_HOME");
  if (dir.empty()) {
    const std::string home = envPath("HOME");
    if (home.empty()) throw LiveError("neither XDG_CONFIG_HOME nor HOME is set to a folder");
    dir = home + "/.config";
  }
  return dir;
}

std::string runtimeDir() {
  std::string dir = envPath("XDG_RUNTIME_DIR");
  if (dir.empty()) throw LiveError("XDG_RUNTIME_DIR is not set: PipeWire is not running for this session");
  return dir;
}

// The drop-in lives in the user's configuration and outlasts the session. The other three belong
// to the running host process and lie in the runtime folder, which is tied to the login.
struct Paths {
  std::string dropIn, hostConf, hostPid, hostLog;
};

Paths livePaths() {
  Paths p;
  p.dropIn = configHome() + "/pipewire/pipewire.conf.d/zentiq-limiter.conf";
  const std::string run = runtimeDir();
  p.hostConf = run + "/zentiq-limiter.conf";
  p.hostPid = run + "/zentiq-limiter.pid";
  p.hostLog = run + "/zentiq-limiter.log";
  return p;
}

void makeDirs(const std::string& dir) {
  // Creates each parent in turn: "/a/b" gives "/a", then, once find returns npos, the full path,
  // and the loop ends. A folder that exists is accepted.
  for (std::size_t pos = 1; pos != std::string::npos;) {
    pos = dir.find('/', pos + 1);
    const std::string part = dir.substr(0, pos);
    if (mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) throw LiveError(part + ": " + std::strerror(errno));
  }
}

bool isFile(const std::string& path) {
  // stat follows links, unlike firstLine, because installed libraries and bundles may well be
  // links.
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool fileContains(const std::string& path, const std::string& needle) {
  // Reads the file as raw bytes, so it also finds text inside a shared library. An unreadable file
  // counts as not containing it.
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream s;
  s << in.rdbuf();
  return s.str().find(needle) != std::string::npos;
}

// Whether the daemon's filter-chain can load LV2 plug-ins: in 0.3 the module
// links lilv itself, later versions have it in a module or a filter-graph
// plug-in of its own.
bool pipewireHasLv2(const std::string& moduleDir) {
  if (moduleDir.empty()) return false;
  if (isFile(moduleDir + "/libpipewire-module-filter-chain-lv2.so")) return true;
  // Drops the last folder: /usr/lib/pipewire-0.3 becomes /usr/lib, where the spa-0.2 folder lies
  // beside it.
  const std::string lib = moduleDir.substr(0, moduleDir.rfind('/'));
  if (isFile(lib + "/spa-0.2/filter-graph/libspa-filter-graph-plugin-lv2.so")) return true;
  // A shared library stores the names of the libraries it links as plain text, so the link to lilv
  // shows without loading the module.
  return fileContains(moduleDir + "/libpipewire-module-filter-chain.so", "liblilv-0.so");
}

// The folders lilv searches without LV2_PATH.
std::string defaultLv2Path() {
  const std::string home = envPath("HOME");
  return (home.empty() ? "" : home + "/.lv2:") + "/usr/local/lib/lv2:/usr/lib/lv2";
}

std::vector<std::string> lv2Folders(bool withEnvironment = true) {
  std::string path = defaultLv2Path();
  // LV2_PATH replaces the default list rather than adding to it. Passing false gives the list as a
  // process without that variable sees it.
  if (const char* v = std::getenv("LV2_PATH"); withEnvironment && v && *v) path = v;
  std::vector<std::string> folders;
  std::stringstream s(path);
  // Empty entries are dropped, so "a::b" gives two folders.
  for (std::string f; std::getline(s, f, ':');)
    if (!f.empty()) folders.push_back(f);
  return folders;
}

// The bundle in the folders lilv searches (LV2_PATH, else its default list),
// or "".
std::string findLv2Bundle(bool withEnvironment = true) {
  for (const std::string& f : lv2Folders(withEnvironment))
    if (isFile(f + "/zentiq.lv2/manifest.ttl")) return f + "/zentiq.lv2";
  return "";
}

// The plug-in the chain runs, and what it says about the choice.
ChainPlan choosePlugin(const LiveOptions& o, const GraphState& g, std::string& note) {
  // With the automatic edition, LV2 wins when PipeWire can load it and a bundle is found;
  // otherwise control falls through to LADSPA. An explicit LV2 request throws instead of falling
  // back, and an explicit LADSPA request skips the first part.
  ChainPlan plan;
  plan.channels = o.channels;
  const bool lv2Support = pipewireHasLv2(g.moduleDir);
  if (o.edition != Edition::ladspa) {
    const std::string bundle = findLv2Bundle();
    if (o.edition == Edition::lv2 && !lv2Support)
      throw LiveError("this PipeWire's filter-chain cannot load LV2 plug-ins; use --edition ladspa");
    if (o.edition == Edition::lv2 && bundle.empty())
      throw LiveError(
          "the LV2 plug-in zentiq.lv2 was not found on the LV2 search path (LV2_PATH, or ~/.lv2, "
          "/usr/local/lib/lv2, /usr/lib/lv2)");
    if (lv2Support && !bundle.empty()) {
      plan.edition = Edition::lv2;
      plan.plugin = std::string(ZENTIQ_LV2_URI) + (o.channels == 6 ? "5dot1" : "stereo");
      note = "LV2 plug-in " + plan.plugin + " from " + bundle;
      // The daemon started at login seldom has the LV2_PATH of a shell.
      if (findLv2Bundle(false).empty())
        note +=
            "\n                 (found through LV2_PATH: the daemon loads it at its next start only with the "
            "same LV2_PATH, or use --edition ladspa)";
      return plan;
    }
  }
  std::unique_ptr<Library> lib;
  try {
    // Loading the library here shows that it can be opened and has a plug-in for this layout
    // before anything is written, and it supplies the label.
    lib = Library::load(o.ladspaPath);
  } catch (const std::exception& e) {
    throw LiveError(std::string("the plug-in was not found: ") + e.what());
  }
  plan.edition = Edition::ladspa;
  // The daemon resolves the path from its own folder: make it absolute.
  char* real = realpath(lib->path().c_str(), nullptr);
  // If the path cannot be resolved, the one the library was loaded from is used as it is.
  plan.plugin = real ? real : lib->path();
  std::free(real);
  const LADSPA_Descriptor* d = lib->descriptor(o.channels == 6 ? Layout::surround : Layout::stereo);
  if (!d) throw LiveError(lib->path() + " has no " + std::to_string(o.channels) + "-channel plug-in");
  // The descriptor belongs to lib, which is destroyed on return, so the plan takes its own copy of
  // the label.
  plan.label = d->Label;
  note = "LADSPA plug-in " + plan.label + " from " + plan.plugin;
  // Reached with LV2 support only if the bundle was missing, so that one flag is enough to tell
  // which reason applies.
  if (o.edition == Edition::automatic)
    note += lv2Support ? " (no LV2 bundle on the LV2 search path)" : " (this PipeWire loads no LV2 plug-ins)";
  return plan;
}

// ---- the host process

std::optional<pid_t> readPid(const std::string& path) {
  // The pid file holds the mark and then the number. A missing file or a second line that is not a
  // plain number gives nullopt ("1234" is accepted, "12x" is not); a file without the mark throws.
  const auto line = firstLine(path);
  if (!line) return std::nullopt;
  checkMarked(path, *line);
  std::ifstream in(path);
  std::string mark, pid;
  std::getline(in, mark);
  std::getline(in, pid);
  char* end = nullptr;
  const long v = std::strtol(pid.c_str(), &end, 10);
  // Values up to 1 are refused because kill would take 0 and negative numbers as process groups,
  // and 1 is the init process.
  if (pid.empty() || *end || v <= 1) return std::nullopt;
  return static_cast<pid_t>(v);
}

// Whether pid runs `pipewire -c <conf>`: the process enable started.
bool isHost(pid_t pid, const std::string& conf) {
  // A pid can be reused after the host has gone, so the number alone proves nothing; the command
  // line must be exactly the three arguments startHost passes. A process that has exited but is
  // not yet reaped shows an empty command line and is no match.
  std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
  if (!in) return false;
  std::ostringstream s;
  s << in.rdbuf();
  std::vector<std::string> args;
  std::stringstream ss(s.str());
  // The kernel ends each argument with a zero byte, so splitting there gives no extra empty
  // argument at the end.
  for (std::string a; std::getline(ss, a, '\0');) args.push_back(a);
  return args.size() == 3 && args[1] == "-c" && args[2] == conf &&
         (args[0] == "pipewire" || args[0].ends_with("/pipewire"));
}

bool waitFor(const std::function<bool()>& done, std::chrono::seconds limit) {
  // The condition is tried at least once, and the time it takes counts towards the limit. What it
  // throws passes through, as when readGraph finds PipeWire gone.
  const auto deadline = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(kPoll);
  }
  return true;
}

// Stops the host process if the pid file names it; true if one was stopped.
bool stopHost(const Paths& p) {
  // Leaves the pid file in place for the caller to remove or overwrite. The result says that a
  // host was found and signalled; liveEnable and liveDisable then watch the graph for the sink to
  // go.
  const auto pid = readPid(p.hostPid);
  if (!pid || !isHost(*pid, p.hostConf)) return false;
  kill(*pid, SIGTERM);
  // Our own child if this run started it; reap it, else wait for it to go.
  const auto gone = [&] {
    int status;
    // For a process that is not our child, waitpid fails at once and the command line decides. A
    // child must be reaped here.
    if (waitpid(*pid, &status, WNOHANG) == *pid) return true;
    return !isHost(*pid, p.hostConf);
  };
  // SIGTERM gets five seconds for an orderly exit, then SIGKILL gets up to five more.
  if (!waitFor(gone, std::chrono::seconds(5))) {
    kill(*pid, SIGKILL);
    waitFor(gone, std::chrono::seconds(5));
  }
  return true;
}

pid_t startHost(const Paths& p) {
  // Truncating means that logProblems sees messages of this run alone. O_NOFOLLOW refuses a
  // symbolic link at that path.
  const int log = open(p.hostLog.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (log < 0) throw LiveError(p.hostLog + ": " + std::strerror(errno));
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, log, 1);
  posix_spawn_file_actions_adddup2(&actions, log, 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Its own session: the sink stays when the terminal that enabled it closes.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  // Local strings provide the writable char pointers that argv needs. isHost compares against this
  // exact argument list, so an added option must be added there too.
  std::string prog = "pipewire", flag = "-c", conf = p.hostConf;
  char* argv[] = {prog.data(), flag.data(), conf.data(), nullptr};
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, "pipewire", &actions, &attr, argv, environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  // The child has its own copies as 1 and 2, so the log stays open for it.
  close(log);
  if (rc == ENOENT) throw LiveError("pipewire (the program) is not installed");
  if (rc != 0) throw LiveError(std::string("cannot start pipewire: ") + std::strerror(rc));
  return pid;
}

std::string readText(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// What a PipeWire log says went wrong: its error and warning lines, without
// the one about real-time priority that every unprivileged client prints.
std::string logProblems(const std::string& path) {
  // Each kept line starts with a newline and an indent, so the result can follow a colon in a
  // message; an empty result means that nothing was found.
  std::stringstream s(readText(path));
  std::string o;
  for (std::string line; std::getline(s, line);)
    if ((line.find("[E]") != std::string::npos || line.find("[W]") != std::string::npos) &&
        line.find("acquire_rt") == std::string::npos && line.find("mod.rt") == std::string::npos)
      o += "\n  " + line;
  return o;
}

// The value of `key = "..."` in a file this tool wrote, or "".
std::string configValue(const std::string& text, const std::string& key) {
  const auto at = text.find(key + " = \"");
  if (at == std::string::npos) return "";
  // The 4 skips the space, the equals sign, the space and the quote: for plugin = "abc" the value
  // begins 6 + 4 = 10 characters after the match.
  const auto begin = at + key.size() + 4;
  const auto end = text.find('"', begin);
  return end == std::string::npos ? "" : text.substr(begin, end - begin);
}

}  // namespace

// ---- the commands

void liveEnable(const LiveOptions& o, std::ostream& out) {
  // Usage errors come first, while nothing has been read or changed.
  if (o.channels != 2 && o.channels != 6) throw LiveUsageError("--channels takes 2 or 6");
  double threshold = 0, ceiling = 0;
  bool isp = true;
  std::string settingName;
  // Either value on its own is enough: --threshold -6 alone gives a threshold of -6 dB and a
  // ceiling of -1 dB, with isp left on.
  if (o.threshold || o.ceiling) {
    if (!o.preset.empty()) throw LiveUsageError("give either --preset or --threshold and --ceiling, not both");
    threshold = o.threshold.value_or(0.0);
    ceiling = o.ceiling.value_or(-1.0);
    // Written as a negated range test so that NaN, which fails each comparison, is rejected too.
    for (const double v : {threshold, ceiling})
      if (!(v >= -30.0 && v <= 0.0)) throw LiveUsageError("--threshold and --ceiling lie between -30 and 0 dB");
    settingName = "threshold " + number(threshold) + " dB, ceiling " + number(ceiling) + " dB";
  } else {
    const std::string name = o.preset.empty() ? "safety" : o.preset;
    const zentiq::lv2::Setting* found = nullptr;
    for (const zentiq::lv2::Setting& s : zentiq::lv2::kSettings)
      if (name == s.id) found = &s;
    if (!found) {
      std::string names;
      for (const zentiq::lv2::Setting& s : zentiq::lv2::kSettings)
        names += std::string(names.empty() ? "" : ", ") + s.id;
      throw LiveUsageError("unknown preset '" + name + "'; the presets are " + names);
    }
    threshold = found->threshold;
    ceiling = found->ceiling;
    isp = found->isp;
    settingName = std::string("preset ") + found->id + " (" + found->label + ")";
  }

  const Paths p = livePaths();
  // Refuse before anything changes: files not ours, no daemon, no output.
  for (const std::string& f : {p.dropIn, p.hostConf, p.hostPid})
    if (const auto line = firstLine(f)) checkMarked(f, *line);
  GraphState g = readGraph();
  std::string target = g.defaultSink;
  // When the limiter is already the default output, the real one is what its stream plays into.
  // Taking the sink itself would make the limiter feed its own input.
  if (target == kLiveSink) target = g.streamTarget;
  if (target.empty() || target == kLiveSink)
    throw LiveError("PipeWire has no default output to put the limiter in front of");

  std::string pluginNote;
  ChainPlan plan = choosePlugin(o, g, pluginNote);
  plan.controls = chainControls(plan.edition, o.channels, threshold, ceiling, isp);
  plan.target = target;
  const std::string args = chainArguments(plan);
  // The mark has to be the very first line, since firstLine and checkMarked look nowhere else.
  const std::string dropIn = std::string(kLiveMark) +
                             "\n# The \"Zentiq limiter\" sink, loaded by the PipeWire daemon when it starts.\n"
                             "# nofail: should the plug-in be gone, PipeWire still starts, without it.\n"
                             "context.modules = [\n"
                             "  { name = libpipewire-module-filter-chain\n"
                             "    flags = [ nofail ]\n"
                             "    args = " +
                             args + "\n  }\n]\n";
  // A process started with -c reads this file in place of the standard configuration, so the
  // libraries and modules it needs are listed here. Real-time priority is optional. The
  // filter-chain has no nofail, unlike in the drop-in: if it cannot load, the process ends, and
  // the wait below notices.
  const std::string hostConf = std::string(kLiveMark) +
                               "\n# The \"Zentiq limiter\" sink for the running session, hosted by `pipewire -c` "
                               "with this file.\n"
                               "context.properties = { log.level = 2 }\n"
                               "context.spa-libs = {\n"
                               "  audio.convert.* = audioconvert/libspa-audioconvert\n"
                               "  support.* = support/libspa-support\n"
                               "}\n"
                               "context.modules = [\n"
                               "  { name = libpipewire-module-rt args = { } flags = [ ifexists nofail ] }\n"
                               "  { name = libpipewire-module-protocol-native }\n"
                               "  { name = libpipewire-module-client-node }\n"
                               "  { name = libpipewire-module-adapter }\n"
                               "  { name = libpipewire-module-filter-chain\n"
                               "    args = " +
                               args + "\n  }\n]\n";

  // A limiter already there gives way to the new one; a sink of that name
  // that this tool did not start is left alone.
  const auto running = readPid(p.hostPid);
  // A sink can be hosted by the daemon's module, by the process in our pid file, or by something
  // else; the last case is refused before anything is stopped.
  if (g.sinkExists && g.daemonModule < 0 && !(running && isHost(*running, p.hostConf)))
    throw LiveError(std::string("a sink named ") + kLiveSink +
                    " is running that zentiq did not start; it is left alone");
  const bool replaced = stopHost(p);
  // The result of pw-cli is not looked at, because the wait below judges by whether the sink has
  // left the graph.
  if (g.daemonModule >= 0) runTool({"pw-cli", "destroy", std::to_string(g.daemonModule)});
  if (replaced || g.daemonModule >= 0) {
    // The old sink must be gone before the new host starts: the later wait looks for a sink by
    // name and would take the old one for the new.
    const bool gone = waitFor([] { return !readGraph().sinkExists; }, std::chrono::seconds(10));
    if (!gone) throw LiveError("the limiter that was running did not go away");
  }

  makeDirs(p.dropIn.substr(0, p.dropIn.rfind('/')));
  writeMarkedFile(p.dropIn, dropIn);
  // The host reads this file as it starts, so it has to be complete before startHost.
  writeMarkedFile(p.hostConf, hostConf);
  const pid_t pid = startHost(p);
  // Written straight after the start, since stopHost, also in the failure path below, finds the
  // process through this file alone.
  writeMarkedFile(p.hostPid, std::string(kLiveMark) + "\n" + std::to_string(pid) + "\n");

  bool exited = false;
  const bool up = waitFor(
      [&] {
        int status;
        // Returns 0 while the host runs. If it has already exited, the wait ends at once instead
        // of lasting the full ten seconds.
        if (waitpid(pid, &status, WNOHANG) == pid) {
          exited = true;
          return true;
        }
        return readGraph().sinkExists;
      },
      std::chrono::seconds(10));
  if (!up || exited) {
    // Must come before the files are removed, because stopHost reads the pid file. A host that has
    // exited was already reaped by the wait.
    if (!exited) stopHost(p);
    const std::string problems = logProblems(p.hostLog);
    removeMarkedFile(p.dropIn);
    removeMarkedFile(p.hostConf);
    removeMarkedFile(p.hostPid);
    throw LiveError(std::string("the limiter did not start") + (problems.empty() ? "" : ":" + problems) +
                    "\n(nothing is left enabled; the log is " + p.hostLog + ")");
  }
  // Done last, so that the default output does not name a sink that failed to start.
  if (o.makeDefault) setConfiguredSink(kLiveSink);

  out << "Zentiq limiter: enabled, " << o.channels << " channels, " << settingName << "\n"
      << "  plays into:    " << target << "\n"
      << "  plug-in:       " << pluginNote << "\n"
      << "  default:       "
      << (o.makeDefault ? "it is now the default output"
                        : "not the default output (choose \"Zentiq limiter\" as output, or run with --default)")
      << "\n"
      << "  written:       " << p.dropIn << " (the daemon loads it when it starts)\n"
      << "                 " << p.hostConf << " (run now by process " << pid << ")\n";
}

void liveDisable(std::ostream& out) {
  const Paths p = livePaths();
  for (const std::string& f : {p.dropIn, p.hostConf, p.hostPid})
    if (const auto line = firstLine(f)) checkMarked(f, *line);
  // Left empty if the graph cannot be read: the files can still be removed then, and the steps
  // that need the graph are skipped.
  std::optional<GraphState> g;
  try {
    g = readGraph();
  } catch (const LiveError&) {
  }
  // The default moves back before the sink goes away. An empty stream target clears the setting
  // instead.
  if (g && (g->configuredSink == kLiveSink || g->defaultSink == kLiveSink)) setConfiguredSink(g->streamTarget);
  const bool stopped = stopHost(p);
  if (g && g->daemonModule >= 0) runTool({"pw-cli", "destroy", std::to_string(g->daemonModule)});
  bool gone = true;
  // A sink that neither stopHost nor the destroy above affected is still there after ten seconds;
  // that is reported only once the files are removed.
  if (g && g->sinkExists) gone = waitFor([] { return !readGraph().sinkExists; }, std::chrono::seconds(10));
  std::vector<std::string> removed;
  for (const std::string& f : {p.dropIn, p.hostConf, p.hostPid})
    if (removeMarkedFile(f)) removed.push_back(f);
  // The log has no mark to check, so it is deleted by its path, and a failure to delete it is
  // ignored.
  if (isFile(p.hostLog)) unlink(p.hostLog.c_str());

  if (!g) out << "PipeWire is not running; nothing to stop\n";
  if (g && g->sinkExists && !gone)
    throw LiveError("the \"Zentiq limiter\" sink is still there (it is not one this tool started)");
  // With no sink and no files removed there was nothing to disable, which is not an error.
  if (!g || !g->sinkExists) {
    if (removed.empty()) {
      out << "Zentiq limiter: not enabled; nothing to do\n";
      return;
    }
  }
  out << "Zentiq limiter: disabled";
  // g is the state from before the changes, so this still tells whether the limiter had been the
  // default.
  if (g && (g->configuredSink == kLiveSink || g->defaultSink == kLiveSink) && !g->streamTarget.empty())
    out << "; the default output is " << g->streamTarget << " again";
  out << "\n";
  if (stopped) out << "  stopped the process that hosted it\n";
  for (const std::string& f : removed) out << "  removed " << f << "\n";
}

bool liveStatus(std::ostream& out) {
  const Paths p = livePaths();
  const GraphState g = readGraph();
  const auto pid = readPid(p.hostPid);
  // The pid file may outlive its process, so the process is checked as well.
  const bool hosted = pid && isHost(*pid, p.hostConf);
  if (!g.sinkExists) {
    out << "Zentiq limiter: not running\n";
  } else {
    out << "Zentiq limiter: running as node " << g.sinkId << " (\"" << kLiveSink << "\")"
        << (g.defaultSink == kLiveSink ? ", the default output" : ", not the default output") << "\n";
    out << "  plays into:    " << (g.streamTarget.empty() ? "(no target)" : g.streamTarget) << "\n";
    out << "  controls:     ";
    for (const ChainControl& c : g.controls) out << " " << c.port << " " << number(c.value);
    out << "\n";
    // The daemon's module is tested first; the process in the pid file is named only if the daemon
    // does not host the sink.
    out << "  hosted by:     "
        << (g.daemonModule >= 0 ? "the PipeWire daemon (from " + p.dropIn + ")"
            : hosted            ? "process " + std::to_string(*pid) + " (pipewire -c " + p.hostConf + ")"
                                : std::string("a process zentiq did not start"))
        << "\n";
  }
  // The drop-in is reported whether or not the sink runs, since it also decides what the daemon
  // loads at its next start.
  const std::string conf = isFile(p.dropIn) ? readText(p.dropIn) : "";
  if (!conf.empty()) {
    // Relies on the exact text chainArguments writes for the node.
    const bool lv2 = conf.find("type = lv2") != std::string::npos;
    out << "  plug-in:       " << (lv2 ? "LV2 " : "LADSPA ") << configValue(conf, "plugin")
        << (lv2 ? "" : " label " + configValue(conf, "label")) << "\n"
        << "  configuration: " << p.dropIn << "\n";
  } else {
    out << "  configuration: none written by zentiq\n";
  }
  return g.sinkExists;
}

}  // namespace zq
