/*
 * Turns the keyword arguments of a Python call into job options, plans output names, and runs one
 * file through the job library's processing or analysis, giving back the report as text. Values
 * pass through small checkers that raise a Python exception naming the option, and fileOptions
 * gathers the results in a FileOptions, which planOutputs and processFile read later. Python
 * objects are touched only while the interpreter lock is held; processing and analysis run with it
 * released and leave their outcome in a JobResult. The libraries already loaded are the one state
 * shared between calls, in a map behind a mutex.
 */
#include "jobs.h"

#include <cmath>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>

#include "processors.h"
#include "zentiq_job.h"

namespace py = pybind11;

namespace zentiq::python {
namespace {

double number(const char* name, const py::handle& v) {
  // In Python bool is a subclass of int, so without the first test True would pass as the number
  // 1.
  if (py::isinstance<py::bool_>(v) || !(py::isinstance<py::int_>(v) || py::isinstance<py::float_>(v)))
    throw py::type_error(std::string(name) + " must be a number, not " + std::string(py::str(py::type::of(v))));
  const double d = v.cast<double>();
  // numberIn relies on this: NaN compares false with both bounds and would slip through its range
  // test.
  if (!std::isfinite(d))
    throw py::value_error(std::string(name) + " must be a finite number, not " + py::repr(v).cast<std::string>());
  return d;
}

// Both bounds are allowed values: a ceiling_db of exactly -30 or 0 passes.
double numberIn(const char* name, const py::handle& v, double lo, double hi, const char* unit) {
  const double d = number(name, v);
  if (d < lo || d > hi)
    throw py::value_error(std::string(name) + " must lie between " + zq::num(lo, "%g") + " and " + zq::num(hi, "%g") +
                          " " + unit + ", not " + py::repr(v).cast<std::string>());
  return d;
}

// Accepts a float that holds a whole number: 48000.0 gives 48000, 48000.5 raises ValueError. The
// range is checked first, so the cast to int cannot overflow as long as lo and hi fit an int.
int wholeIn(const char* name, const py::handle& v, double lo, double hi, const char* unit) {
  const double d = numberIn(name, v, lo, hi, unit);
  if (d != std::floor(d))
    throw py::value_error(std::string(name) + " takes whole " + unit + ", not " + py::repr(v).cast<std::string>());
  return static_cast<int>(d);
}

// Strict on purpose of type: 1, 0 and "yes" raise TypeError instead of being read as truth values.
bool flag(const char* name, const py::handle& v) {
  if (!py::isinstance<py::bool_>(v))
    throw py::type_error(std::string(name) + " must be True or False, not " + py::repr(v).cast<std::string>());
  return v.cast<bool>();
}

std::string text(const char* name, const py::handle& v) {
  if (!py::isinstance<py::str>(v))
    throw py::type_error(std::string(name) + " must be a str, not " + std::string(py::str(py::type::of(v))));
  return v.cast<std::string>();
}

// The zentiq.so each path names ("" for the tool's own search), loaded once.
const zq::Library& library(const std::string& path) {
  static std::mutex m;
  static std::map<std::string, std::unique_ptr<zq::Library>> loaded;
  // Held during the load as well, so two threads asking for the same path cannot both load it.
  // Entries are never erased, which keeps the returned reference valid after the lock is gone.
  std::lock_guard<std::mutex> lock(m);
  auto& slot = loaded[path];
  // If load throws, the slot stays null and the next call for this path tries again.
  if (!slot) slot = zq::Library::load(path);
  return *slot;
}

// The options process_file takes, by their Python names.
const char* const kProcessOptions[] = {
    "threshold_db", "ceiling_db", "isp",     "link",  "target_lufs",     "preset",          "format",      "bits",
    "dither",       "quality",    "bitrate", "force", "true_peak_guard", "max_limiting_db", "best_effort", "dual_mono",
    "dry_run",      "rate",       "plugin",  "plot",
};

}  // namespace

FileOptions fileOptions(const py::kwargs& options) {
  FileOptions f;
  zq::JobOptions& jo = f.job;
  const std::set<std::string> known(std::begin(kProcessOptions), std::end(kProcessOptions));
  std::map<std::string, py::handle> given;
  for (const auto& [key, value] : options) {
    const std::string k = py::str(key);
    // Names are checked before None is skipped, so a misspelt option raises even when its value is
    // None.
    if (!known.count(k)) throw py::type_error("unknown option '" + k + "'; see help(zentiq.process_file)");
    // These handles are borrowed from options and must not outlive this call; what goes into f is
    // converted first.
    if (!value.is_none()) given[k] = value;
  }
  auto has = [&](const char* k) { return given.count(k) != 0; };
  auto at = [&](const char* k) { return given.at(k); };
  if (has("threshold_db"))
    jo.settings.thresholdCode =
        zq::levelCode(static_cast<float>(numberIn("threshold_db", at("threshold_db"), -30, 0, "dB")));
  if (has("ceiling_db"))
    jo.settings.ceilingCode = zq::levelCode(static_cast<float>(numberIn("ceiling_db", at("ceiling_db"), -30, 0, "dB")));
  if (has("isp")) jo.settings.isp = flag("isp", at("isp"));
  // linkMode throws std::invalid_argument, which pybind11 passes to Python as ValueError.
  if (has("link")) jo.settings.link = linkMode(text("link", at("link")));
  if (has("true_peak_guard")) jo.truePeakGuard = flag("true_peak_guard", at("true_peak_guard"));
  if (has("target_lufs")) jo.targetLufs = numberIn("target_lufs", at("target_lufs"), -70, 0, "LUFS");
  if (has("max_limiting_db")) jo.maxLimitingDb = numberIn("max_limiting_db", at("max_limiting_db"), 0, 60, "dB");
  if (has("best_effort")) jo.bestEffort = flag("best_effort", at("best_effort"));
  if (has("dual_mono")) jo.dualMono = flag("dual_mono", at("dual_mono"));
  if (has("dry_run")) jo.dryRun = flag("dry_run", at("dry_run"));
  if (has("force")) jo.force = flag("force", at("force"));
  if (has("rate")) jo.rate = wholeIn("rate", at("rate"), 2000, 384000, "Hz");
  if (has("plugin")) f.plugin = text("plugin", at("plugin"));
  if (has("plot")) f.plot = text("plot", at("plot"));
  if (has("preset")) {
    const std::string name = text("preset", at("preset"));
    const zq::Preset* preset = zq::findPreset(name);
    if (!preset) throw py::value_error("unknown preset '" + name + "'; zentiq.presets() lists them");
    if (has("target_lufs") || has("ceiling_db"))
      throw py::value_error("preset " + name + " sets the target and the ceiling; drop target_lufs and ceiling_db");
    jo.targetLufs = preset->lufs;
    jo.settings.ceilingCode = zq::levelCode(static_cast<float>(preset->ceiling));
    jo.preset = preset->name;
  }
  // Has to follow the preset block: a preset fills targetLufs too, and threshold_db conflicts with
  // a target from either source.
  if (has("threshold_db") && jo.targetLufs)
    throw py::value_error("the loudness target chooses the threshold; drop threshold_db");
  if (has("quality") && has("bitrate")) throw py::value_error("give either quality or bitrate, not both");
  const std::string formatName = has("format") ? text("format", at("format")) : "";
  // Going through str lets bits=24 and bits="24" mean the same.
  const std::string bits = has("bits") ? py::str(at("bits")).cast<std::string>() : "";
  // Three states: -1 for not given, 0 for False, 1 for True.
  const int dither = has("dither") ? int(flag("dither", at("dither"))) : -1;
  try {
    jo.format = zq::parseFormatRequest(formatName, bits, dither);
    if (!formatName.empty()) f.extension = zq::formatExtension(formatName);
  } catch (const std::invalid_argument& e) {
    throw py::value_error(e.what());
  }
  // quality and bitrate come after parseFormatRequest, whose result replaces the whole of
  // jo.format and would wipe them.
  if (has("quality")) jo.format.quality = numberIn("quality", at("quality"), 0, 10, "");
  if (has("bitrate")) jo.format.bitrateKbps = wholeIn("bitrate", at("bitrate"), 6, 1536, "kbit/s");
  f.formatName = formatName;
  return f;
}

namespace {

// Callers fill either output or dir and leave the other empty: processFile names one output,
// planOutputs a folder. A request the planner refuses becomes a ValueError.
std::vector<zq::Task> plan(const std::vector<std::string>& inputs, const std::string& output, const std::string& dir,
                           const std::string& plot, const std::string& extension) {
  zq::PlanRequest request;
  request.inputs = inputs;
  request.output = output;
  request.dir = dir;
  request.plot = plot;
  request.extension = extension;
  try {
    return zq::planOutputs(request);
  } catch (const std::invalid_argument& e) {
    throw py::value_error(e.what());
  }
}

}  // namespace

std::vector<PlannedOutput> planOutputs(const std::vector<std::string>& inputs, const std::string& dir,
                                       const FileOptions& f) {
  const std::vector<zq::Task> tasks = plan(inputs, "", dir, f.plot, f.extension);
  std::vector<PlannedOutput> planned;
  planned.reserve(tasks.size());
  // A task's error text is handed on as data, so one bad input does not hide the plan of the
  // others.
  for (const zq::Task& t : tasks) planned.push_back({t.input, t.output, t.error});
  return planned;
}

std::string processFile(const std::string& input, const std::string& output, const FileOptions& f) {
  if (input == "-" || output == "-")
    throw py::value_error("'-' (standard input or output) is the command line's; process_file takes file names");
  const zq::Task task = plan({input}, output, "", f.plot, f.extension).at(0);
  // Tests the name from the plan, and only when format= was given.
  if (!f.formatName.empty() && !zq::extensionFits(f.formatName, task.output))
    throw py::value_error("format " + f.formatName + " does not fit the name " + task.output +
                          " (its extension is for " + zq::containerOfExtension(task.output) + ")");
  zq::JobResult r;
  {
    // Nothing in this block may touch a Python object; waiting for the library mutex also happens
    // without the interpreter lock.
    py::gil_scoped_release release;
    const zq::Library* lib = nullptr;
    try {
      lib = &library(f.plugin);
    } catch (const std::exception& e) {
      // A library that fails to load ends up in the report like other failures of the job, not as
      // an exception; lib stays null and processing is skipped.
      r.input = task.input;
      r.output = task.output;
      r.error = e.what();
    }
    zq::Progress progress;
    if (lib) r = zq::processTask(*lib, task, f.job, progress);
  }
  return zq::reportText(zq::reportJson(r, true));
}

std::string analyzeFile(const std::string& path, bool dualMono) {
  zq::JobResult r;
  {
    py::gil_scoped_release release;
    r = zq::analyzeFile(path, nullptr, dualMono);
  }
  return zq::reportText(zq::reportJson(r, false));
}

py::list presets() {
  py::list list;
  for (const zq::Preset& p : zq::presets())
    list.append(py::dict(py::arg("name") = p.name, py::arg("target_lufs") = p.lufs, py::arg("ceiling_db") = p.ceiling,
                         py::arg("use") = p.use, py::arg("source") = p.source));
  return list;
}

}  // namespace zentiq::python
