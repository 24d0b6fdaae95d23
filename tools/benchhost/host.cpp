/*
 * Loads one LADSPA plug-in, wires its ports to buffers owned by the host object, and runs material
 * through it block by block. The constructor does all the lookup and connecting, so the two run
 * methods only copy input in, call run and read output back. Both restart the instance first,
 * which makes their results independent of earlier passes. One pass measures time and summarises
 * the output, the other keeps the output itself. Setup errors are thrown as runtime_error.
 */
#include "host.h"

#include <dlfcn.h>
#include <valgrind/callgrind.h>

#include <sys/stat.h>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <sstream>

namespace zentiq::benchhost {
namespace {

bool isFile(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// A name with a slash is a path; otherwise the library is looked up in
// LADSPA_PATH and then in the usual system folders.
std::string findLibrary(const std::string& name) {
  // Returned without an existence check; a bad path shows up when dlopen fails.
  if (name.find('/') != std::string::npos) return name;
  std::string dirs;
  if (const char* env = std::getenv("LADSPA_PATH")) dirs = env;
  dirs += ":/usr/local/lib/ladspa:/usr/lib/ladspa";
  std::stringstream ss(dirs);
  std::string dir;
  while (std::getline(ss, dir, ':')) {
    // With LADSPA_PATH unset the list starts with a colon, so its first entry is empty and would
    // otherwise search the root folder.
    if (dir.empty()) continue;
    std::string p = dir + "/" + name;
    if (isFile(p)) return p;
  }
  throw std::runtime_error("library not found in LADSPA_PATH or the system folders: " + name);
}

// The value a host sets for an unconnected control: the port's default hint,
// or its lower bound, or 0.
float defaultValue(const LADSPA_PortRangeHint& hint, double rate) {
  const LADSPA_PortRangeHintDescriptor d = hint.HintDescriptor;
  double lo = hint.LowerBound, hi = hint.UpperBound;
  // These bounds are fractions of the sample rate: 0.5 at 48000 Hz becomes 24000.
  if (LADSPA_IS_HINT_SAMPLE_RATE(d)) {
    lo *= rate;
    hi *= rate;
  }
  // A logarithm needs positive bounds, so a range touching zero falls back to linear
  // interpolation.
  const bool logarithmic = LADSPA_IS_HINT_LOGARITHMIC(d) && lo > 0.0 && hi > 0.0;
  auto between = [&](double w) {
    // For bounds 20 and 20000 with w = 0.25, the logarithmic result is about 112.5 and the linear
    // one 5015.
    return logarithmic ? std::exp(std::log(lo) * (1.0 - w) + std::log(hi) * w) : lo * (1.0 - w) + hi * w;
  };
  double v;
  switch (d & LADSPA_HINT_DEFAULT_MASK) {
    case LADSPA_HINT_DEFAULT_MINIMUM:
      v = lo;
      break;
    case LADSPA_HINT_DEFAULT_LOW:
      v = between(0.25);
      break;
    case LADSPA_HINT_DEFAULT_MIDDLE:
      v = between(0.5);
      break;
    case LADSPA_HINT_DEFAULT_HIGH:
      v = between(0.75);
      break;
    case LADSPA_HINT_DEFAULT_MAXIMUM:
      v = hi;
      break;
    case LADSPA_HINT_DEFAULT_0:
      v = 0.0;
      break;
    case LADSPA_HINT_DEFAULT_1:
      v = 1.0;
      break;
    case LADSPA_HINT_DEFAULT_100:
      v = 100.0;
      break;
    case LADSPA_HINT_DEFAULT_440:
      v = 440.0;
      break;
    default:
      // With only an upper bound, 0 is used unless it lies above that bound: an upper bound of -6
      // gives -6, one of 10 gives 0.
      v = LADSPA_IS_HINT_BOUNDED_BELOW(d) ? lo : LADSPA_IS_HINT_BOUNDED_ABOVE(d) ? std::min(0.0, hi) : 0.0;
  }
  if (LADSPA_IS_HINT_INTEGER(d)) v = std::nearbyint(v);
  return static_cast<float>(v);
}

}  // namespace

double clockOverheadNs() {
  using clock = std::chrono::steady_clock;
  // Measured once, on the first call; later calls return the stored value.
  static const double overhead = [] {
    std::vector<double> empty(2001);
    for (double& e : empty) {
      const auto t0 = clock::now();
      const auto t1 = clock::now();
      e = std::chrono::duration<double, std::nano>(t1 - t0).count();
    }
    // Index 1000 of 2001 sorted values is the median, and nth_element places it without a full
    // sort. A few interrupted intervals therefore do not shift the result.
    std::nth_element(empty.begin(), empty.begin() + 1000, empty.end());
    return empty[1000];
  }();
  return overhead;
}

Plugin::Plugin(const CaseSpec& wanted, double rate, std::size_t block) : block_(block) {
  path_ = findLibrary(wanted.library);
  library_ = ::dlopen(path_.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!library_) throw std::runtime_error(std::string("cannot load ") + path_ + ": " + ::dlerror());
  auto entry = reinterpret_cast<LADSPA_Descriptor_Function>(::dlsym(library_, "ladspa_descriptor"));
  if (!entry) throw std::runtime_error("no ladspa_descriptor in " + path_);
  // LADSPA libraries list their plug-ins by index and end with null; the first matching label
  // wins.
  for (unsigned long i = 0;; ++i) {
    const LADSPA_Descriptor* d = entry(i);
    if (!d) break;
    if (wanted.label == d->Label) {
      descriptor_ = d;
      break;
    }
  }
  if (!descriptor_) throw std::runtime_error("no plug-in labelled '" + wanted.label + "' in " + path_);
  const LADSPA_Descriptor& d = *descriptor_;

  // Sized once for all ports, because the plug-in is later given pointers to these elements;
  // resizing would leave them dangling.
  controls_.assign(d.PortCount, 0.0f);
  std::vector<bool> used(wanted.controls.size(), false);
  for (unsigned long p = 0; p < d.PortCount; ++p) {
    const LADSPA_PortDescriptor pd = d.PortDescriptors[p];
    if (LADSPA_IS_PORT_AUDIO(pd)) {
      (LADSPA_IS_PORT_INPUT(pd) ? audioIn_ : audioOut_).push_back(p);
    } else if (LADSPA_IS_PORT_INPUT(pd)) {
      controls_[p] = defaultValue(d.PortRangeHints[p], rate);
      // When a name is requested twice, the later value wins.
      for (std::size_t k = 0; k < wanted.controls.size(); ++k) {
        if (wanted.controls[k].first == d.PortNames[p]) {
          controls_[p] = wanted.controls[k].second;
          used[k] = true;
        }
      }
    }
  }
  // A misspelt control name stops the run instead of silently benchmarking the default value.
  for (std::size_t k = 0; k < wanted.controls.size(); ++k)
    if (!used[k])
      throw std::runtime_error("plug-in '" + wanted.label + "' has no input control named '" +
                               wanted.controls[k].first + "'");
  if (audioIn_.empty() || audioOut_.empty())
    throw std::runtime_error("plug-in '" + wanted.label + "' has no audio in or out");

  handle_ = d.instantiate(descriptor_, static_cast<unsigned long>(rate));
  if (!handle_) throw std::runtime_error("instantiate failed for '" + wanted.label + "'");
  inBuffers_.assign(audioIn_.size(), std::vector<float>(block_));
  outBuffers_.assign(audioOut_.size(), std::vector<float>(block_));
  // Output controls are connected too, so the plug-in has somewhere to write them.
  for (unsigned long p = 0; p < d.PortCount; ++p)
    if (LADSPA_IS_PORT_CONTROL(d.PortDescriptors[p])) d.connect_port(handle_, p, &controls_[p]);
  for (std::size_t k = 0; k < audioIn_.size(); ++k) d.connect_port(handle_, audioIn_[k], inBuffers_[k].data());
  for (std::size_t k = 0; k < audioOut_.size(); ++k) d.connect_port(handle_, audioOut_[k], outBuffers_[k].data());
}

Plugin::~Plugin() {
  if (handle_) {
    if (active_ && descriptor_->deactivate) descriptor_->deactivate(handle_);
    descriptor_->cleanup(handle_);
  }
  // Under valgrind the library stays loaded: callgrind writes its profile at
  // exit and needs the library's debug information for file and line names.
  if (library_ && !RUNNING_ON_VALGRIND) ::dlclose(library_);
}

PassResult Plugin::pass(const zentiq::bench::Material& m, bool perBlock, bool callgrind) {
  using clock = std::chrono::steady_clock;
  const LADSPA_Descriptor& d = *descriptor_;
  // The first pass has nothing to deactivate. LADSPA allows both callbacks to be null.
  if (active_ && d.deactivate) d.deactivate(handle_);
  if (d.activate) d.activate(handle_);
  active_ = true;

  // Fetched before the loop so that its one-time measurement does not run between blocks.
  const double overhead = clockOverheadNs();
  PassResult r;
  if (perBlock) r.blockNs.reserve(m.frames / block_ + 1);
  uint64_t hash = 1469598103934665603ull;
  const std::size_t inputs = inBuffers_.size();
  for (std::size_t start = 0; start < m.frames; start += block_) {
    // The last block may be short: 1000 frames in blocks of 256 end with one of 232.
    const std::size_t n = std::min(block_, m.frames - start);
    // Material channels repeat when the plug-in has more inputs, so mono feeds both sides of a
    // stereo plug-in. The material needs at least one channel.
    for (std::size_t k = 0; k < inputs; ++k)
      std::memcpy(inBuffers_[k].data(), m.channel[k % m.channel.size()].data() + start, n * sizeof(float));

    double ns;
    if (callgrind) {
      // Each toggle flips collection, so the pair counts only run if collection was off at the
      // start.
      CALLGRIND_TOGGLE_COLLECT;
      d.run(handle_, n);
      CALLGRIND_TOGGLE_COLLECT;
      ns = 0.0;
    } else {
      const auto t0 = clock::now();
      d.run(handle_, n);
      const auto t1 = clock::now();
      // A very short call can measure less than the median overhead; clamping avoids negative
      // times.
      ns = std::max(0.0, std::chrono::duration<double, std::nano>(t1 - t0).count() - overhead);
    }
    r.runNs += ns;
    if (perBlock) r.blockNs.push_back(ns);

    for (const auto& out : outBuffers_) {
      for (std::size_t i = 0; i < n; ++i) {
        const float v = out[i];
        if (!std::isfinite(v))
          ++r.nonFinite;
        else
          r.outputPeak = std::max(r.outputPeak, double(std::fabs(v)));
        uint32_t bits;
        std::memcpy(&bits, &v, sizeof bits);
        // Non-finite samples are hashed as well. Order matters: with several outputs, channels
        // alternate per block, so hashes compare only at equal block sizes.
        hash = (hash ^ bits) * 1099511628211ull;
      }
    }
  }
  r.outputHash = hash;
  return r;
}

zentiq::bench::Material Plugin::render(const zentiq::bench::Material& m) {
  const LADSPA_Descriptor& d = *descriptor_;
  if (active_ && d.deactivate) d.deactivate(handle_);
  if (d.activate) d.activate(handle_);
  active_ = true;
  zentiq::bench::Material out;
  out.rate = m.rate;
  out.frames = m.frames;
  out.channel.assign(outBuffers_.size(), std::vector<float>(m.frames));
  for (std::size_t start = 0; start < m.frames; start += block_) {
    const std::size_t n = std::min(block_, m.frames - start);
    for (std::size_t k = 0; k < inBuffers_.size(); ++k)
      std::memcpy(inBuffers_[k].data(), m.channel[k % m.channel.size()].data() + start, n * sizeof(float));
    d.run(handle_, n);
    // Copied before the next run call, which reuses the same output buffers.
    for (std::size_t k = 0; k < outBuffers_.size(); ++k)
      std::memcpy(out.channel[k].data() + start, outBuffers_[k].data(), n * sizeof(float));
  }
  return out;
}

}  // namespace zentiq::benchhost
