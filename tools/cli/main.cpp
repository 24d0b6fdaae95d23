// zentiq: limit and measure sound files with the zentiq LADSPA plug-ins.
//
//   zentiq process IN... [-o OUT | -d DIR] [options]
//   zentiq analyze IN... [--json]
//   zentiq demo [DIR]
//
// The tool hosts zentiq.so through its LADSPA interface, as any host does;
// all limiting happens in the plug-in.

#include <getopt.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "audio.h"
#include "demo.h"
#include "host.h"
#include "job.h"
#include "measure.h"
#include "plot.h"

#ifndef ZENTIQ_VERSION
#define ZENTIQ_VERSION "unknown"
#endif

namespace zq {
namespace {

constexpr int kExitOk = 0, kExitFailure = 1, kExitUsage = 2;

struct UsageError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

const char* const kMainHelp =
    "Usage: zentiq COMMAND [OPTIONS] [FILES]\n"
    "\n"
    "Limit and measure sound files with the zentiq look-ahead peak limiter.\n"
    "\n"
    "Commands:\n"
    "  process IN...   limit files (to a loudness target with --target-lufs)\n"
    "  analyze IN...   measure loudness, loudness range, sample and true peak\n"
    "  demo [DIR]      make a test signal, limit it at a few settings, write\n"
    "                  the files, the table and the plots into DIR\n"
    "                  (default ./zentiq-demo)\n"
    "  help [COMMAND]  show help for a command\n"
    "\n"
    "  --version       show the version and the plug-in library in use\n"
    "\n"
    "Exit status: 0 success, 1 a file could not be processed, 2 usage error.\n"
    "Run 'zentiq COMMAND --help' for the options of a command.\n";

const char* const kProcessHelp =
    "Usage: zentiq process IN... [-o OUT | -d DIR] [OPTIONS]\n"
    "\n"
    "Limits each input through the zentiq plug-in for its channel count (mono,\n"
    "stereo or 5.1) and writes the result aligned with the input, sample for\n"
    "sample, in the input's format unless --format or --bits say otherwise.\n"
    "\n"
    "Output:\n"
    "  -o, --output FILE     output file (one input only; a folder acts as -d)\n"
    "  -d, --dir DIR         write outputs into DIR under the inputs' names\n"
    "                        (default: NAME-zentiq.EXT beside each input)\n"
    "      --force           replace existing outputs (never an input)\n"
    "      --format NAME     wav, wavex, w64, rf64, aiff, caf, au, flac, ogg,\n"
    "                        opus or mp3\n"
    "      --bits B          8, 16, 24, 32, float or double\n"
    "      --dither          TPDF dither for integer output (default for 16 bits\n"
    "      --no-dither       or fewer)\n"
    "      --plot FILE       draw waveforms and gain reduction (.png or .svg);\n"
    "                        with several inputs each gets FILE-NAME.png\n"
    "\n"
    "Limiter:\n"
    "      --threshold DB    threshold, -30 .. 0 dB (default 0); the output is\n"
    "                        raised by ceiling minus threshold\n"
    "      --ceiling DB      output ceiling, -30 .. 0 dB (default -1); with\n"
    "                        inter-sample detection a true-peak ceiling (dBTP)\n"
    "      --isp, --no-isp   inter-sample peak detection (default on)\n"
    "      --no-true-peak-guard\n"
    "                        run the plug-in at the ceiling as given, even if\n"
    "                        the output's true peak passes it (by default the\n"
    "                        plug-in's output control is lowered, in 0.1 dB\n"
    "                        steps and by 2 dB at most, until it holds)\n"
    "      --link MODE       5.1 group link: all, quad-center (default),\n"
    "                        center-to-quad, none\n"
    "      --target-lufs X   choose the threshold (to 0.1 dB) whose output is\n"
    "                        closest to X LUFS without going over\n"
    "\n"
    "Other:\n"
    "      --json            print the results as JSON\n"
    "  -j, --jobs N          files processed at once (default: number of cores)\n"
    "  -q, --quiet           no progress bar, no throughput line\n"
    "      --plugin PATH     the zentiq.so to load\n"
    "  -h, --help            show this help\n";

const char* const kAnalyzeHelp =
    "Usage: zentiq analyze IN... [OPTIONS]\n"
    "\n"
    "Measures each file (ITU-R BS.1770 through libebur128; the LFE channel of\n"
    "5.1 is left out of the loudness): integrated loudness (LUFS), loudness\n"
    "range (LU), sample peak (dBFS) and true peak (dBTP).\n"
    "\n"
    "      --json            print the results as JSON\n"
    "  -j, --jobs N          files measured at once (default: number of cores)\n"
    "  -q, --quiet           no progress bar\n"
    "  -h, --help            show this help\n";

const char* const kDemoHelp =
    "Usage: zentiq demo [DIR] [OPTIONS]\n"
    "\n"
    "Makes ten seconds of stereo test music at 48 kHz with drum peaks at\n"
    "+3 dBFS, limits it to a true-peak ceiling of -1 dBTP (inter-sample\n"
    "detection and the true-peak guard on) at thresholds of 0, -6 and -12 dB\n"
    "and to a target of -14 LUFS, prints the before/after table and writes\n"
    "into DIR (default ./zentiq-demo):\n"
    "  input.wav, limited-0dB.wav, limited-6dB.wav, limited-12dB.wav,\n"
    "  target-14LUFS.wav and a .png plot beside each output.\n"
    "Files of an earlier demo in DIR are replaced.\n"
    "\n"
    "  -q, --quiet           no progress bar\n"
    "      --plugin PATH     the zentiq.so to load\n"
    "  -h, --help            show this help\n";

// ---- formatting

std::string num(double v, const char* f = "%.1f") {
  if (std::isnan(v)) return "nan";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  char b[64];
  std::snprintf(b, sizeof b, f, v);
  return b;
}

std::string pad(const std::string& s, std::size_t w, bool right = true) {
  if (s.size() >= w) return s;
  return right ? std::string(w - s.size(), ' ') + s : s + std::string(w - s.size(), ' ');
}

std::string jsonString(const std::string& s) {
  std::string o = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"': o += "\\\""; break;
      case '\\': o += "\\\\"; break;
      case '\n': o += "\\n"; break;
      case '\t': o += "\\t"; break;
      default:
        if (c < 0x20) {
          char b[8];
          std::snprintf(b, sizeof b, "\\u%04x", c);
          o += b;
        } else {
          o += static_cast<char>(c);
        }
    }
  }
  return o + "\"";
}

std::string jsonNumber(double v, const char* f = "%.3f") {
  return std::isfinite(v) ? num(v, f) : "null";
}

const char* linkName(int link) {
  switch (link) {
    case 0: return "all";
    case 1: return "quad-center";
    case 2: return "center-to-quad";
    case 3: return "none";
  }
  return "?";
}

std::string channelsName(int ch) { return ch == 1 ? "mono" : ch == 2 ? "stereo" : ch == 6 ? "5.1" : std::to_string(ch) + " ch"; }

std::string measurementJson(const Measurement& m) {
  std::ostringstream o;
  o << "{\"lufs\": " << jsonNumber(m.lufs) << ", \"lra\": " << jsonNumber(m.lra)
    << ", \"sample_peak_dbfs\": " << jsonNumber(toDb(m.samplePeak))
    << ", \"true_peak_dbtp\": " << jsonNumber(toDb(m.truePeak)) << "}";
  return o.str();
}

// The control values the plug-in ran with, as another host would set them
// to give the same output.
std::string pluginJson(const JobResult& r) {
  std::ostringstream o;
  o << "{\"label\": " << jsonString(r.channels == 1 ? "zntq_mono" : r.channels == 2 ? "zntq_stereo" : "zntq_5dot1")
    << ", \"threshold_db\": " << num(-r.settings.thresholdCode / 10.0)
    << ", \"output_db\": " << num(-r.settings.ceilingCode / 10.0)
    << ", \"inter_sample_peaks\": " << (r.settings.isp ? 1 : 0);
  if (r.channels == 6) o << ", \"link_mode\": " << r.settings.link;
  o << ", \"preroll_silence_frames\": " << prerollFrames(r.rate) << "}";
  return o.str();
}

std::string resultJson(const JobResult& r, bool processed) {
  std::ostringstream o;
  o << "    {\"input\": " << jsonString(r.input);
  if (processed) o << ", \"output\": " << jsonString(r.output);
  o << ", \"ok\": " << (r.ok ? "true" : "false");
  if (!r.ok) o << ", \"error\": " << jsonString(r.error);
  if (r.channels) {
    o << ", \"channels\": " << r.channels << ", \"rate\": " << r.rate << ", \"frames\": " << r.frames
      << ", \"duration_s\": " << jsonNumber(r.rate ? double(r.frames) / r.rate : 0.0, "%.6f")
      << ", \"input_format\": " << jsonString(r.inputFormat);
  }
  if (r.ok) {
    if (processed) {
      o << ", \"output_format\": " << jsonString(r.outputFormat)
        << ", \"threshold_db\": " << num(-r.settings.thresholdCode / 10.0)
        << ", \"ceiling_db\": " << num(-r.requestedCeilingCode / 10.0)
        << ", \"isp\": " << (r.settings.isp ? "true" : "false");
      if (r.channels == 6) o << ", \"link\": " << jsonString(linkName(r.settings.link));
      o << ", \"true_peak_guard\": " << (r.truePeakGuard ? "true" : "false")
        << ", \"ceiling_held\": " << (r.truePeakGuard ? (r.ceilingHeld ? "true" : "false") : "null");
      o << ",\n     \"plugin\": " << pluginJson(r);
      if (r.targetLufs) {
        o << ", \"target_lufs\": " << num(*r.targetLufs, "%.2f")
          << ", \"target_reached\": " << (r.targetReached ? "true" : "false");
        o << ", \"next_tenth_lufs\": " << (r.nextLufs ? jsonNumber(*r.nextLufs) : "null");
      }
      o << ", \"passes\": " << r.passes;
      o << ",\n     \"before\": " << measurementJson(r.before);
      o << ",\n     \"after\": " << measurementJson(r.after);
      o << ",\n     \"max_gain_reduction_db\": " << jsonNumber(r.maxGainReduction)
        << ", \"limiting_percent\": " << jsonNumber(r.limitingPercent, "%.2f")
        << ", \"clamped_samples\": " << r.clamped;
    } else {
      o << ",\n     \"measurement\": " << measurementJson(r.before);
    }
    o << ", \"notes\": [";
    for (std::size_t i = 0; i < r.notes.size(); ++i) o << (i ? ", " : "") << jsonString(r.notes[i]);
    o << "]";
  }
  o << "}";
  return o.str();
}

std::string measurementRow(const std::string& label, const Measurement& m) {
  return "  " + pad(label, 8, false) + pad(num(m.lufs), 9) + pad(num(m.lra), 9) +
         pad(num(toDb(m.samplePeak), "%+.2f"), 12) + pad(num(toDb(m.truePeak), "%+.2f"), 17) + "\n";
}

std::string processTable(const JobResult& r) {
  std::ostringstream o;
  o << r.input << " -> " << r.output << "\n";
  o << "  " << channelsName(r.channels) << ", " << r.rate << " Hz, " << num(double(r.frames) / r.rate, "%.2f")
    << " s; " << r.outputFormat << "\n";
  o << "  ceiling " << num(-r.requestedCeilingCode / 10.0);
  if (r.truePeakGuard)
    o << (r.ceilingHeld ? " dBTP: held (true-peak guard)" : " dBTP: not held (true-peak guard at its limit)");
  else
    o << (r.settings.isp ? " dB: plug-in output (true-peak guard off)" : " dB: sample peak");
  o << "\n  plug-in settings: threshold " << num(-r.settings.thresholdCode / 10.0) << " dB, output "
    << num(-r.settings.ceilingCode / 10.0) << " dB, inter-sample peaks " << (r.settings.isp ? "on" : "off");
  if (r.channels == 6) o << ", link " << linkName(r.settings.link);
  o << ",\n    after " << kPrerollSeconds << " s (" << prerollFrames(r.rate)
    << " frames) of silence from activation, its output dropped with the " << latencyFrames(r.rate, r.settings.isp)
    << "-frame delay\n";
  if (r.targetLufs) {
    o << "  target " << num(*r.targetLufs) << " LUFS: threshold " << num(-r.settings.thresholdCode / 10.0)
      << " dB after " << r.passes << " passes";
    if (r.nextLufs)
      o << " (" << num(-(r.settings.thresholdCode + 1) / 10.0) << " dB would give " << num(*r.nextLufs, "%.3f")
        << " LUFS)";
    o << "\n";
  }
  o << "  " << pad("", 8) << pad("LUFS", 9) << pad("LRA LU", 9) << pad("peak dBFS", 12) << pad("true peak dBTP", 17)
    << "\n";
  o << measurementRow("before", r.before) << measurementRow("after", r.after);
  o << "  gain reduction: max " << num(r.maxGainReduction) << " dB, limiting " << num(r.limitingPercent)
    << "% of the time\n";
  for (const auto& n : r.notes) o << "  note: " << n << "\n";
  return o.str();
}

// ---- progress and parallel runs

class ProgressBar {
 public:
  ProgressBar(Progress& p, bool enabled, std::size_t files) : p_(p), files_(files) {
    if (enabled) thread_ = std::thread([this] { loop(); });
  }
  ~ProgressBar() { stop(); }
  void fileDone() { ++filesDone_; }
  void stop() {
    if (!thread_.joinable()) return;
    {
      std::lock_guard<std::mutex> l(m_);
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
    std::fputs("\r\033[K", stderr);
    std::fflush(stderr);
  }
  // Prints a message on stderr without tearing the bar.
  void message(const std::string& s) {
    std::lock_guard<std::mutex> l(m_);
    if (thread_.joinable()) std::fputs("\r\033[K", stderr);
    std::fputs(s.c_str(), stderr);
    std::fflush(stderr);
  }

 private:
  void loop() {
    std::unique_lock<std::mutex> l(m_);
    while (!cv_.wait_for(l, std::chrono::milliseconds(120), [this] { return stop_; })) {
      double total = double(std::max<std::int64_t>(1, p_.total.load()));
      double frac = std::clamp(double(p_.done.load()) / total, 0.0, 1.0);
      constexpr int kWidth = 32;
      int fill = static_cast<int>(frac * kWidth);
      std::string bar = "[" + std::string(fill, '#') + std::string(kWidth - fill, '.') + "]";
      std::fprintf(stderr, "\r\033[K%s %3d%%  %zu/%zu files", bar.c_str(), int(frac * 100), filesDone_.load(), files_);
      std::fflush(stderr);
    }
  }
  Progress& p_;
  std::size_t files_;
  std::atomic<std::size_t> filesDone_{0};
  std::thread thread_;
  std::mutex m_;
  std::condition_variable cv_;
  bool stop_ = false;
};

template <class Work>
void runParallel(std::size_t count, int jobs, Work work) {
  std::atomic<std::size_t> next{0};
  auto worker = [&] {
    for (std::size_t i; (i = next++) < count;) work(i);
  };
  const int n = std::max(1, std::min<int>(jobs, static_cast<int>(count)));
  std::vector<std::thread> threads;
  for (int t = 1; t < n; ++t) threads.emplace_back(worker);
  worker();
  for (auto& t : threads) t.join();
}

int defaultJobs() {
  unsigned n = std::thread::hardware_concurrency();
  return n ? static_cast<int>(std::min(n, 64u)) : 1;
}

// ---- option values

double parseNumber(const char* opt, const char* s) {
  char* end = nullptr;
  errno = 0;
  double v = std::strtod(s, &end);
  if (!*s || *end || errno || !std::isfinite(v))
    throw UsageError(std::string(opt) + " needs a number, not '" + s + "'");
  return v;
}

int parseLevel(const char* opt, const char* s) {
  double v = parseNumber(opt, s);
  if (v < -30.0 || v > 0.0) throw UsageError(std::string(opt) + " must lie between -30 and 0 dB, not " + s);
  return levelCode(static_cast<float>(v));
}

int parseLink(const char* s) {
  const std::string v(s);
  if (v == "all" || v == "0") return 0;
  if (v == "quad-center" || v == "1") return 1;
  if (v == "center-to-quad" || v == "2") return 2;
  if (v == "none" || v == "3") return 3;
  throw UsageError("--link takes all, quad-center, center-to-quad or none, not '" + v + "'");
}

int parseJobs(const char* s) {
  double v = parseNumber("--jobs", s);
  if (v < 1 || v != std::floor(v)) throw UsageError(std::string("--jobs needs a whole number of 1 or more, not ") + s);
  return static_cast<int>(std::min(v, 64.0));
}

bool isDirectory(const std::string& p) {
  struct stat st;
  return stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string joinPath(const std::string& dir, const std::string& name) {
  if (dir.empty() || dir == ".") return name;
  return dir.back() == '/' ? dir + name : dir + "/" + name;
}

// Comparable form of a path that may not exist yet: its folder resolved.
std::string canonicalTarget(const std::string& path) {
  char buf[PATH_MAX];
  std::string dir = dirName(path);
  if (realpath(dir.c_str(), buf)) return std::string(buf) + "/" + baseName(path);
  return path;
}

// ---- commands

bool failedAll(const std::vector<JobResult>& results) {
  for (const auto& r : results)
    if (r.ok) return false;
  return true;
}

// getopt's own messages would name the command as the program; this names
// the option instead.
[[noreturn]] void badOption(char** argv, int ch, const char* command) {
  const char* opt = argv[optind - 1];
  const std::string see = "; see 'zentiq " + std::string(command) + " --help'";
  if (ch == ':') throw UsageError(std::string("option '") + (opt ? opt : "?") + "' needs a value" + see);
  throw UsageError(std::string("unknown option '") + (opt ? opt : "?") + "'" + see);
}

struct Common {
  bool json = false, quiet = false;
  int jobs = defaultJobs();
  std::string plugin;
};

// The plug-in library, or null after saying why it could not be loaded.
std::unique_ptr<Library> loadLibrary(const std::string& plugin) {
  try {
    return Library::load(plugin);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "zentiq: %s\n", e.what());
    return nullptr;
  }
}

void printThroughput(const std::vector<JobResult>& results, double wall, bool json, std::ostream& os) {
  double audio = 0;
  std::int64_t frames = 0;
  int ok = 0, passes = 0;
  for (const auto& r : results) {
    if (!r.ok) continue;
    ++ok;
    audio += double(r.frames) / r.rate;
    frames += r.frames * r.channels;
    passes += r.passes;
  }
  if (json) {
    os << "  \"summary\": {\"files\": " << results.size() << ", \"failed\": " << (results.size() - ok)
       << ", \"audio_seconds\": " << jsonNumber(audio) << ", \"wall_seconds\": " << jsonNumber(wall)
       << ", \"realtime_factor\": " << jsonNumber(wall > 0 ? audio / wall : 0.0, "%.1f") << "}\n";
    return;
  }
  os << ok << " of " << results.size() << " files, " << num(audio, "%.1f") << " s of audio";
  if (passes > ok) os << " (" << passes << " limiter passes)";
  os << " in " << num(wall, "%.2f") << " s: " << num(wall > 0 ? audio / wall : 0.0, "%.0f") << "x real time, "
     << num(wall > 0 ? frames / wall / 1e6 : 0.0, "%.1f") << " M samples/s\n";
}

// The whole --json document: one record per file, then the summary.
void printJson(const std::vector<JobResult>& results, bool processed, double wall) {
  std::cout << "{\n  \"files\": [\n";
  for (std::size_t i = 0; i < results.size(); ++i)
    std::cout << resultJson(results[i], processed) << (i + 1 < results.size() ? ",\n" : "\n");
  std::cout << "  ],\n";
  printThroughput(results, wall, true, std::cout);
  std::cout << "}\n";
}

int commandAnalyze(int argc, char** argv) {
  Common c;
  static const option opts[] = {{"json", no_argument, nullptr, 'J'}, {"jobs", required_argument, nullptr, 'j'},
                                {"quiet", no_argument, nullptr, 'q'}, {"help", no_argument, nullptr, 'h'},
                                {nullptr, 0, nullptr, 0}};
  optind = 1;
  opterr = 0;
  for (int ch; (ch = getopt_long(argc, argv, ":j:qh", opts, nullptr)) != -1;) {
    switch (ch) {
      case 'J': c.json = true; break;
      case 'j': c.jobs = parseJobs(optarg); break;
      case 'q': c.quiet = true; break;
      case 'h': std::fputs(kAnalyzeHelp, stdout); return kExitOk;
      default: badOption(argv, ch, "analyze");
    }
  }
  std::vector<std::string> inputs(argv + optind, argv + argc);
  if (inputs.empty()) throw UsageError("analyze needs at least one input file");
  Progress progress;
  ProgressBar bar(progress, !c.quiet && isatty(2), inputs.size());
  std::vector<JobResult> results(inputs.size());
  const auto t0 = std::chrono::steady_clock::now();
  runParallel(inputs.size(), c.jobs, [&](std::size_t i) {
    results[i] = analyzeFile(inputs[i], &progress);
    if (!results[i].ok) bar.message("zentiq: " + inputs[i] + ": " + results[i].error + "\n");
    bar.fileDone();
  });
  bar.stop();
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  bool failed = false;
  for (const auto& r : results) failed |= !r.ok;
  if (c.json) {
    printJson(results, false, wall);
  } else {
    std::size_t w = 4;
    for (const auto& r : results) w = std::max(w, r.input.size());
    std::cout << pad("file", w, false) << pad("LUFS", 9) << pad("LRA LU", 9) << pad("peak dBFS", 12)
              << pad("true peak dBTP", 17) << pad("channels", 10) << pad("rate", 8) << pad("seconds", 10) << "\n";
    for (const auto& r : results) {
      if (!r.ok) {
        std::cout << pad(r.input, w, false) << "  error: " << r.error << "\n";
        continue;
      }
      std::cout << pad(r.input, w, false) << pad(num(r.before.lufs), 9) << pad(num(r.before.lra), 9)
                << pad(num(toDb(r.before.samplePeak), "%+.2f"), 12) << pad(num(toDb(r.before.truePeak), "%+.2f"), 17)
                << pad(channelsName(r.channels), 10) << pad(std::to_string(r.rate), 8)
                << pad(num(double(r.frames) / r.rate, "%.2f"), 10) << "\n";
      for (const auto& n : r.notes) std::cout << "  note: " << n << "\n";
    }
  }
  return failed ? kExitFailure : kExitOk;
}

struct Task {
  std::string input, output, plot;
  std::string error;  // set when the task must not run
};

std::string plotPathFor(const std::string& plot, const std::string& input, std::size_t inputs) {
  if (plot.empty() || inputs == 1) return plot;
  std::string ext = extensionOf(plot);
  std::string base = plot.substr(0, plot.size() - ext.size() - 1);
  return base + "-" + stemOf(input) + "." + ext;
}

// Runs the tasks, writes the plots, returns the results in task order.
std::vector<JobResult> runTasks(const Library& lib, const std::vector<Task>& tasks, const JobOptions& jo,
                                const Common& c, double& wall) {
  Progress progress;
  ProgressBar bar(progress, !c.quiet && isatty(2), tasks.size());
  std::vector<JobResult> results(tasks.size());
  const auto t0 = std::chrono::steady_clock::now();
  runParallel(tasks.size(), c.jobs, [&](std::size_t i) {
    const Task& t = tasks[i];
    JobResult& r = results[i];
    if (!t.error.empty()) {
      r.input = t.input;
      r.output = t.output;
      r.error = t.error;
    } else {
      r = processFile(lib, t.input, t.output, jo, &progress);
      if (r.ok && !t.plot.empty()) {
        try {
          writeFileSafely(t.plot, renderPlot(r, t.plot), jo.force);
          r.notes.push_back("plot written to " + t.plot);
        } catch (const std::exception& e) {
          r.ok = false;
          r.error = "plot " + t.plot + ": " + e.what();
        }
      }
    }
    if (!r.ok) bar.message("zentiq: " + t.input + ": " + r.error + "\n");
    if (r.ok && r.truePeakGuard && !r.ceilingHeld)
      bar.message("zentiq: warning: " + t.input + ": true peak " + num(toDb(r.after.truePeak), "%+.2f") +
                  " dBTP, above the ceiling of " + num(-r.requestedCeilingCode / 10.0) + " dB\n");
    bar.fileDone();
  });
  bar.stop();
  wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  return results;
}

int commandProcess(int argc, char** argv) {
  Common c;
  JobOptions jo;
  std::string output, dir, plot;
  bool thresholdGiven = false;
  enum { kThreshold = 256, kCeiling, kIsp, kNoIsp, kLink, kTarget, kFormat, kBits, kDither, kNoDither, kForce, kPlot,
         kJson, kPlugin, kGuard, kNoGuard };
  static const option opts[] = {
      {"output", required_argument, nullptr, 'o'},     {"dir", required_argument, nullptr, 'd'},
      {"threshold", required_argument, nullptr, kThreshold}, {"ceiling", required_argument, nullptr, kCeiling},
      {"isp", no_argument, nullptr, kIsp},             {"no-isp", no_argument, nullptr, kNoIsp},
      {"link", required_argument, nullptr, kLink},     {"target-lufs", required_argument, nullptr, kTarget},
      {"format", required_argument, nullptr, kFormat}, {"bits", required_argument, nullptr, kBits},
      {"dither", no_argument, nullptr, kDither},       {"no-dither", no_argument, nullptr, kNoDither},
      {"force", no_argument, nullptr, kForce},         {"plot", required_argument, nullptr, kPlot},
      {"json", no_argument, nullptr, kJson},           {"jobs", required_argument, nullptr, 'j'},
      {"quiet", no_argument, nullptr, 'q'},            {"plugin", required_argument, nullptr, kPlugin},
      {"true-peak-guard", no_argument, nullptr, kGuard}, {"no-true-peak-guard", no_argument, nullptr, kNoGuard},
      {"help", no_argument, nullptr, 'h'},             {nullptr, 0, nullptr, 0}};
  optind = 1;
  opterr = 0;
  for (int ch; (ch = getopt_long(argc, argv, ":o:d:j:qh", opts, nullptr)) != -1;) {
    switch (ch) {
      case 'o': output = optarg; break;
      case 'd': dir = optarg; break;
      case kThreshold:
        jo.settings.thresholdCode = parseLevel("--threshold", optarg);
        thresholdGiven = true;
        break;
      case kCeiling: jo.settings.ceilingCode = parseLevel("--ceiling", optarg); break;
      case kIsp: jo.settings.isp = true; break;
      case kNoIsp: jo.settings.isp = false; break;
      case kGuard: jo.truePeakGuard = true; break;
      case kNoGuard: jo.truePeakGuard = false; break;
      case kLink: jo.settings.link = parseLink(optarg); break;
      case kTarget:
        jo.targetLufs = parseNumber("--target-lufs", optarg);
        if (*jo.targetLufs < -70.0 || *jo.targetLufs > 0.0)
          throw UsageError(std::string("--target-lufs must lie between -70 and 0 LUFS, not ") + optarg);
        break;
      case kFormat:
        jo.formatName = optarg;
        if (!validFormatName(jo.formatName))
          throw UsageError("--format takes one of " + std::string(formatNames()) + ", not '" + jo.formatName + "'");
        break;
      case kBits: jo.bits = optarg; break;
      case kDither: jo.dither = 1; break;
      case kNoDither: jo.dither = 0; break;
      case kForce: jo.force = true; break;
      case kPlot: plot = optarg; break;
      case kJson: c.json = true; break;
      case 'j': c.jobs = parseJobs(optarg); break;
      case 'q': c.quiet = true; break;
      case kPlugin: c.plugin = optarg; break;
      case 'h': std::fputs(kProcessHelp, stdout); return kExitOk;
      default: badOption(argv, ch, "process");
    }
  }
  std::vector<std::string> inputs(argv + optind, argv + argc);
  if (inputs.empty()) throw UsageError("process needs at least one input file");
  if (thresholdGiven && jo.targetLufs) throw UsageError("--target-lufs chooses the threshold; drop --threshold");
  if (!output.empty() && !dir.empty()) throw UsageError("give either -o or -d, not both");
  if (!output.empty() && inputs.size() > 1) throw UsageError("-o names one output; use -d DIR for several inputs");
  if (!jo.bits.empty() && jo.bits != "8" && jo.bits != "16" && jo.bits != "24" && jo.bits != "32" &&
      jo.bits != "float" && jo.bits != "double")
    throw UsageError("--bits takes 8, 16, 24, 32, float or double, not '" + jo.bits + "'");
  if (!plot.empty() && !plotExtensionSupported(plot)) throw UsageError("--plot writes .png or .svg files, not " + plot);
  if (!jo.formatName.empty() && !jo.bits.empty()) {
    // A container that cannot hold the sample format at all is a usage
    // error; one that only fails for a file's rate or channels is found per file.
    SF_INFO probe{};
    probe.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    bool any = false;
    std::string why;
    for (int ch : {1, 2, 6})
      for (int rate : {44100, 48000}) {
        try {
          chooseOutputFormat(probe, "x.wav", jo.formatName, jo.bits, jo.dither, ch, rate);
          any = true;
        } catch (const std::invalid_argument& e) {
          why = e.what();
        }
      }
    if (!any) throw UsageError(why);
  }
  if (!dir.empty() && !isDirectory(dir)) throw UsageError("-d " + dir + ": no such folder");
  if (!output.empty() && isDirectory(output)) {
    dir = output;
    output.clear();
  }

  std::vector<Task> tasks(inputs.size());
  std::map<std::string, std::size_t> claimed;
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    Task& t = tasks[i];
    t.input = inputs[i];
    std::string ext = jo.formatName.empty() ? extensionOf(t.input) : formatExtension(jo.formatName);
    if (ext.empty()) ext = "wav";
    if (!output.empty())
      t.output = output;
    else if (!dir.empty())
      t.output = joinPath(dir, stemOf(t.input) + "." + ext);
    else
      t.output = joinPath(dirName(t.input), stemOf(t.input) + "-zentiq." + ext);
    t.plot = plotPathFor(plot, t.input, inputs.size());
    for (const auto& in : inputs) {
      if (sameFile(in, t.output)) t.error = "refusing to write " + t.output + ": it is an input";
      if (!t.plot.empty() && sameFile(in, t.plot)) t.error = "refusing to write " + t.plot + ": it is an input";
    }
    std::string key = canonicalTarget(t.output);
    if (t.error.empty() && claimed.count(key))
      t.error = "output " + t.output + " is also the output of " + inputs[claimed[key]];
    claimed.emplace(key, i);
  }

  const std::unique_ptr<Library> lib = loadLibrary(c.plugin);
  if (!lib) return kExitFailure;
  double wall = 0;
  std::vector<JobResult> results = runTasks(*lib, tasks, jo, c, wall);
  bool failed = false;
  for (const auto& r : results) failed |= !r.ok;
  if (c.json) {
    printJson(results, true, wall);
  } else {
    for (const auto& r : results)
      if (r.ok) std::cout << processTable(r) << "\n";
    if (!c.quiet && !failedAll(results)) printThroughput(results, wall, false, std::cout);
  }
  return failed ? kExitFailure : kExitOk;
}

bool makeDirs(const std::string& path, std::string& err) {
  std::string cur;
  std::size_t pos = 0;
  while (pos != std::string::npos) {
    pos = path.find('/', pos + 1);
    cur = path.substr(0, pos);
    if (cur.empty() || isDirectory(cur)) continue;
    if (mkdir(cur.c_str(), 0777) != 0 && errno != EEXIST) {
      err = cur + ": " + std::strerror(errno);
      return false;
    }
  }
  return true;
}

int commandDemo(int argc, char** argv) {
  Common c;
  enum { kPlugin = 256 };
  static const option opts[] = {{"quiet", no_argument, nullptr, 'q'}, {"plugin", required_argument, nullptr, kPlugin},
                                {"help", no_argument, nullptr, 'h'}, {nullptr, 0, nullptr, 0}};
  optind = 1;
  opterr = 0;
  for (int ch; (ch = getopt_long(argc, argv, ":qh", opts, nullptr)) != -1;) {
    switch (ch) {
      case 'q': c.quiet = true; break;
      case kPlugin: c.plugin = optarg; break;
      case 'h': std::fputs(kDemoHelp, stdout); return kExitOk;
      default: badOption(argv, ch, "demo");
    }
  }
  if (argc - optind > 1) throw UsageError("demo takes at most one folder");
  const std::string dir = optind < argc ? argv[optind] : "zentiq-demo";
  std::string err;
  if (!makeDirs(dir, err)) {
    std::fprintf(stderr, "zentiq: cannot create the demo folder %s\n", err.c_str());
    return kExitFailure;
  }
  const std::unique_ptr<Library> lib = loadLibrary(c.plugin);
  if (!lib) return kExitFailure;
  const std::string input = joinPath(dir, "input.wav");
  try {
    // Float samples: the test signal goes above full scale.
    const std::vector<float> signal = makeDemoSignal();
    OutputFormat f;
    f.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
    OutputFile out(input, f, 2, kDemoRate, {});
    out.writeFloats(signal.data(), signal.size() / 2);
    out.commit(true);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "zentiq: %s: %s\n", input.c_str(), e.what());
    return kExitFailure;
  }

  struct Setting {
    const char* name;
    int thresholdCode;
    std::optional<double> target;
  };
  const Setting settings[] = {{"limited-0dB", 0, {}}, {"limited-6dB", 60, {}}, {"limited-12dB", 120, {}},
                              {"target-14LUFS", 0, -14.0}};
  const std::size_t n = std::size(settings);
  Progress progress;
  ProgressBar bar(progress, !c.quiet && isatty(2), n);
  std::vector<JobResult> results(n);
  const auto t0 = std::chrono::steady_clock::now();
  runParallel(n, c.jobs, [&](std::size_t i) {
    JobOptions jo;
    jo.settings.thresholdCode = settings[i].thresholdCode;
    jo.targetLufs = settings[i].target;
    jo.force = true;
    const std::string out = joinPath(dir, std::string(settings[i].name) + ".wav");
    results[i] = processFile(*lib, input, out, jo, &progress);
    if (results[i].ok) {
      const std::string plot = joinPath(dir, std::string(settings[i].name) + ".png");
      try {
        writeFileSafely(plot, renderPlot(results[i], plot), true);
      } catch (const std::exception& e) {
        results[i].ok = false;
        results[i].error = "plot " + plot + ": " + e.what();
      }
    }
    bar.fileDone();
  });
  bar.stop();
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  bool failed = false;
  for (const auto& r : results)
    if (!r.ok) {
      std::fprintf(stderr, "zentiq: %s: %s\n", r.output.c_str(), r.error.c_str());
      failed = true;
    }
  if (failed) return kExitFailure;

  const JobResult& first = results[0];
  std::cout << "zentiq demo: " << kDemoSeconds << " s of stereo test music at " << kDemoRate
            << " Hz, limited to a true-peak ceiling of -1 dBTP (inter-sample peak detection on;\n"
            << "the plug-in's output control is lowered where the true peak would pass it)\n"
            << "plug-in library: " << lib->path() << "\n\n";
  std::cout << pad("file", 20, false) << pad("threshold", 10) << pad("output", 8) << pad("LUFS", 8) << pad("LRA", 7) << pad("peak", 8)
            << pad("true peak", 11) << pad("max GR", 8) << pad("limiting", 10) << "\n";
  std::cout << pad("", 20, false) << pad("dB", 10) << pad("dB", 8) << pad("", 8) << pad("LU", 7) << pad("dBFS", 8) << pad("dBTP", 11)
            << pad("dB", 8) << pad("% time", 10) << "\n";
  auto row = [&](const std::string& name, const std::string& thr, const std::string& outCtl, const Measurement& m,
                 const std::string& gr, const std::string& lim) {
    std::cout << pad(name, 20, false) << pad(thr, 10) << pad(outCtl, 8) << pad(num(m.lufs), 8) << pad(num(m.lra), 7)
              << pad(num(toDb(m.samplePeak), "%+.2f"), 8) << pad(num(toDb(m.truePeak), "%+.2f"), 11) << pad(gr, 8)
              << pad(lim, 10) << "\n";
  };
  row("input.wav", "", "", first.before, "", "");
  for (std::size_t i = 0; i < n; ++i) {
    const JobResult& r = results[i];
    row(std::string(settings[i].name) + ".wav", num(-r.settings.thresholdCode / 10.0),
        num(-r.settings.ceilingCode / 10.0), r.after,
        num(r.maxGainReduction), num(r.limitingPercent));
  }
  const JobResult& t = results[n - 1];
  std::cout << "\ntarget -14 LUFS: threshold " << num(-t.settings.thresholdCode / 10.0) << " dB chosen after "
            << t.passes << " passes\n";
  std::cout << "files and plots (.png beside each .wav) in " << dir << "/\n";
  if (!c.quiet) {
    std::cout << "\n";
    printThroughput(results, wall, false, std::cout);
  }
  return kExitOk;
}

int commandVersion() {
  std::cout << "zentiq " << ZENTIQ_VERSION << "\n";
  try {
    auto lib = Library::load("");
    std::cout << "plug-in library: " << lib->path() << "\n";
  } catch (const std::exception& e) {
    std::cout << e.what() << "\n";
    return kExitFailure;
  }
  return kExitOk;
}

int run(int argc, char** argv) {
  if (argc < 2) {
    std::fputs(kMainHelp, stderr);
    return kExitUsage;
  }
  const std::string cmd = argv[1];
  if (cmd == "-h" || cmd == "--help") {
    std::fputs(kMainHelp, stdout);
    return kExitOk;
  }
  if (cmd == "--version" || cmd == "-V") return commandVersion();
  if (cmd == "help") {
    const std::string what = argc > 2 ? argv[2] : "";
    std::fputs(what == "process" ? kProcessHelp
               : what == "analyze" ? kAnalyzeHelp
               : what == "demo"    ? kDemoHelp
                                   : kMainHelp,
               stdout);
    return kExitOk;
  }
  if (cmd == "process") return commandProcess(argc - 1, argv + 1);
  if (cmd == "analyze" || cmd == "analyse") return commandAnalyze(argc - 1, argv + 1);
  if (cmd == "demo") return commandDemo(argc - 1, argv + 1);
  throw UsageError("unknown command '" + cmd + "'; run 'zentiq --help'");
}

}  // namespace
}  // namespace zq

int main(int argc, char** argv) {
  zq::installSignalHandlers();
  try {
    return zq::run(argc, argv);
  } catch (const zq::UsageError& e) {
    std::fprintf(stderr, "zentiq: %s\n", e.what());
    return zq::kExitUsage;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "zentiq: %s\n", e.what());
    return zq::kExitFailure;
  }
}
