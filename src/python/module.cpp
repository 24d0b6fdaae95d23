// The compiled part of the Python package zentiq: numpy arrays through the
// plug-ins linked into this module (limiter.h). Every check of an argument
// happens here, before any sample is touched, and fails as a Python
// exception; samples are processed with the interpreter lock released.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <memory>
#include <stdexcept>
#include <string>

#include "jobs.h"
#include "processors.h"

namespace py = pybind11;
using zentiq::python::Layout;
using zentiq::python::Limiter;
using zentiq::python::Maximizer;
using zentiq::python::Processor;

namespace {

// The match is exact and case-sensitive; another spelling raises ValueError.
Layout layoutNamed(const std::string& name) {
  if (name == "interleaved") return Layout::interleaved;
  if (name == "planar") return Layout::planar;
  throw py::value_error("layout must be 'interleaved' (frames, channels) or 'planar' (channels, frames), not '" + name +
                        "'");
}

std::string shapeText(const py::array& x) {
  std::string s = "(";
  for (py::ssize_t i = 0; i < x.ndim(); ++i) s += (i ? ", " : "") + std::to_string(x.shape(i));
  // Follows Python's way of writing tuples, where a single element keeps its comma: (480,) against
  // (480, 2).
  return s + (x.ndim() == 1 ? ",)" : ")");
}

// The frames of x for this limiter and layout; throws for a wrong dtype,
// shape or memory order.
std::size_t framesOf(const Processor& lim, const py::array& x, Layout layout) {
  // Compares dtype objects by identity and converts nothing, so float64 or a float32 of foreign
  // byte order is refused. A silent conversion would make a copy, and in_place=True could then no
  // longer write into the caller's array.
  if (!x.dtype().is(py::dtype::of<float>()))
    throw py::type_error("x must be a numpy array of float32, not " + std::string(py::str(x.dtype())) +
                         " (convert with x.astype(numpy.float32))");
  const int ch = lim.channels();
  const bool interleaved = layout == Layout::interleaved;
  const std::string expected = ch == 1 ? "(frames,) or " : "";
  const std::string want =
      interleaved ? "(frames, " + std::to_string(ch) + ")" : "(" + std::to_string(ch) + ", frames)";
  std::size_t frames = 0;
  // The one-dimensional form is for a single channel only. In two dimensions the channel axis
  // depends on the layout: for stereo, (480, 2) is 480 interleaved frames and (2, 480) is 480
  // planar ones, while (480, 2) read as planar fails because its first axis is not 2.
  if (x.ndim() == 1 && ch == 1) {
    frames = static_cast<std::size_t>(x.shape(0));
  } else if (x.ndim() == 2 && x.shape(interleaved ? 1 : 0) == ch) {
    frames = static_cast<std::size_t>(x.shape(interleaved ? 0 : 1));
  } else {
    throw py::value_error("x must have the shape " + expected + want + " for a " + std::to_string(ch) +
                          "-channel limiter with layout='" + (interleaved ? "interleaved" : "planar") + "', not " +
                          shapeText(x));
  }
  // The samples are later reached through a bare pointer and index arithmetic without strides, so
  // gaps or another memory order would mix up frames and channels.
  if (!(x.flags() & py::array::c_style))
    throw py::value_error("x must be C-contiguous (a slice or transpose is not; copy it with numpy.ascontiguousarray)");
  return frames;
}

// Checks the layout name, then dtype, shape and memory order, then writeability, and only after
// that allocates or runs. The frame count returned by framesOf is per channel, not the number of
// samples.
py::array process(Processor& lim, const py::array& x, const std::string& layoutName, bool inPlace) {
  const Layout layout = layoutNamed(layoutName);
  const std::size_t frames = framesOf(lim, x, layout);
  if (inPlace && !x.writeable()) throw py::value_error("in_place=True needs a writeable array; x is read-only");
  // With in_place this is a second reference to the same numpy array, so the caller gets x itself
  // back. Otherwise it is a new, uninitialised array of the same shape, which must be filled
  // before it is returned.
  py::array out = inPlace ? x : py::array(x.dtype(), std::vector<py::ssize_t>(x.shape(), x.shape() + x.ndim()));
  // Both pointers are fetched while the interpreter lock is held, since asking an array for its
  // data is a Python-side access; x and out keep the memory alive during the run.
  const float* in = static_cast<const float*>(x.data());
  float* dst = static_cast<float*>(out.mutable_data());
  std::optional<Processor::BadSample> bad;
  {
    // The inner block ends the release before the result is looked at: building the exception or
    // returning the array needs the interpreter lock again.
    py::gil_scoped_release release;
    bad = lim.process(in, dst, frames, layout);
  }
  // Raising here drops a newly allocated output array, so its unfilled contents never reach the
  // caller.
  if (bad)
    throw py::value_error("x holds a sample that is not a finite number (NaN or infinite) at frame " +
                          std::to_string(bad->frame) + ", channel " + std::to_string(bad->channel) +
                          "; nothing was processed");
  return out;
}

// Setters wait for a process call running on another thread to finish.
template <class P, class Set, class Value>
void setReleased(P& lim, Set set, Value v) {
  // A setter may have to wait for the instance's mutex while a long run holds it. Waiting with the
  // interpreter lock held would stop the other Python threads for that time. If the setter throws,
  // the lock is taken back during unwinding, before pybind11 builds the Python exception. P and
  // Set are deduced separately, because the member pointer may name Processor while the object is
  // a Limiter or a Maximizer.
  py::gil_scoped_release release;
  (lim.*set)(v);
}

const char* const kModuleDoc = R"(Look-ahead brick-wall peak limiting of numpy arrays.

Limiter     one mono, stereo or 5.1 plug-in instance, fed block by block
Maximizer   the staged maximizer: up to four of them in series
)";

// The signature and defaults in the first line are plain text; the ones that act are the py::arg
// values in the module body, so a change has to be made in both places. An example of the level
// rule: threshold_db=-6 with ceiling_db=-1 raises quiet signal by -1 - (-6) = 5 dB.
const char* const kLimiterDoc =
    R"(Limiter(channels, sample_rate, threshold_db=0.0, ceiling_db=0.0, isp=False, link="quad-center")

One instance of the mono (1 channel), stereo (2) or 5.1 (6) plug-in: the
same code and the same output, bit for bit, as the LADSPA plug-in run by a
host in blocks of any size. Feed it the signal in consecutive blocks with
process(); the output is the input delayed by `latency` frames and limited,
the plug-in's delay included (the first `latency` output frames come from
the silence the instance starts with).

channels     1, 2 or 6; 5.1 channels in the order front left, front right,
             centre, LFE, back left, back right
sample_rate  2000 .. 384000 Hz
threshold_db -30 .. 0: signal below it is raised by ceiling_db - threshold_db
ceiling_db   -30 .. 0: no output sample goes above it
isp          inter-sample peak detection (6 more frames of delay)
link         6 channels: how the front/back, centre and LFE groups share
             gain: "all", "quad-center", "center-to-quad" or "none"

The controls are properties that may change between process() calls; like
the plug-in's controls they take effect at the start of the next call, in
steps of 0.1 dB. Calls on one instance from several threads take turns;
different instances run at the same time (the interpreter lock is released
while samples are processed).
)";

// Describes the checks made by framesOf and process above, and has to change along with them.
// Limiter and Maximizer both show this text.
const char* const kProcessDoc = R"(process(x, layout="interleaved", in_place=False) -> numpy.ndarray

Limits the next len(x) frames. x is a C-contiguous float32 array of shape
(frames, channels) with layout="interleaved" or (channels, frames) with
layout="planar"; a 1-channel limiter also takes shape (frames,). Returns a
new array of the same shape, or x itself, overwritten, with in_place=True.

Raises TypeError for another dtype, ValueError for a wrong shape, a
non-contiguous or (in place) read-only array, and for NaN or infinite
samples: the plug-in would mute those; here nothing is processed and the
instance stays as it was.
)";

// Python's repr gives the shortest text that reads back as the same double: -0.1 stays "-0.1",
// where std::to_string would give "-0.100000". It creates Python objects, so the interpreter lock
// must be held.
std::string floatText(double v) { return py::repr(py::float_(v)).cast<std::string>(); }

// What Limiter and Maximizer share: processing and the controls of both.
template <class P>
void shared(py::class_<P>& c) {
  // The lambdas take P, the class being registered, because Processor itself is not registered
  // with pybind11. The setters go through setReleased, and the link setter turns the name into a
  // mode before that, so an unknown name fails without waiting for a running process call.
  c.def(
       "process",
       [](P& p, const py::array& x, const std::string& layout, bool inPlace) { return process(p, x, layout, inPlace); },
       kProcessDoc, py::arg("x"), py::arg("layout") = "interleaved", py::arg("in_place") = false)
      .def(
          "reset", [](P& p) { p.reset(); },
          "Starts again from silence, as a newly made instance does (the controls stay).")
      .def_property_readonly(
          "channels", [](const P& p) { return p.channels(); }, "Channels: 1, 2 or 6.")
      .def_property_readonly(
          "sample_rate", [](const P& p) { return p.sampleRate(); }, "Sample rate in Hz.")
      .def_property_readonly(
          "latency", [](const P& p) { return p.latency(); },
          "Frames of delay between input and output at the settings the next process() takes.")
      .def_property(
          "ceiling_db", [](const P& p) { return p.ceiling(); },
          [](P& p, double v) { setReleased(p, &Processor::setCeiling, v); }, "Output ceiling, -30 .. 0 dB.")
      .def_property(
          "isp", [](const P& p) { return p.isp(); }, [](P& p, bool v) { setReleased(p, &Processor::setIsp, v); },
          "Inter-sample peak detection on or off.")
      .def_property(
          "link", [](const P& p) { return std::string(zentiq::python::linkName(p.link())); },
          [](P& p, const std::string& name) { setReleased(p, &Processor::setLink, zentiq::python::linkMode(name)); },
          "5.1 group link: 'all', 'quad-center', 'center-to-quad' or 'none' (only 'quad-center' below 6 channels).");
}

// The "stages=3" here is written by hand, while the constructor's real default is
// zentiq::kDefaultStages; the text does not follow a change of that constant. For one stage,
// drive_db=6 with ceiling_db=-1 means a threshold of -1 - 6 = -7 dB.
const char* const kMaximizerDoc =
    R"(Maximizer(channels, sample_rate, drive_db=0.0, ceiling_db=0.0, isp=True, stages=3, link="quad-center")

The staged maximizer: 1 to 4 instances of the mono, stereo or 5.1 plug-in
in series, the drive shared out over them by the stage rule (most of it
early, the earlier stages' ceilings above the final one, inter-sample
detection in the last stage; see stage_controls). Each stage is the plug-in itself, so the output is, bit
for bit, the plug-ins run one after another at those controls. One stage
is the single plug-in with threshold ceiling_db - drive_db.

drive_db     0 .. 30: how far quiet signal is raised in all
ceiling_db   -30 .. 0: the final ceiling
isp          inter-sample peak detection (in the last stage)
stages       1 .. 4
link         6 channels: as for Limiter

process(), reset(), latency (the sum of the stages' delays) and the
threading rules are those of Limiter; the controls may change between
process() calls.
)";

}  // namespace

// The name has to match the file name of the built extension, since Python looks for the init
// function derived from it.
PYBIND11_MODULE(_zentiq, m) {
  m.doc() = kModuleDoc;
  namespace zp = zentiq::python;
  // The job library; zentiq/__init__.py turns the JSON into reports.
  m.def(
      "_process_file",
      [](const std::string& input, const std::string& output, const py::kwargs& options) {
        // fileOptions runs to its end before processFile is entered, so a bad option raises before
        // the output is planned or a library loaded.
        return zp::processFile(input, output, zp::fileOptions(options));
      },
      py::arg("input"), py::arg("output"));
  m.def("_analyze_file", &zp::analyzeFile, py::arg("path"), py::arg("dual_mono") = false);
  m.def(
      "_plan_outputs",
      [](const std::vector<std::string>& inputs, const std::string& dir, const py::kwargs& options) {
        // Gives one (input, output, error) tuple per planned task. An error belonging to a single
        // task is returned in its tuple, whereas a request refused as a whole raises ValueError
        // from planOutputs.
        py::list planned;
        for (const zp::PlannedOutput& p : zp::planOutputs(inputs, dir, zp::fileOptions(options)))
          planned.append(py::make_tuple(p.input, p.output, p.error));
        return planned;
      },
      py::arg("inputs"), py::arg("dir"));
  m.def("presets", &zp::presets,
        "The delivery presets for process_file(preset=...): dicts of name, target_lufs, ceiling_db, use, source.");
  auto limiter = py::class_<Limiter>(m, "Limiter", kLimiterDoc);
  limiter
      .def(py::init([](int channels, long sampleRate, double thresholdDb, double ceilingDb, bool isp,
                       const std::string& link) {
             // The link name and both levels are checked before an instance is made, so a bad
             // value does not cost a plug-in instantiation. The channel count and the rate are
             // checked by the constructor itself.
             const int mode = zp::linkMode(link);
             zp::checkLevel("threshold_db", thresholdDb);
             zp::checkLevel("ceiling_db", ceilingDb);
             // Held by a unique_ptr until it is handed to pybind11, so the instance is freed if a
             // setter below throws.
             auto lim = std::make_unique<Limiter>(channels, sampleRate);
             lim->setThreshold(thresholdDb);
             lim->setCeiling(ceilingDb);
             lim->setIsp(isp);
             // Can still fail although the name is valid: a stereo limiter with link="all" raises
             // here, while the default "quad-center" passes for every channel count.
             lim->setLink(mode);
             return lim;
           }),
           py::arg("channels"), py::arg("sample_rate"), py::arg("threshold_db") = 0.0, py::arg("ceiling_db") = 0.0,
           py::arg("isp") = false, py::arg("link") = "quad-center")
      .def_property(
          "threshold_db", &Limiter::threshold,
          [](Limiter& lim, double v) { setReleased(lim, &Limiter::setThreshold, v); }, "Threshold, -30 .. 0 dB.")
      .def("__repr__", [](const Limiter& lim) {
        // Written as a constructor call with keywords, so the text can be evaluated to make a
        // limiter with the same settings. The signal history inside the instance is not part of
        // it.
        return "zentiq.Limiter(channels=" + std::to_string(lim.channels()) +
               ", sample_rate=" + std::to_string(lim.sampleRate()) + ", threshold_db=" + floatText(lim.threshold()) +
               ", ceiling_db=" + floatText(lim.ceiling()) + ", isp=" + (lim.isp() ? "True" : "False") + ", link='" +
               zp::linkName(lim.link()) + "')";
      });
  // Adds the members that do not depend on the class, after the constructor, threshold_db and repr
  // that are particular to Limiter.
  shared(limiter);

  auto maximizer = py::class_<Maximizer>(m, "Maximizer", kMaximizerDoc);
  maximizer
      .def(py::init([](int channels, long sampleRate, double driveDb, double ceilingDb, bool isp, int stages,
                       const std::string& link) {
             // Only the link name and the ceiling are checked up front; drive and stages go to
             // setDrive and setStages as given.
             const int mode = zp::linkMode(link);
             zp::checkLevel("ceiling_db", ceilingDb);
             // As with Limiter, the unique_ptr frees the object if one of the setters throws.
             auto max = std::make_unique<Maximizer>(channels, sampleRate);
             max->setDrive(driveDb);
             max->setCeiling(ceilingDb);
             max->setIsp(isp);
             max->setStages(stages);
             max->setLink(mode);
             return max;
           }),
           py::arg("channels"), py::arg("sample_rate"), py::arg("drive_db") = 0.0, py::arg("ceiling_db") = 0.0,
           py::arg("isp") = true, py::arg("stages") = zentiq::kDefaultStages, py::arg("link") = "quad-center")
      .def_property(
          "drive_db", &Maximizer::drive, [](Maximizer& max, double v) { setReleased(max, &Maximizer::setDrive, v); },
          "Drive: how far quiet signal is raised, 0 .. 30 dB, shared out over the stages.")
      .def_property(
          "stages", &Maximizer::stages, [](Maximizer& max, int n) { setReleased(max, &Maximizer::setStages, n); },
          "Limiter instances in series, 1 .. 4 (1 is the single plug-in).")
      .def_property_readonly(
          "stage_controls",
          [](const Maximizer& max) {
            // Builds a new list on each read, so changing it from Python does not change the
            // stages.
            py::list list;
            for (const Maximizer::Stage& s : max.stageControls())
              list.append(py::make_tuple(s.thresholdDb, s.outputDb, s.isp));
            return list;
          },
          "(threshold_db, output_db, isp) of each stage, as the stage rule sets its plug-in's controls.")
      .def("__repr__", [](const Maximizer& max) {
        // Shows the overall drive and ceiling, as the constructor takes them; the values for the
        // single stages are in stage_controls.
        return "zentiq.Maximizer(channels=" + std::to_string(max.channels()) +
               ", sample_rate=" + std::to_string(max.sampleRate()) + ", drive_db=" + floatText(max.drive()) +
               ", ceiling_db=" + floatText(max.ceiling()) + ", isp=" + (max.isp() ? "True" : "False") +
               ", stages=" + std::to_string(max.stages()) + ", link='" + zp::linkName(max.link()) + "')";
      });
  shared(maximizer);
}
