// zentiq: limit and measure sound files with the zentiq LADSPA plug-ins.
//
//   zentiq process IN... [-o OUT | -d DIR] [options]
//   zentiq analyze IN... [--json]
//   zentiq demo [DIR]
//   zentiq presets
//
// The tool hosts zentiq.so through its LADSPA interface, as any host does;
// all limiting happens in the plug-in. This file reads the command lines;
// the work is in the units beside it.

#include <getopt.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "audio.h"
#include "batch.h"
#include "demo.h"
#include "help.h"
#include "host.h"
#include "job.h"
#include "live.h"
#include "measure.h"
#include "planner.h"
#include "plot.h"
#include "presets.h"
#include "printers.h"

#ifndef ZENTIQ_VERSION
#define ZENTIQ_VERSION "unknown"
#endif

namespace zq {
namespace {

constexpr int kExitOk = 0, kExitFailure = 1, kExitUsage = 2;

struct UsageError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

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

// getopt's own messages would name the command as the program; this names
// the option instead.
[[noreturn]] void badOption(char** argv, int ch, const char* command) {
  const char* opt = argv[optind - 1];
  const std::string see = "; see 'zentiq " + std::string(command) + " --help'";
  if (ch == ':') throw UsageError(std::string("option '") + (opt ? opt : "?") + "' needs a value" + see);
  throw UsageError(std::string("unknown option '") + (opt ? opt : "?") + "'" + see);
}

// The options that several commands take, each listed in the tables of the
// commands that take it. The long-only ones carry codes no short option uses.
enum : int { kOptJson = 'J', kOptPlugin = 'P' };

struct Common {
  bool json = false, quiet = false;
  int jobs = defaultJobs();
  std::string plugin;

  // Takes one of the shared options; false for any other.
  bool take(int ch) {
    switch (ch) {
      case kOptJson:
        json = true;
        return true;
      case kOptPlugin:
        plugin = optarg;
        return true;
      case 'j':
        jobs = parseJobs(optarg);
        return true;
      case 'q':
        quiet = true;
        return true;
      default:
        return false;
    }
  }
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

BatchOptions batchOptions(const Common& c) {
  BatchOptions b;
  b.jobs = c.jobs;
  b.progressBar = !c.quiet && isatty(2);
  return b;
}

bool anyFailed(const std::vector<JobResult>& results) {
  for (const auto& r : results)
    if (!r.ok) return true;
  return false;
}

bool allFailed(const std::vector<JobResult>& results) {
  for (const auto& r : results)
    if (r.ok) return false;
  return true;
}

int commandAnalyze(int argc, char** argv) {
  Common c;
  bool dualMono = false;
  static const option opts[] = {{"json", no_argument, nullptr, kOptJson}, {"jobs", required_argument, nullptr, 'j'},
                                {"quiet", no_argument, nullptr, 'q'},     {"help", no_argument, nullptr, 'h'},
                                {"dual-mono", no_argument, nullptr, 'M'}, {nullptr, 0, nullptr, 0}};
  optind = 1;
  opterr = 0;
  for (int ch; (ch = getopt_long(argc, argv, ":j:qh", opts, nullptr)) != -1;) {
    switch (ch) {
      case 'M':
        dualMono = true;
        break;
      case 'h':
        std::fputs(helpText("analyze"), stdout);
        return kExitOk;
      default:
        if (!c.take(ch)) badOption(argv, ch, "analyze");
    }
  }
  std::vector<std::string> inputs(argv + optind, argv + argc);
  if (inputs.empty()) throw UsageError("analyze needs at least one input file");
  double wall = 0;
  const std::vector<JobResult> results = runBatch(
      inputs.size(), batchOptions(c), [&](std::size_t i, Progress& p) { return analyzeFile(inputs[i], &p, dualMono); },
      wall);
  std::cout << (c.json ? jsonDocument(results, false, wall) : analyzeTable(results));
  return anyFailed(results) ? kExitFailure : kExitOk;
}

// Writes the plot of a processed file, if it has one.
void writePlot(JobResult& r, const std::string& plot, bool force) {
  if (!r.ok || plot.empty() || r.dryRun) return;
  try {
    writeFileSafely(plot, renderPlot(r, plot), force);
    r.notes.push_back("plot written to " + plot);
  } catch (const std::exception& e) {
    r.ok = false;
    r.error = "plot " + plot + ": " + e.what();
  }
}

// Processes one planned task and writes its plot.
JobResult runTask(const Library& lib, const Task& t, const JobOptions& jo, Progress& progress) {
  JobResult r;
  if (!t.error.empty()) {
    r.input = t.input;
    r.output = t.output;
    r.error = t.error;
    return r;
  }
  if (!t.plot.empty()) {
    try {
      checkReplaceable(t.plot, jo.force);
    } catch (const std::exception& e) {
      r.input = t.input;
      r.output = t.output;
      r.error = std::string("plot: ") + e.what();
      return r;
    }
  }
  r = processFile(lib, t.input, t.output, jo, &progress);
  writePlot(r, t.plot, jo.force);
  return r;
}

// The tasks of a run as one album; a task the planner refused stops it.
std::vector<JobResult> runAlbum(const Library& lib, const std::vector<Task>& tasks, const JobOptions& jo,
                                AlbumMode mode, const Common& c, AlbumSummary& summary, double& wall) {
  Batch batch(tasks.size(), batchOptions(c));
  std::vector<JobResult> results;
  std::vector<std::pair<std::string, std::string>> tracks;
  std::string refused;
  for (const Task& t : tasks) {
    tracks.emplace_back(t.input, t.output);
    if (!t.error.empty() && refused.empty()) refused = t.input + ": " + t.error;
    if (!t.plot.empty() && refused.empty()) {
      try {
        checkReplaceable(t.plot, jo.force);
      } catch (const std::exception& e) {
        refused = t.input + ": plot: " + e.what();
      }
    }
  }
  if (!refused.empty()) {
    summary.error = refused;
    for (const Task& t : tasks) {
      JobResult r;
      r.input = t.input;
      r.output = t.output;
      r.error = t.error.empty() ? "album not processed: " + refused : t.error;
      results.push_back(r);
    }
  } else {
    results = processAlbum(lib, tracks, jo, mode, c.jobs, &batch.progress(), summary);
    for (std::size_t i = 0; i < tasks.size(); ++i) writePlot(results[i], tasks[i].plot, jo.force);
  }
  for (const JobResult& r : results) batch.report(r);
  wall = batch.finish();
  return results;
}

int commandProcess(int argc, char** argv) {
  Common c;
  JobOptions jo;
  PlanRequest plan;
  std::string formatName, bits;
  int dither = -1;
  double quality = -1;
  int bitrate = 0;
  bool thresholdGiven = false, ceilingGiven = false, targetGiven = false;
  const Preset* preset = nullptr;
  std::optional<AlbumMode> album;
  enum {
    kThreshold = 256,
    kCeiling,
    kIsp,
    kNoIsp,
    kLink,
    kTarget,
    kFormat,
    kBits,
    kDither,
    kNoDither,
    kForce,
    kPlot,
    kGuard,
    kNoGuard,
    kAlbum,
    kPreset,
    kMaxLimiting,
    kBestEffort,
    kDualMono,
    kDryRun,
    kQuality,
    kBitrate,
    kRate
  };
  static const option opts[] = {{"output", required_argument, nullptr, 'o'},
                                {"dir", required_argument, nullptr, 'd'},
                                {"threshold", required_argument, nullptr, kThreshold},
                                {"ceiling", required_argument, nullptr, kCeiling},
                                {"isp", no_argument, nullptr, kIsp},
                                {"no-isp", no_argument, nullptr, kNoIsp},
                                {"link", required_argument, nullptr, kLink},
                                {"target-lufs", required_argument, nullptr, kTarget},
                                {"format", required_argument, nullptr, kFormat},
                                {"bits", required_argument, nullptr, kBits},
                                {"dither", no_argument, nullptr, kDither},
                                {"no-dither", no_argument, nullptr, kNoDither},
                                {"force", no_argument, nullptr, kForce},
                                {"plot", required_argument, nullptr, kPlot},
                                {"json", no_argument, nullptr, kOptJson},
                                {"jobs", required_argument, nullptr, 'j'},
                                {"quiet", no_argument, nullptr, 'q'},
                                {"plugin", required_argument, nullptr, kOptPlugin},
                                {"true-peak-guard", no_argument, nullptr, kGuard},
                                {"no-true-peak-guard", no_argument, nullptr, kNoGuard},
                                {"album", optional_argument, nullptr, kAlbum},
                                {"preset", required_argument, nullptr, kPreset},
                                {"max-limiting", required_argument, nullptr, kMaxLimiting},
                                {"best-effort", no_argument, nullptr, kBestEffort},
                                {"dual-mono", no_argument, nullptr, kDualMono},
                                {"dry-run", no_argument, nullptr, kDryRun},
                                {"quality", required_argument, nullptr, kQuality},
                                {"bitrate", required_argument, nullptr, kBitrate},
                                {"rate", required_argument, nullptr, kRate},
                                {"help", no_argument, nullptr, 'h'},
                                {nullptr, 0, nullptr, 0}};
  optind = 1;
  opterr = 0;
  for (int ch; (ch = getopt_long(argc, argv, ":o:d:j:qh", opts, nullptr)) != -1;) {
    switch (ch) {
      case 'o':
        plan.output = optarg;
        if (plan.output.empty()) throw UsageError("-o needs a file name, not an empty one");
        break;
      case 'd':
        plan.dir = optarg;
        if (plan.dir.empty()) throw UsageError("-d needs a folder name, not an empty one");
        break;
      case kThreshold:
        jo.settings.thresholdCode = parseLevel("--threshold", optarg);
        thresholdGiven = true;
        break;
      case kCeiling:
        jo.settings.ceilingCode = parseLevel("--ceiling", optarg);
        ceilingGiven = true;
        break;
      case kIsp:
        jo.settings.isp = true;
        break;
      case kNoIsp:
        jo.settings.isp = false;
        break;
      case kGuard:
        jo.truePeakGuard = true;
        break;
      case kNoGuard:
        jo.truePeakGuard = false;
        break;
      case kLink:
        jo.settings.link = parseLink(optarg);
        break;
      case kTarget:
        jo.targetLufs = parseNumber("--target-lufs", optarg);
        if (*jo.targetLufs < -70.0 || *jo.targetLufs > 0.0)
          throw UsageError(std::string("--target-lufs must lie between -70 and 0 LUFS, not ") + optarg);
        targetGiven = true;
        break;
      case kPreset:
        preset = findPreset(optarg);
        if (!preset) throw UsageError(std::string("unknown preset '") + optarg + "'; 'zentiq presets' lists them");
        break;
      case kAlbum:
        if (!optarg || std::string(optarg) == "album")
          album = AlbumMode::whole;
        else if (std::string(optarg) == "loudest")
          album = AlbumMode::loudest;
        else
          throw UsageError(std::string("--album takes 'album' (the default) or 'loudest', not '") + optarg + "'");
        break;
      case kMaxLimiting:
        jo.maxLimitingDb = parseNumber("--max-limiting", optarg);
        if (jo.maxLimitingDb < 0.0 || jo.maxLimitingDb > 60.0)
          throw UsageError(std::string("--max-limiting must lie between 0 and 60 dB, not ") + optarg);
        break;
      case kBestEffort:
        jo.bestEffort = true;
        break;
      case kDualMono:
        jo.dualMono = true;
        break;
      case kDryRun:
        jo.dryRun = true;
        break;
      case kRate: {
        const double v = parseNumber("--rate", optarg);
        if (v < kMinRate || v > kMaxRate || v != std::floor(v))
          throw UsageError(std::string("--rate takes whole Hz from 2000 to 384000, not ") + optarg);
        jo.rate = static_cast<int>(v);
        break;
      }
      case kQuality:
        quality = parseNumber("--quality", optarg);
        if (quality < 0 || quality > 10) throw UsageError(std::string("--quality takes 0 to 10, not ") + optarg);
        break;
      case kBitrate: {
        const double b = parseNumber("--bitrate", optarg);
        if (b < 6 || b > 1536 || b != std::floor(b))
          throw UsageError(std::string("--bitrate takes whole kbit/s from 6 to 1536, not ") + optarg);
        bitrate = static_cast<int>(b);
        break;
      }
      case kFormat:
        formatName = optarg;
        break;
      case kBits:
        bits = optarg;
        break;
      case kDither:
        dither = 1;
        break;
      case kNoDither:
        dither = 0;
        break;
      case kForce:
        jo.force = true;
        break;
      case kPlot:
        plan.plot = optarg;
        break;
      case 'h':
        std::fputs(helpText("process"), stdout);
        return kExitOk;
      default:
        if (!c.take(ch)) badOption(argv, ch, "process");
    }
  }
  plan.inputs.assign(argv + optind, argv + argc);
  if (plan.inputs.empty()) throw UsageError("process needs at least one input file");
  if (preset) {
    if (targetGiven || ceilingGiven)
      throw UsageError(std::string("--preset ") + preset->name +
                       " sets the target and the ceiling; drop --target-lufs and --ceiling");
    jo.targetLufs = preset->lufs;
    jo.settings.ceilingCode = levelCode(static_cast<float>(preset->ceiling));
    jo.preset = preset->name;
  }
  if (thresholdGiven && jo.targetLufs) throw UsageError("the loudness target chooses the threshold; drop --threshold");
  if (album && !jo.targetLufs) throw UsageError("--album needs a loudness target (--target-lufs or --preset)");
  if (album && jo.dryRun) throw UsageError("--dry-run works on single files; drop --album");
  // "-": standard input (once, to one named output) and standard output.
  const auto stdinCount = std::count(plan.inputs.begin(), plan.inputs.end(), std::string("-"));
  if (stdinCount > 1) throw UsageError("standard input ('-') can be read only once");
  if (stdinCount && plan.output.empty()) throw UsageError("standard input needs -o FILE (or -o - for standard output)");
  const bool toStdout = plan.output == "-";
  if (toStdout && album) throw UsageError("-o - writes one file; drop --album");
  std::vector<Task> tasks;
  try {
    jo.format = parseFormatRequest(formatName, bits, dither);
    if (quality >= 0 && bitrate > 0) throw UsageError("give either --quality or --bitrate, not both");
    jo.format.quality = quality;
    jo.format.bitrateKbps = bitrate;
    if (!formatName.empty()) plan.extension = formatExtension(formatName);
    tasks = planOutputs(plan);
    if (!formatName.empty() && tasks.size() == 1 && !extensionFits(formatName, tasks[0].output))
      throw UsageError("--format " + formatName + " does not fit the name " + tasks[0].output +
                       " (its extension is for " + containerOfExtension(tasks[0].output) + ")");
  } catch (const std::invalid_argument& e) {
    throw UsageError(e.what());
  }

  const std::unique_ptr<Library> lib = loadLibrary(c.plugin);
  if (!lib) return kExitFailure;
  double wall = 0;
  std::vector<JobResult> results;
  AlbumSummary summary;
  if (album) {
    results = runAlbum(*lib, tasks, jo, *album, c, summary, wall);
  } else {
    results = runBatch(
        tasks.size(), batchOptions(c), [&](std::size_t i, Progress& p) { return runTask(*lib, tasks[i], jo, p); },
        wall);
  }
  // With the audio on standard output, the report goes to standard error.
  std::ostream& report = toStdout ? std::cerr : std::cout;
  if (c.json) {
    report << jsonDocument(results, true, wall, album ? &summary : nullptr);
  } else {
    for (const auto& r : results)
      if (r.ok) report << processTable(r) << "\n";
    if (album && summary.ok) report << albumTable(summary, results.size()) << "\n";
    if (!c.quiet && !allFailed(results)) report << throughputLine(results, wall);
  }
  return anyFailed(results) ? kExitFailure : kExitOk;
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
  bool force = false;
  enum { kForce = 256 };
  static const option opts[] = {{"quiet", no_argument, nullptr, 'q'},
                                {"plugin", required_argument, nullptr, kOptPlugin},
                                {"force", no_argument, nullptr, kForce},
                                {"help", no_argument, nullptr, 'h'},
                                {nullptr, 0, nullptr, 0}};
  optind = 1;
  opterr = 0;
  for (int ch; (ch = getopt_long(argc, argv, ":qh", opts, nullptr)) != -1;) {
    switch (ch) {
      case kForce:
        force = true;
        break;
      case 'h':
        std::fputs(helpText("demo"), stdout);
        return kExitOk;
      default:
        if (!c.take(ch)) badOption(argv, ch, "demo");
    }
  }
  if (argc - optind > 1) throw UsageError("demo takes at most one folder");
  const std::string dir = optind < argc ? argv[optind] : "zentiq-demo";
  if (dir.empty()) throw UsageError("demo needs a folder name, not an empty one");
  std::string err;
  if (!makeDirs(dir, err)) {
    std::fprintf(stderr, "zentiq: cannot create the demo folder %s\n", err.c_str());
    return kExitFailure;
  }
  struct Setting {
    const char* name;
    int thresholdCode;
    std::optional<double> target;
  };
  const Setting settings[] = {
      {"limited-0dB", 0, {}}, {"limited-6dB", 60, {}}, {"limited-12dB", 120, {}}, {"target-14LUFS", 0, -14.0}};
  const std::size_t n = std::size(settings);
  const std::string input = joinPath(dir, "input.wav");
  // Every file the demo writes is checked before it writes any: files
  // already there are replaced only with --force, and only if regular.
  try {
    checkReplaceable(input, force);
    for (const Setting& s : settings)
      for (const char* ext : {".wav", ".png"}) checkReplaceable(joinPath(dir, std::string(s.name) + ext), force);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "zentiq: demo: %s\n", e.what());
    return kExitFailure;
  }
  const std::unique_ptr<Library> lib = loadLibrary(c.plugin);
  if (!lib) return kExitFailure;
  try {
    // Float samples: the test signal goes above full scale.
    const std::vector<float> signal = makeDemoSignal();
    OutputFormat f;
    f.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
    OutputFile out(input, f, 2, kDemoRate, {});
    out.writeFloats(signal.data(), signal.size() / 2);
    out.commit(force);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "zentiq: %s: %s\n", input.c_str(), e.what());
    return kExitFailure;
  }

  double wall = 0;
  const std::vector<JobResult> results = runBatch(
      n, batchOptions(c),
      [&](std::size_t i, Progress& p) {
        JobOptions jo;
        jo.settings.thresholdCode = settings[i].thresholdCode;
        jo.targetLufs = settings[i].target;
        jo.force = force;
        Task t;
        t.input = input;
        t.output = joinPath(dir, std::string(settings[i].name) + ".wav");
        t.plot = joinPath(dir, std::string(settings[i].name) + ".png");
        return runTask(*lib, t, jo, p);
      },
      wall);
  if (anyFailed(results)) return kExitFailure;

  const JobResult& first = results[0];
  std::cout << "zentiq demo: " << kDemoSeconds << " s of stereo test music at " << kDemoRate
            << " Hz, limited to a true-peak ceiling of -1 dBTP (inter-sample peak detection on;\n"
            << "the plug-in's output control is lowered where the true peak would pass it)\n"
            << "plug-in library: " << lib->path() << "\n\n";
  std::cout << pad("file", 20, false) << pad("threshold", 10) << pad("output", 8) << pad("LUFS", 8) << pad("LRA", 7)
            << pad("peak", 8) << pad("true peak", 11) << pad("max GR", 8) << pad("limiting", 10) << "\n";
  std::cout << pad("", 20, false) << pad("dB", 10) << pad("dB", 8) << pad("", 8) << pad("LU", 7) << pad("dBFS", 8)
            << pad("dBTP", 11) << pad("dB", 8) << pad("% time", 10) << "\n";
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
        num(-r.settings.ceilingCode / 10.0), r.after, num(r.maxGainReduction), num(r.limitingPercent));
  }
  const JobResult& t = results[n - 1];
  std::cout << "\ntarget -14 LUFS: threshold " << num(-t.settings.thresholdCode / 10.0) << " dB chosen after "
            << t.passes << " passes\n";
  std::cout << "files and plots (.png beside each .wav) in " << dir << "/\n";
  if (!c.quiet) {
    std::cout << "\n" << throughputLine(results, wall);
  }
  return kExitOk;
}

int commandLive(int argc, char** argv) {
  if (argc < 2) throw UsageError("live needs enable, disable or status; see 'zentiq live --help'");
  const std::string what = argv[1];
  if (what == "-h" || what == "--help") {
    std::fputs(helpText("live"), stdout);
    return kExitOk;
  }
  LiveOptions o;
  enum { kPreset = 256, kThreshold, kCeiling, kChannels, kDefault, kEdition };
  static const option opts[] = {{"preset", required_argument, nullptr, kPreset},
                                {"threshold", required_argument, nullptr, kThreshold},
                                {"ceiling", required_argument, nullptr, kCeiling},
                                {"channels", required_argument, nullptr, kChannels},
                                {"default", no_argument, nullptr, kDefault},
                                {"edition", required_argument, nullptr, kEdition},
                                {"plugin", required_argument, nullptr, kOptPlugin},
                                {"help", no_argument, nullptr, 'h'},
                                {nullptr, 0, nullptr, 0}};
  optind = 1;
  opterr = 0;
  for (int ch; (ch = getopt_long(argc - 1, argv + 1, ":h", opts, nullptr)) != -1;) {
    switch (ch) {
      case kPreset:
        o.preset = optarg;
        break;
      case kThreshold:
        o.threshold = parseNumber("--threshold", optarg);
        break;
      case kCeiling:
        o.ceiling = parseNumber("--ceiling", optarg);
        break;
      case kChannels: {
        const std::string v = optarg;
        if (v != "2" && v != "6") throw UsageError("--channels takes 2 or 6, not '" + v + "'");
        o.channels = v == "6" ? 6 : 2;
        break;
      }
      case kDefault:
        o.makeDefault = true;
        break;
      case kEdition: {
        const std::string v = optarg;
        if (v == "lv2")
          o.edition = Edition::lv2;
        else if (v == "ladspa")
          o.edition = Edition::ladspa;
        else
          throw UsageError("--edition takes lv2 or ladspa, not '" + v + "'");
        break;
      }
      case kOptPlugin:
        o.ladspaPath = optarg;
        break;
      case 'h':
        std::fputs(helpText("live"), stdout);
        return kExitOk;
      default:
        badOption(argv + 1, ch, "live");
    }
  }
  if (optind < argc - 1) throw UsageError(std::string("live ") + what + " takes no file names");
  const bool settings = o.threshold || o.ceiling || !o.preset.empty() || o.channels != 2 || o.makeDefault ||
                        o.edition != Edition::automatic || !o.ladspaPath.empty();
  try {
    if (what == "enable") {
      liveEnable(o, std::cout);
      return kExitOk;
    }
    if (settings) throw UsageError("live " + what + " takes no options");
    if (what == "disable") {
      liveDisable(std::cout);
      return kExitOk;
    }
    if (what == "status") return liveStatus(std::cout) ? kExitOk : kExitFailure;
  } catch (const LiveError& e) {
    std::fprintf(stderr, "zentiq: live %s: %s\n", what.c_str(), e.what());
    return kExitFailure;
  }
  throw UsageError("live takes enable, disable or status, not '" + what + "'");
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
    std::fputs(helpText(""), stderr);
    return kExitUsage;
  }
  const std::string cmd = argv[1];
  if (cmd == "-h" || cmd == "--help") {
    std::fputs(helpText(""), stdout);
    return kExitOk;
  }
  if (cmd == "--version" || cmd == "-V") return commandVersion();
  if (cmd == "help") {
    std::fputs(helpText(argc > 2 ? argv[2] : ""), stdout);
    return kExitOk;
  }
  if (cmd == "process") return commandProcess(argc - 1, argv + 1);
  if (cmd == "analyze" || cmd == "analyse") return commandAnalyze(argc - 1, argv + 1);
  if (cmd == "demo") return commandDemo(argc - 1, argv + 1);
  if (cmd == "live") return commandLive(argc - 1, argv + 1);
  if (cmd == "presets") {
    std::cout << presetTable();
    return kExitOk;
  }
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
