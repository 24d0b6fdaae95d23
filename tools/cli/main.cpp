// zentiq: limit and measure sound files with the zentiq LADSPA plug-ins.
//
//   zentiq process IN... [-o OUT | -d DIR] [options]
//   zentiq analyze IN... [--json]
//   zentiq demo [DIR]
//   zentiq presets
//   zentiq live enable|disable|status
//
// The tool hosts zentiq.so through its LADSPA interface, as any host does;
// all limiting happens in the plug-in. This file is the command line: each
// command declares its options (CLI11), and hands the files to the job
// library (zentiq_job.h), then prints the results.

#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "demo.h"
#include "help.h"
#include "host/ports.h"
#include "live.h"
#include "paths.h"
#include "zentiq_job.h"

#ifndef ZENTIQ_VERSION
// Used when the build passes no version of its own, so that commandVersion has something to print.
#define ZENTIQ_VERSION "unknown"
#endif

namespace zq {
namespace {

// Status 2 is reached by throwing UsageError, which main turns into it, or by running without a
// command. Status 1 covers failed files, a library that does not load, and a live status that
// finds no sink. The wording in kExitStatus repeats these numbers and has to change with them.
constexpr int kExitOk = 0, kExitFailure = 1, kExitUsage = 2;

// A mistake on the command line, as opposed to a failure of the work. The option callbacks throw
// it in the middle of CLI11's parse; since it is no CLI::ParseError, it passes the handlers in
// Tool::run untouched and reaches main with its own wording.
struct UsageError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// ---- option values

double parseNumber(const std::string& opt, const std::string& s) {
  // strtod stops at the first character it cannot use, so "-6dB" leaves end on the "d" and is
  // refused. An empty string leaves end on the terminator and would pass as 0 without the check of
  // its own. errno is cleared first because strtod sets it only on a range error, and "inf" and
  // "nan" parse well, so isfinite has to refuse them.
  char* end = nullptr;
  errno = 0;
  const double v = std::strtod(s.c_str(), &end);
  if (s.empty() || *end || errno || !std::isfinite(v)) throw UsageError(opt + " needs a number, not '" + s + "'");
  return v;
}

int parseLevel(const std::string& opt, const std::string& s) {
  const double v = parseNumber(opt, s);
  if (v < -30.0 || v > 0.0) throw UsageError(opt + " must lie between -30 and 0 dB, not " + s);
  // Level codes count tenths of a dB downwards from 0, so -6 dB is 60 and the accepted range runs
  // from 0 to 300. The reports turn them back with -code / 10.0.
  return levelCode(static_cast<float>(v));
}

int parseLink(const std::string& v) {
  // A single character is tried as a mode number first: "2" asks for mode 2, while a letter such
  // as "x" asks for 'x' - '0' = 72. Only a non-null linkModeKey accepts the number; anything else
  // falls through to the search by name, so linkModeKey has to answer null for numbers that are no
  // mode.
  if (v.size() == 1 && zentiq::linkModeKey(v[0] - '0')) return v[0] - '0';  // the control's value
  const int mode = zentiq::linkModeOfKey(v);
  if (mode < 0) throw UsageError("--link takes " + zentiq::linkModeKeyList() + ", not '" + v + "'");
  return mode;
}

int parseJobs(const std::string& s) {
  const double v = parseNumber("--jobs", s);
  if (v < 1 || v != std::floor(v)) throw UsageError("--jobs needs a whole number of 1 or more, not " + s);
  // The cap is applied while the value is still a double. "1e12" gives 64, whereas casting it to
  // int before the comparison would overflow.
  return static_cast<int>(std::min(v, 64.0));
}

// A whole number from lo to hi, else the refusal `what`.
int parseWhole(const std::string& opt, const std::string& s, double lo, double hi, const std::string& what) {
  // Parsing as a double first means that "48e3" is taken as 48000 and "4.0" as 4, while "4.5"
  // fails the floor test. The bounds are tested before the cast, so lo and hi must themselves fit
  // an int.
  const double v = parseNumber(opt, s);
  if (v < lo || v > hi || v != std::floor(v)) throw UsageError(opt + " takes " + what + ", not " + s);
  return static_cast<int>(v);
}

// ---- the command line

// The options that several commands take.
struct Common {
  // Each command owns one of these and declares only the options it takes; a field without an
  // option keeps its default. The demo declares no --jobs, for instance, and so runs with
  // defaultJobs().
  bool json = false, quiet = false;
  int jobs = defaultJobs();
  std::string plugin;
};

constexpr const char* kOther = "Other";

// The add functions bind options to fields of c by reference, and the parse writes through those
// references later. The Common passed in must therefore outlive the CLI::App it is declared on.
void addJson(CLI::App& cmd, Common& c) { cmd.add_flag("--json", c.json, "print the results as JSON")->group(kOther); }
void addJobs(CLI::App& cmd, Common& c, const char* what) {
  cmd.add_option("-j,--jobs")
      ->description(std::string("files ") + what + " at once (default: number of cores)")
      ->type_name("N")
      ->group(kOther)
      ->each([&c](const std::string& s) { c.jobs = parseJobs(s); });
}
void addQuiet(CLI::App& cmd, Common& c, const char* what) { cmd.add_flag("-q,--quiet", c.quiet, what)->group(kOther); }
void addPlugin(CLI::App& cmd, Common& c) {
  cmd.add_option("--plugin", c.plugin, "the zentiq.so to load")->type_name("PATH")->group(kOther);
}
void addHelp(CLI::App& cmd) { cmd.set_help_flag("-h,--help", "show this help")->group(kOther); }

// Refuses what CLI11 left over: options no declaration took.
void refuseLeftovers(const CLI::App& cmd) {
  // The commands allow extras, so CLI11 collects unknown options here instead of raising an error
  // of its own. The "--" that ends the options is kept among them too and is no mistake. Each run
  // calls this first, before it acts on anything.
  for (const std::string& s : cmd.remaining())
    if (s != "--") throw UsageError("unknown option '" + s + "'; see 'zentiq " + cmd.get_name() + " --help'");
}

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
  // Descriptor 2 is standard error, so redirecting only the report, as in "zentiq analyze a.wav >
  // a.txt", keeps the bar, while redirecting standard error drops it.
  b.progressBar = !c.quiet && isatty(2);
  return b;
}

bool anyFailed(const std::vector<JobResult>& results) {
  // With one good and one failed result this is true and allFailed is false: process then exits
  // with 1 but still prints its throughput line.
  return std::any_of(results.begin(), results.end(), [](const JobResult& r) { return !r.ok; });
}

bool allFailed(const std::vector<JobResult>& results) {
  // An empty list counts as all failed, because none_of holds for no elements; anyFailed is false
  // for the same list.
  return std::none_of(results.begin(), results.end(), [](const JobResult& r) { return r.ok; });
}

// ---- analyze

struct AnalyzeCommand {
  Common c;
  bool dualMono = false;
  std::vector<std::string> inputs;

  void declare(CLI::App& cmd, HelpFormatter& help) {
    help.page(&cmd, {"IN... [OPTIONS]",
                     "Measures each file of any channel count (ITU-R BS.1770 through\n"
                     "libebur128, channel weights from the file's channel map: LFE left out,\n"
                     "surrounds 1.41; without a map 5.1 for six channels, else weight 1):\n"
                     "integrated loudness (LUFS), loudness range (LU), sample peak (dBFS) and\n"
                     "true peak (dBTP). IN may be '-' for standard input.\n",
                     "", "IN..."});
    // Bound to a vector, the positional takes any number of names, including none. The empty case
    // is left to run, which refuses it as a usage error.
    cmd.add_option("IN", inputs, "the files to measure");
    cmd.add_flag("--dual-mono", dualMono, "measure mono as dual mono (+3 dB)")->group(kOther);
    addJson(cmd, c);
    addJobs(cmd, c, "measured");
    addQuiet(cmd, c, "no progress bar");
    addHelp(cmd);
  }

  int run(const CLI::App& cmd) const {
    refuseLeftovers(cmd);
    if (inputs.empty()) throw UsageError("analyze needs at least one input file");
    double wall = 0;
    // The choice depends on both the job count and the number of files, so it is made once for the
    // batch and shared by all its jobs.
    const bool meterThread = meterThreadFor(c.jobs, inputs.size());
    // Each job gets an index and looks up its own input, so the jobs share nothing but read-only
    // options. The lambda captures locals by reference, which holds because runBatch hands back
    // the finished results before this function returns. The elapsed time comes back through wall.
    const std::vector<JobResult> results = runBatch(
        inputs.size(), batchOptions(c),
        [&](std::size_t i, Progress& p) { return analyzeFile(inputs[i], &p, dualMono, meterThread); }, wall);
    std::cout << (c.json ? reportText(reportJson(results, false, wall)) : analyzeTable(results));
    // The report is printed before the status is chosen, so one unreadable file among several does
    // not cost the user the measurements of the others.
    return anyFailed(results) ? kExitFailure : kExitOk;
  }
};

// ---- process

// The tasks of a run as one album, in the batch's scaffold.
std::vector<JobResult> runAlbum(const Library& lib, const std::vector<Task>& tasks, const JobOptions& jo,
                                AlbumMode mode, const Common& c, AlbumSummary& summary, double& wall) {
  // Unlike runBatch, processAlbumTasks takes the whole list at once, since the tracks share one
  // set of settings, and spreads the work over c.jobs itself. The batch only supplies the progress
  // display here; it is given the results after the album is done, and finish() comes last because
  // it closes the batch and yields the elapsed time.
  Batch batch(tasks.size(), batchOptions(c));
  std::vector<JobResult> results = processAlbumTasks(lib, tasks, jo, mode, c.jobs, batch.progress(), summary);
  for (const JobResult& r : results) batch.report(r);
  wall = batch.finish();
  return results;
}

// The fields fill up in stages. The parse stores raw values in jo, plan and the strings; settle
// applies the preset and refuses combinations; planTasks turns the names and formats into tasks.
// Only then are jo and plan complete, so the order in run must stay, and one object serves one
// run.
struct ProcessCommand {
  Common c;
  JobOptions jo;
  PlanRequest plan;
  std::string formatName, bits, albumName;
  bool dither = false;
  // -1 and 0 mean "not given". They lie outside what the options accept, 0 to 10 for the quality
  // and 6 to 1536 for the bitrate, so planTasks can tell an explicit --quality 0 from no quality
  // at all.
  double quality = -1;
  int bitrate = 0;
  const Preset* preset = nullptr;
  // Kept to ask count(), that is, whether the user gave the option. The values in jo cannot answer
  // that: a typed "--threshold 0" looks the same there as the default. The CLI::App owns the
  // options.
  CLI::Option *thresholdOpt = nullptr, *ceilingOpt = nullptr, *targetOpt = nullptr, *ditherOpt = nullptr,
              *albumOpt = nullptr;

  void declare(CLI::App& cmd, HelpFormatter& help) {
    help.page(&cmd, {"IN... [-o OUT | -d DIR] [OPTIONS]",
                     "Limits each input through the zentiq plug-in for its channel count (mono,\n"
                     "stereo or 5.1) and writes the result aligned with the input, sample for\n"
                     "sample, in the input's format unless --format or --bits say otherwise.\n"
                     "Three seconds of silence run through the plug-in before each file, so\n"
                     "that it starts from a limiter at rest; the reported settings include\n"
                     "this pre-roll. Tags, BWF chunks, cue points and loops are carried over;\n"
                     "encoded outputs are decoded and measured before they are kept.\n"
                     "IN and OUT may be '-' for standard input and output (the report then\n"
                     "goes to standard error).\n",
                     "", "IN..."});
    cmd.add_option("IN", plan.inputs, "the files to limit");
    declareOutput(cmd);
    declareLimiter(cmd);
    cmd.add_flag("--dry-run", jo.dryRun, "run the passes and report, writing nothing")->group(kOther);
    addJson(cmd, c);
    addJobs(cmd, c, "processed");
    addQuiet(cmd, c, "no progress bar, no throughput line");
    addPlugin(cmd, c);
    addHelp(cmd);
  }

  void declareOutput(CLI::App& cmd) {
    const char* g = "Output";
    cmd.add_option("-o,--output",
                   "output file (one input only; a folder acts as -d); its extension picks the container")
        ->type_name("FILE")
        ->group(g)
        ->each([this](const std::string& s) {
          // An empty plan.output stands for "no -o" in settle, so an empty argument, such as an
          // unset shell variable in quotes, would otherwise be taken as if the option were absent.
          if (s.empty()) throw UsageError("-o needs a file name, not an empty one");
          plan.output = s;
        });
    cmd.add_option("-d,--dir",
                   "write outputs into DIR under the inputs' names, creating it as mkdir -p does (default: "
                   "NAME-zentiq.EXT beside each input)")
        ->type_name("DIR")
        ->group(g)
        ->each([this](const std::string& s) {
          // Refused for the same reason as an empty -o: run tests plan.dir.empty() to see whether
          // a folder was asked for.
          if (s.empty()) throw UsageError("-d needs a folder name, not an empty one");
          plan.dir = s;
        });
    cmd.add_flag("--force", jo.force, "replace existing outputs (regular files only, never an input)")->group(g);
    cmd.add_option("--format", formatName,
                   "wav, wavex, w64, rf64, aiff, caf, au, flac, ogg, opus, mp3 or raw (headerless samples)")
        ->type_name("NAME")
        ->group(g);
    cmd.add_option("--quality", "lossy outputs: 0 (smallest) .. 10 (best)")
        ->type_name("Q")
        ->group(g)
        ->each([this](const std::string& s) {
          quality = parseNumber("--quality", s);
          if (quality < 0 || quality > 10) throw UsageError("--quality takes 0 to 10, not " + s);
        });
    cmd.add_option("--bitrate", "MP3 (constant) and Opus: kbit/s")
        ->type_name("KBPS")
        ->group(g)
        ->each([this](const std::string& s) {
          bitrate = parseWhole("--bitrate", s, 6, 1536, "whole kbit/s from 6 to 1536");
        });
    cmd.add_option("--rate", "resample the input (libsoxr) before limiting")
        ->type_name("HZ")
        ->group(g)
        ->each([this](const std::string& s) {
          // The limits come from kMinRate and kMaxRate, but the message spells them out, so a
          // change of either constant needs a change of this text.
          jo.rate = parseWhole("--rate", s, kMinRate, kMaxRate, "whole Hz from 2000 to 384000");
        });
    cmd.add_option("--bits", bits, "8, 16, 24, 32, float or double")->type_name("B")->group(g);
    // Both names set one flag, the "!" storing false for --no-dither. The bool alone cannot show
    // that neither was given, which is why the option is kept for its count().
    ditherOpt =
        cmd.add_flag("--dither,!--no-dither", dither, "TPDF dither for integer output (default for 16 bits or fewer)")
            ->group(g);
    cmd.add_option("--plot", plan.plot,
                   "draw waveforms and gain reduction (.png or .svg); with several inputs each gets FILE-NAME.png")
        ->type_name("FILE")
        ->group(g);
  }

  void declareLimiter(CLI::App& cmd) {
    const char* g = "Limiter";
    thresholdOpt =
        cmd.add_option("--threshold",
                       "threshold, -30 .. 0 dB (default 0); the output is raised by ceiling minus threshold")
            ->type_name("DB")
            ->group(g)
            ->each([this](const std::string& s) { jo.settings.thresholdCode = parseLevel("--threshold", s); });
    ceilingOpt = cmd.add_option("--ceiling",
                                "output ceiling, -30 .. 0 dB (default -1); with inter-sample detection a true-peak "
                                "ceiling (dBTP)")
                     ->type_name("DB")
                     ->group(g)
                     ->each([this](const std::string& s) { jo.settings.ceilingCode = parseLevel("--ceiling", s); });
    cmd.add_option("--stages")
        ->description(
            "N instances of the plug-in in series (1 .. 4, default 1), the drive shared out over them: "
            "louder at high drive; auto: " +
            std::to_string(kDefaultStages) + " where the limiting needs more than " +
            num(kAutoStagesDriveCodes / 10.0, "%g") + " dB of drive, else 1")
        ->type_name("N|auto")
        ->group(g)
        ->each([this](const std::string& s) {
          // Assigned on each call, so that in "--stages auto --stages 2" the later number cancels
          // the earlier auto. With auto, kDefaultStages is stored as the count to use if the job
          // finds that the drive calls for it.
          jo.autoStages = s == "auto";
          jo.settings.stages =
              jo.autoStages ? kDefaultStages : parseWhole("--stages", s, 1, kMaxStages, "1 to 4 or auto");
        });
    // Bound straight to the setting, so the default is the one JobOptions starts with; the flag
    // touches it only when one of its two names is given.
    cmd.add_flag("--isp,!--no-isp", jo.settings.isp, "inter-sample peak detection (default on)")->group(g);
    cmd.add_flag("--true-peak-guard,!--no-true-peak-guard", jo.truePeakGuard,
                 "by default the plug-in's output control is lowered, in 0.1 dB steps and by 2 dB at most, until the "
                 "output's true peak holds the ceiling; --no-true-peak-guard runs the plug-in at the ceiling as given")
        ->group(g);
    cmd.add_option("--link")
        ->description("5.1 group link: " + zentiq::linkModeKeyList() + " (default quad-center)")
        ->type_name("MODE")
        ->group(g)
        ->each([this](const std::string& s) { jo.settings.link = parseLink(s); });
    targetOpt = cmd.add_option("--target-lufs",
                               "reach X LUFS (to 0.1 dB, without going over): by the threshold when the output at "
                               "threshold 0 dB is quieter, else by lowering the plug-in's output control below the "
                               "ceiling")
                    ->type_name("X")
                    ->group(g)
                    ->each([this](const std::string& s) {
                      // The optional stays empty without the option, and settle takes that as "no
                      // target". The value is stored before its range is checked, which does no
                      // harm because the exception ends the command.
                      jo.targetLufs = parseNumber("--target-lufs", s);
                      if (*jo.targetLufs < -70.0 || *jo.targetLufs > 0.0)
                        throw UsageError("--target-lufs must lie between -70 and 0 LUFS, not " + s);
                    });
    cmd.add_option("--preset",
                   "a delivery target: loudness and true-peak ceiling (streaming, podcast, ebu-r128, atsc-a85; see "
                   "'zentiq presets')")
        ->type_name("NAME")
        ->group(g)
        ->each([this](const std::string& s) {
          // Only looked up here, so that an unknown name is refused at once. Its values are
          // applied in settle, when all options are known and a clash with --ceiling shows
          // whichever of the two was typed first.
          preset = findPreset(s);
          if (!preset) throw UsageError("unknown preset '" + s + "'; 'zentiq presets' lists them");
        });
    // The braces give the value a bare --album stores. Being a flag, it never takes the next word:
    // "--album a.wav" means album mode with a.wav as an input, and the other mode has to be
    // written --album=loudest.
    albumOpt = cmd.add_flag("--album{album}", albumName,
                            "one set of plug-in settings for all inputs, so that they keep their relative loudness: "
                            "the album as a whole (or its loudest track) meets the target, every track the ceiling")
                   ->option_text("[=loudest]")
                   ->group(g)
                   ->each([](const std::string& s) {
                     if (s != "album" && s != "loudest")
                       throw UsageError("--album takes 'album' (the default) or 'loudest', not '" + s + "'");
                   });
    cmd.add_option("--max-limiting",
                   "how hard a target may make the limiter work: its threshold stays within DB of the input's peak "
                   "(default 12); a target out of reach fails")
        ->type_name("DB")
        ->group(g)
        ->each([this](const std::string& s) {
          jo.maxLimitingDb = parseNumber("--max-limiting", s);
          if (jo.maxLimitingDb < 0.0 || jo.maxLimitingDb > 60.0)
            throw UsageError("--max-limiting must lie between 0 and 60 dB, not " + s);
        });
    cmd.add_flag("--best-effort", jo.bestEffort, "write the closest output to an unreachable target")->group(g);
    cmd.add_flag("--dual-mono", jo.dualMono, "measure mono as dual mono (+3 dB, for mono speech heard on two speakers)")
        ->group(g);
  }

  // The combinations of options that do not go together, and what the
  // options settle between them.
  std::optional<AlbumMode> settle() {
    if (plan.inputs.empty()) throw UsageError("process needs at least one input file");
    // The preset goes first because it fills jo.targetLufs, which the checks below read. That way
    // "--preset podcast --threshold -6" is refused like an explicit target with a threshold, and
    // "--preset podcast --album" counts as having a target.
    if (preset) {
      if (targetOpt->count() || ceilingOpt->count())
        throw UsageError(std::string("--preset ") + preset->name +
                         " sets the target and the ceiling; drop --target-lufs and --ceiling");
      jo.targetLufs = preset->lufs;
      // Converted with the same levelCode as --ceiling, so a preset ceiling of -1 dB and a typed
      // one end up as the same code.
      jo.settings.ceilingCode = levelCode(static_cast<float>(preset->ceiling));
      jo.preset = preset->name;
    }
    std::optional<AlbumMode> album;
    // The option's callback has let through only "album" and "loudest", so whatever is not
    // "loudest" means the album as a whole.
    if (albumOpt->count()) album = albumName == "loudest" ? AlbumMode::loudest : AlbumMode::whole;
    if (thresholdOpt->count() && jo.targetLufs)
      throw UsageError("the loudness target chooses the threshold; drop --threshold");
    if (album && !jo.targetLufs) throw UsageError("--album needs a loudness target (--target-lufs or --preset)");
    if (album && jo.dryRun) throw UsageError("--dry-run works on single files; drop --album");
    // "-": standard input (once, to one named output) and standard output.
    const auto stdinCount = std::count(plan.inputs.begin(), plan.inputs.end(), std::string("-"));
    if (stdinCount > 1) throw UsageError("standard input ('-') can be read only once");
    // A folder given with -d is not enough, since outputs there are named after their inputs and
    // standard input has no name.
    if (stdinCount && plan.output.empty())
      throw UsageError("standard input needs -o FILE (or -o - for standard output)");
    if (plan.output == "-" && album) throw UsageError("-o - writes one file; drop --album");
    return album;
  }

  std::vector<Task> planTasks() {
    try {
      // The dither choice has three states: -1 when neither flag was given, which leaves it to the
      // format, 0 for --no-dither and 1 for --dither.
      jo.format = parseFormatRequest(formatName, bits, ditherOpt->count() ? int(dither) : -1);
      if (quality >= 0 && bitrate > 0) throw UsageError("give either --quality or --bitrate, not both");
      jo.format.quality = quality;
      jo.format.bitrateKbps = bitrate;
      // Has to precede planOutputs, which reads the plan, so that outputs named after their inputs
      // get the extension of the requested format.
      if (!formatName.empty()) plan.extension = formatExtension(formatName);
      std::vector<Task> tasks = planOutputs(plan);
      // With a single task the name may be the user's own from -o, where the format and the
      // extension can contradict each other, as with "--format flac -o out.wav". The names of
      // several outputs are made by planOutputs.
      if (!formatName.empty() && tasks.size() == 1 && !extensionFits(formatName, tasks[0].output))
        throw UsageError("--format " + formatName + " does not fit the name " + tasks[0].output +
                         " (its extension is for " + containerOfExtension(tasks[0].output) + ")");
      return tasks;
    } catch (const std::invalid_argument& e) {
      // The job library reports bad requests as std::invalid_argument, and they become usage
      // errors with status 2. A UsageError thrown inside the block is a runtime_error, so this
      // handler does not see it; other exceptions go on to main and give status 1.
      throw UsageError(e.what());
    }
  }

  // Everything that can be wrong with the command line is settled before the library is loaded, a
  // folder made or a file processed, so a usage error leaves nothing behind on disk.
  int run(const CLI::App& cmd) {
    refuseLeftovers(cmd);
    const std::optional<AlbumMode> album = settle();
    const std::vector<Task> tasks = planTasks();
    const std::unique_ptr<Library> lib = loadLibrary(c.plugin);
    if (!lib) return kExitFailure;
    // -d makes its folder, as mkdir -p would (a dry run writes nothing).
    if (!plan.dir.empty() && !jo.dryRun) makeFolders(plan.dir);
    // Needs the planned tasks for their number, and must be set before any job starts, since the
    // jobs work from this one jo.
    jo.meterThread = meterThreadFor(c.jobs, tasks.size());
    double wall = 0;
    std::vector<JobResult> results;
    AlbumSummary summary;
    if (album) {
      results = runAlbum(*lib, tasks, jo, *album, c, summary, wall);
    } else {
      // The jobs borrow the library, the tasks and jo by reference. All three belong to this run
      // and stay in place until runBatch returns; each job touches only the task of its own index.
      results = runBatch(
          tasks.size(), batchOptions(c), [&](std::size_t i, Progress& p) { return processTask(*lib, tasks[i], jo, p); },
          wall);
    }
    // With the audio on standard output, the report goes to standard error.
    std::ostream& report = plan.output == "-" ? std::cerr : std::cout;
    // The JSON report is built from all results, failed ones included. The tables below show
    // successful files only, and the album's table appears only if the album as a whole succeeded.
    if (c.json) {
      report << reportText(reportJson(results, true, wall, album ? &summary : nullptr));
    } else {
      for (const auto& r : results)
        if (r.ok) report << processTable(r) << "\n";
      if (album && summary.ok) report << albumTable(summary, results.size()) << "\n";
      if (!c.quiet && !allFailed(results)) report << throughputLine(results, wall);
    }
    return anyFailed(results) ? kExitFailure : kExitOk;
  }
};

// ---- demo

struct DemoCommand {
  Common c;
  bool force = false;
  // A list, although only one folder is allowed: a second name is then collected and refused by
  // run with a clear message, not left over as an unknown option.
  std::vector<std::string> dirs;

  void declare(CLI::App& cmd, HelpFormatter& help) {
    help.page(&cmd, {"[DIR] [OPTIONS]",
                     "Makes ten seconds of stereo test music at 48 kHz with drum peaks at\n"
                     "+3 dBFS, limits it to a true-peak ceiling of -1 dBTP (inter-sample\n"
                     "detection and the true-peak guard on) at thresholds of 0, -6 and -12 dB\n"
                     "and to a target of -14 LUFS, prints the before/after table and writes\n"
                     "into DIR (default ./zentiq-demo):\n"
                     "  input.wav, limited-0dB.wav, limited-6dB.wav, limited-12dB.wav,\n"
                     "  target-14LUFS.wav and a .png plot beside each output.\n"
                     "Files already in DIR are never replaced unless --force is given.\n",
                     "", "[DIR]"});
    cmd.add_option("DIR", dirs, "the folder to write into");
    cmd.add_flag("--force", force, "replace the files of an earlier demo")->group(kOther);
    addQuiet(cmd, c, "no progress bar");
    addPlugin(cmd, c);
    addHelp(cmd);
  }

  int run(const CLI::App& cmd) const {
    refuseLeftovers(cmd);
    if (dirs.size() > 1) throw UsageError("demo takes at most one folder");
    const std::string dir = dirs.empty() ? "zentiq-demo" : dirs[0];
    if (dir.empty()) throw UsageError("demo needs a folder name, not an empty one");
    makeFolders(dir);
    // The name gives both the .wav and the .png. A target, where present, makes the job choose the
    // threshold itself, so the code beside it is only the value it is given to begin with.
    struct Setting {
      const char* name;
      int thresholdCode;
      std::optional<double> target;
    };
    // Codes of 60 and 120 are thresholds of -6 and -12 dB. The order matters: the closing lines
    // take results[n - 1] as the run with the loudness target, so that entry must stay last.
    const Setting settings[] = {
        {"limited-0dB", 0, {}}, {"limited-6dB", 60, {}}, {"limited-12dB", 120, {}}, {"target-14LUFS", 0, -14.0}};
    const std::size_t n = std::size(settings);
    const std::string input = joinPath(dir, "input.wav");
    // Every file the demo writes is checked before it writes any: files
    // already there are replaced only with --force, and only if regular.
    try {
      checkReplaceable(input, force);
      // Together with input.wav this makes nine files: four settings with two files each, and the
      // input. The names are put together the same way in the jobs below and must stay in step, or
      // a file would be written that was not checked.
      for (const Setting& s : settings)
        for (const char* ext : {".wav", ".png"}) checkReplaceable(joinPath(dir, std::string(s.name) + ext), force);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "zentiq: demo: %s\n", e.what());
      return kExitFailure;
    }
    // Loaded before the test signal is written, so that a missing plug-in does not leave a lone
    // input.wav in the folder.
    const std::unique_ptr<Library> lib = loadLibrary(c.plugin);
    if (!lib) return kExitFailure;
    try {
      // Float samples: the test signal goes above full scale.
      const std::vector<float> signal = makeDemoSignal();
      OutputFormat f;
      f.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
      OutputFile out(input, f, 2, kDemoRate, {});
      // The samples are interleaved stereo and the call counts frames, hence half the number of
      // floats: ten seconds at 48 kHz are 480000 frames from 960000 floats.
      out.writeFloats(signal.data(), signal.size() / 2);
      // The jobs read this file back as their input, so it has to be complete under its final name
      // before the batch starts.
      out.commit(force);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "zentiq: %s: %s\n", input.c_str(), e.what());
      return kExitFailure;
    }

    double wall = 0;
    const std::vector<JobResult> results = runBatch(
        n, batchOptions(c),
        [&](std::size_t i, Progress& p) {
          // Each job builds its own options, since thresholds and targets differ. Whatever is not
          // set here, such as the ceiling, inter-sample detection and the true-peak guard, stays
          // at the JobOptions default. All four jobs read the same input but write different
          // files, so they can run side by side.
          JobOptions jo;
          jo.meterThread = meterThreadFor(c.jobs, n);
          jo.settings.thresholdCode = settings[i].thresholdCode;
          jo.targetLufs = settings[i].target;
          jo.force = force;
          Task t;
          t.input = input;
          t.output = joinPath(dir, std::string(settings[i].name) + ".wav");
          t.plot = joinPath(dir, std::string(settings[i].name) + ".png");
          return processTask(*lib, t, jo, p);
        },
        wall);
    // The table and the closing lines index all four results, so one failure ends the demo without
    // them.
    if (anyFailed(results)) return kExitFailure;

    // Every job measures the same input, so the figures before limiting can come from any of them;
    // the first is used for the input's row.
    const JobResult& first = results[0];
    std::cout << "zentiq demo: " << kDemoSeconds << " s of stereo test music at " << kDemoRate
              << " Hz, limited to a true-peak ceiling of -1 dBTP (inter-sample peak detection on;\n"
              << "the plug-in's output control is lowered where the true peak would pass it)\n"
              << "plug-in library: " << lib->path() << "\n\n";
    // The column widths, 90 characters in all, appear three times: in these two heading lines and
    // in row below. A change to one has to be made in all three.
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
      // The settings are taken from the result, not from the table above, because the job may have
      // changed them: the target run picks its own threshold, and the guard can lower the output
      // control. A ceiling code moved from 10 to 13 shows as -1.3 dB.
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
};

// ---- live

struct LiveCommand {
  // The parse fills the options and run passes them to liveEnable as they are. The three
  // subcommands belong to the CLI::App; the pointers are kept to ask which of them was given.
  LiveOptions o;
  CLI::App *enableCmd = nullptr, *disableCmd = nullptr, *statusCmd = nullptr;

  void declare(CLI::App& cmd, HelpFormatter& help) {
    help.page(&cmd, {"enable|disable|status [OPTIONS]",
                     "A \"Zentiq limiter\" sink in front of PipeWire's default output: what is\n"
                     "played into the sink leaves limited, into that output (docs/live.md).\n",
                     "", "enable|disable|status"});
    // Exactly one subcommand is required, so a bare "zentiq live" already fails in the parse as a
    // usage error, and run can rely on one having been chosen.
    cmd.require_subcommand(1, 1);
    enableCmd = cmd.add_subcommand("enable", "put the sink in front of the default output, now and at every start");
    disableCmd = cmd.add_subcommand("disable", "take the sink away and remove its files");
    statusCmd = cmd.add_subcommand("status", "say whether the sink runs, into what and with which controls");
    help.page(enableCmd, {"[--preset NAME | --threshold DB --ceiling DB] [OPTIONS]",
                          "Writes pipewire.conf.d/zentiq-limiter.conf in the user's configuration\n"
                          "folder ($XDG_CONFIG_HOME or ~/.config), which the PipeWire daemon loads\n"
                          "when it starts, and runs the same sink at once in a 'pipewire -c' process\n"
                          "of its own: no restart, no logout. The LV2 plug-in where PipeWire loads\n"
                          "LV2 and the bundle is on the LV2 search path, else the LADSPA one. Files\n"
                          "it did not write are never replaced.\n",
                          "", ""});
    help.page(disableCmd, {"",
                           "Stops the sink, gives the default output back and removes the files\n"
                           "enable wrote.\n",
                           "", ""});
    help.page(statusCmd, {"",
                          "Says whether the sink runs, into which output, with which controls and\n"
                          "plug-in. Exit status 1 when it does not run.\n",
                          "", ""});
    constexpr const char* kLimiter = "Limiter";
    // The name is stored unchecked and judged by liveEnable. These presets are settings of the LV2
    // bundle and have nothing to do with the delivery targets that findPreset knows.
    enableCmd
        ->add_option("--preset", o.preset,
                     "safety (the default: -0.5 dB threshold and ceiling), streaming or broadcast: the LV2 "
                     "bundle's presets")
        ->type_name("NAME")
        ->group(kLimiter);
    // Only the form of the number is checked here. It stays in dB, not a level code, and in an
    // optional, so that liveEnable can tell a missing threshold from 0 and judge the range and the
    // combination with --preset and --ceiling.
    enableCmd->add_option("--threshold")
        ->description("threshold, -30 .. 0 dB (default 0)")
        ->type_name("DB")
        ->group(kLimiter)
        ->each([this](const std::string& v) { o.threshold = parseNumber("--threshold", v); });
    enableCmd->add_option("--ceiling")
        ->description("output ceiling, -30 .. 0 dB (default -1)")
        ->type_name("DB")
        ->group(kLimiter)
        ->each([this](const std::string& v) { o.ceiling = parseNumber("--ceiling", v); });
    enableCmd->add_option("--channels")
        ->description("stereo (2, the default) or 5.1 (6)")
        ->type_name("2|6")
        ->group(kLimiter)
        ->each([this](const std::string& v) {
          // Compared as text, so "2.0" is refused, although parseWhole would take it.
          if (v != "2" && v != "6") throw UsageError("--channels takes 2 or 6, not '" + v + "'");
          o.channels = v == "6" ? 6 : 2;
        });
    enableCmd->add_flag("--default", o.makeDefault, "make the limiter the default output")->group(kOther);
    enableCmd->add_option("--edition")
        ->description("the plug-in edition to use (default: as above)")
        ->type_name("lv2|ladspa")
        ->group(kOther)
        ->each([this](const std::string& v) {
          if (v != "lv2" && v != "ladspa") throw UsageError("--edition takes lv2 or ladspa, not '" + v + "'");
          o.edition = v == "lv2" ? Edition::lv2 : Edition::ladspa;
        });
    enableCmd->add_option("--plugin", o.ladspaPath, "the zentiq.so of the LADSPA edition")
        ->type_name("PATH")
        ->group(kOther);
    for (CLI::App* sub : {enableCmd, disableCmd, statusCmd}) {
      // Lets unknown options through to run, which names them together with the right help
      // command.
      sub->allow_extras();
      addHelp(*sub);
    }
    addHelp(cmd);
  }

  int run() const {
    // A CLI::App converts to true when it was given on the command line. As one of the three must
    // have been, the last needs no test.
    const CLI::App* chosen = *enableCmd ? enableCmd : *disableCmd ? disableCmd : statusCmd;
    for (const std::string& s : chosen->remaining())
      throw UsageError("unknown option '" + s + "'; see 'zentiq live " + chosen->get_name() + " --help'");
    try {
      if (chosen == enableCmd) liveEnable(o, std::cout);
      if (chosen == disableCmd) liveDisable(std::cout);
      // Only status has an answer to pass on, and a sink that does not run gives 1, so scripts can
      // test for it. enable and disable report trouble by throwing and otherwise reach the success
      // at the end.
      if (chosen == statusCmd) return liveStatus(std::cout) ? kExitOk : kExitFailure;
    } catch (const LiveUsageError& e) {
      // LiveUsageError derives from LiveError, so its handler has to come first, or bad options
      // would exit with 1 instead of 2. Throwing it on as UsageError leaves the printing to main.
      throw UsageError("live " + chosen->get_name() + ": " + e.what());
    } catch (const LiveError& e) {
      std::fprintf(stderr, "zentiq: live %s: %s\n", chosen->get_name().c_str(), e.what());
      return kExitFailure;
    }
    return kExitOk;
  }
};

// Printed at the foot of the tool's help. The signal numbers follow the shell's custom of 128 plus
// the signal: 128 + 2 for SIGINT and 128 + 15 for SIGTERM.
const char* const kExitStatus =
    "Exit status: 0 success; 1 a file could not be processed (or a loudness\n"
    "target was out of reach); 2 usage error; 130 interrupted (SIGINT), 143\n"
    "terminated (SIGTERM), 128 + N for the other signals it stops on.\n"
    "Run 'zentiq COMMAND --help' for the options of a command.\n";

int commandVersion() {
  std::cout << "zentiq " << ZENTIQ_VERSION << "\n";
  // The version line is already out at this point, so it is seen even when the library cannot be
  // loaded; the reason then follows it on standard output and the status is 1.
  try {
    auto lib = Library::load("");
    std::cout << "plug-in library: " << lib->path() << "\n";
  } catch (const std::exception& e) {
    std::cout << e.what() << "\n";
    return kExitFailure;
  }
  return kExitOk;
}

// The tool's commands, each with its options, and the help of each.
struct Tool {
  // The options declared on app write into the command structs below through references and
  // captured this pointers. A Tool must therefore stay where it was built, neither copied nor
  // moved, for as long as app is used.
  CLI::App app{"", "zentiq"};
  std::shared_ptr<HelpFormatter> help = std::make_shared<HelpFormatter>();
  ProcessCommand process;
  AnalyzeCommand analyze;
  DemoCommand demo;
  LiveCommand live;
  bool version = false;
  std::vector<std::string> topic;
  CLI::App *processCmd, *analyzeCmd, *demoCmd, *presetsCmd, *liveCmd, *helpCmd;

  Tool() {
    // A subcommand takes over the formatter and the option defaults when it is added, so both have
    // to be set on app before the first add_subcommand.
    app.formatter(help);
    // An option given twice counts as given once, with its last value.
    app.option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
    app.require_subcommand(0, 1);
    // An unknown first word is kept as a leftover instead of failing in the parse, and run reports
    // it as an unknown command.
    app.allow_extras();
    help->page(&app, {"COMMAND [OPTIONS] [FILES]",
                      "Limit and measure sound files with the zentiq look-ahead peak limiter.\n", kExitStatus, ""});
    processCmd = app.add_subcommand("process", "limit files (to a loudness target with --target-lufs)");
    analyzeCmd =
        app.add_subcommand("analyze", "measure loudness, loudness range, sample and true peak")->alias("analyse");
    demoCmd = app.add_subcommand(
        "demo",
        "make a test signal, limit it at a few settings, write the files, the table and the plots into DIR (default "
        "./zentiq-demo)");
    presetsCmd = app.add_subcommand("presets", "list the named delivery targets of --preset");
    liveCmd =
        app.add_subcommand("live", "a \"Zentiq limiter\" sink in front of the desktop's default output (PipeWire)");
    helpCmd = app.add_subcommand("help", "show help for a command");
    for (CLI::App* cmd : {processCmd, analyzeCmd, demoCmd}) cmd->allow_extras();
    process.declare(*processCmd, *help);
    analyze.declare(*analyzeCmd, *help);
    demo.declare(*demoCmd, *help);
    live.declare(*liveCmd, *help);
    help->page(presetsCmd, {"", "Lists the named delivery targets of --preset.\n", "", ""});
    help->page(helpCmd, {"[COMMAND]", "Shows the help of a command, or of the tool.\n", "", "[COMMAND]"});
    helpCmd->add_option("COMMAND", topic);
    addHelp(*presetsCmd);
    addHelp(*helpCmd);
    app.set_help_flag("-h,--help", "show this help")->group(kOther);
    app.add_flag("-V,--version", version, "show the version and the plug-in library in use")->group(kOther);
  }

  // The help of the command named, else the tool's.
  std::string helpOf(const std::string& name) const {
    // check_name also knows aliases, so "help analyse" finds the page of analyze. A name that
    // matches no command falls through to the tool's page and is not treated as an error.
    for (const CLI::App* cmd : {processCmd, analyzeCmd, demoCmd, presetsCmd, liveCmd, helpCmd})
      if (!name.empty() && cmd->check_name(name)) return cmd->help();
    // The tool's own page (app.help() would give the chosen command's).
    return help->make_help(&app, app.get_name(), CLI::AppFormatMode::Normal);
  }

  int run(int argc, char** argv) {
    if (argc < 2) {
      // Without arguments the help goes to standard error with the usage status, while help that
      // was asked for goes to standard output with status 0.
      std::fputs(app.help().c_str(), stderr);
      return kExitUsage;
    }
    try {
      app.parse(argc, argv);
    } catch (const CLI::CallForHelp&) {
      // CallForHelp is itself a ParseError, so it must be caught first, or --help would end as a
      // usage error. After a command was named, app.help() gives that command's page.
      std::fputs(app.help().c_str(), stdout);
      return kExitOk;
    } catch (const CLI::ParseError& e) {
      throw UsageError(e.what() + seeHelp());
    }
    // Tested before the commands, so --version wins even if one was named as well.
    if (version) return commandVersion();
    // remaining() without an argument lists only the top level's leftovers. Those of a command
    // stay with it and are refused in its own run.
    if (!app.remaining().empty()) throw UsageError("unknown command '" + app.remaining()[0] + "'; run 'zentiq --help'");
    if (*processCmd) return process.run(*processCmd);
    if (*analyzeCmd) return analyze.run(*analyzeCmd);
    if (*demoCmd) return demo.run(*demoCmd);
    if (*liveCmd) return live.run();
    if (*presetsCmd) {
      std::cout << presetTable();
      return kExitOk;
    }
    if (*helpCmd) {
      std::fputs(helpOf(topic.empty() ? "" : topic[0]).c_str(), stdout);
      return kExitOk;
    }
    std::fputs(app.help().c_str(), stderr);
    return kExitUsage;
  }

  // "; see 'zentiq COMMAND --help'" for the command being parsed.
  std::string seeHelp() const {
    // After a failed parse this still holds the command that was reached, so a missing value in
    // "zentiq process --bits" points to 'zentiq process --help'. Only the top level is looked at:
    // an error in "live enable" points to the help of live.
    const auto chosen = app.get_subcommands();
    return "; see 'zentiq " + (chosen.empty() ? std::string() : chosen[0]->get_name() + " ") + "--help'";
  }
};

}  // namespace
}  // namespace zq

// The handlers are installed before anything else, so that they are in place before any output is
// begun. Tool's constructor declares the commands; run parses, picks one and returns its exit
// status. Whatever a command does not catch ends here, with UsageError ahead of std::exception,
// from which it derives, so that it keeps its own status.
int main(int argc, char** argv) {
  zq::installSignalHandlers();
  try {
    zq::Tool tool;
    return tool.run(argc, argv);
  } catch (const zq::UsageError& e) {
    std::fprintf(stderr, "zentiq: %s\n", e.what());
    return zq::kExitUsage;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "zentiq: %s\n", e.what());
    return zq::kExitFailure;
  }
}
