/*
 * Finds the plug-in library, checks that it holds the three plug-ins wanted, and runs one of them
 * over fixed-size blocks. Library::load yields the descriptors; a Limiter makes an instance from
 * one and ties its ports to buffers it owns. The caller then calls start once per pass, and for
 * each block fills in(), calls run and reads out(). A Library must outlive its Limiters, whose
 * calls go into the loaded code.
 */
#include "host.h"

#include <dlfcn.h>
#include <unistd.h>

#include <sys/stat.h>
#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace zq {
namespace {

// In the order of the Layout enum: load stores a descriptor at its label's index and descriptor()
// looks it up by the enum's value.
constexpr const char* kLabels[3] = {"zntq_mono", "zntq_stereo", "zntq_5dot1"};
constexpr const char* kLibraryName = "zentiq.so";

// Audio port names per slot: mono, stereo, 5.1.
constexpr const char* kMonoIn[] = {"Input"};
constexpr const char* kMonoOut[] = {"Output"};
constexpr const char* kStereoIn[] = {"Input (Left)", "Input (Right)"};
constexpr const char* kStereoOut[] = {"Output (Left)", "Output (Right)"};
// In Slot order, since the constructor ties name c to buffer c. Swapping two entries would swap
// channels without an error, while a misspelt one makes the constructor throw.
constexpr const char* kSurroundIn[] = {"Input (Front Left)", "Input (Front Right)", "Input (Center)",
                                       "Input (LFE)",        "Input (Back Left)",   "Input (Back Right)"};
constexpr const char* kSurroundOut[] = {"Output (Front Left)", "Output (Front Right)", "Output (Center)",
                                        "Output (LFE)",        "Output (Back Left)",   "Output (Back Right)"};

// stat follows symbolic links, so a link to a regular file counts.
bool isFile(const std::string& p) {
  struct stat st;
  return stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string selfDir() {
  char buf[PATH_MAX];
  // readlink writes no terminating zero, so one byte is held back for it.
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return {};
  buf[n] = 0;
  std::string p(buf);
  auto slash = p.rfind('/');
  return slash == std::string::npos ? std::string() : p.substr(0, slash);
}

// The order is the priority, as load stops at the first library that fits. When the program's own
// folder is unknown, the two places relative to it are left out.
std::vector<std::string> candidates() {
  std::vector<std::string> c;
  const std::string self = selfDir();
  if (!self.empty()) {
    c.push_back(self + "/" + kLibraryName);
    c.push_back(self + "/../lib/ladspa/" + kLibraryName);
  }
  if (const char* lp = std::getenv("LADSPA_PATH")) {
    std::string s(lp);
    std::size_t start = 0;
    // Empty pieces are skipped, as they would turn into "/zentiq.so": "a::b" gives just a and b.
    // The last piece sets start to size + 1, which ends the loop.
    while (start <= s.size()) {
      std::size_t end = s.find(':', start);
      if (end == std::string::npos) end = s.size();
      if (end > start) c.push_back(s.substr(start, end - start) + "/" + kLibraryName);
      start = end + 1;
    }
  }
  if (const char* home = std::getenv("HOME")) c.push_back(std::string(home) + "/.ladspa/" + kLibraryName);
  c.push_back(std::string("/usr/local/lib/ladspa/") + kLibraryName);
  c.push_back(std::string("/usr/lib/ladspa/") + kLibraryName);
  return c;
}

}  // namespace

Layout layoutForChannels(int channels) {
  switch (channels) {
    case 1:
      return Layout::mono;
    case 2:
      return Layout::stereo;
    case 6:
      return Layout::surround;
  }
  throw std::runtime_error("unsupported channel count " + std::to_string(channels) +
                           " (the limiter takes 1, 2 or 6 channels)");
}

const char* layoutName(Layout layout) {
  switch (layout) {
    case Layout::mono:
      return "mono";
    case Layout::stereo:
      return "stereo";
    case Layout::surround:
      return "5.1";
  }
  return "?";
}

// Adding 0.5 and truncating rounds correctly only because scaled is not negative. For example,
// -1.25 dB gives 12.5, then 13. Values above 0 give 0, and so does NaN, which fails both
// comparisons.
int levelCode(float dB) {
  float v = dB < -30.0f ? -30.0f : (dB < 0.0f ? dB : 0.0f);
  float scaled = v * -10.0f;
  // The plug-in's own quantisation of a control, kept exactly (scaled >= 0).
  return static_cast<int>(scaled + 0.5f);  // NOLINT(bugprone-incorrect-roundings)
}

// At 48000 Hz this is 60 frames, or 66 with detection; at 10000 Hz, 12.5 goes down to 12. runPass
// drops this many output frames and feeds as many of silence at the end, so a wrong value would
// shift the output against the input.
int latencyFrames(int rate, bool isp) {
  return static_cast<int>(double(float(rate)) * 0.00125 + 0.49999999) + (isp ? 6 : 0);
}

std::int64_t prerollFrames(int rate) { return std::int64_t(kPrerollSeconds) * rate; }

// An explicit path is the sole candidate, with no fallback to the usual places.
std::unique_ptr<Library> Library::load(const std::string& explicitPath) {
  std::vector<std::string> tried;
  std::vector<std::string> list = explicitPath.empty() ? candidates() : std::vector<std::string>{explicitPath};
  std::string lastError;
  for (const auto& path : list) {
    if (!isFile(path)) {
      tried.push_back(path);
      continue;
    }
    // A name without a slash would send dlopen to the system's search path.
    const std::string open = path.find('/') == std::string::npos ? "./" + path : path;
    // RTLD_NOW makes unresolved symbols fail here, where the next candidate can still be tried,
    // and not in the middle of a run.
    void* h = dlopen(open.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!h) {
      lastError = dlerror();
      tried.push_back(path + " (" + lastError + ")");
      continue;
    }
    auto entry = reinterpret_cast<LADSPA_Descriptor_Function>(dlsym(h, "ladspa_descriptor"));
    std::unique_ptr<Library> lib(new Library);
    // Owned from here on, so a library rejected below is closed when lib goes out of scope.
    lib->handle_ = h;
    char resolved[PATH_MAX];
    lib->path_ = realpath(path.c_str(), resolved) ? std::string(resolved) : path;
    if (entry) {
      // A LADSPA library returns null past its last index, which ends the loop; the plug-ins may
      // come in any order.
      for (unsigned long i = 0;; ++i) {
        const LADSPA_Descriptor* d = entry(i);
        if (!d) break;
        for (int k = 0; k < 3; ++k)
          if (d->Label && std::strcmp(d->Label, kLabels[k]) == 0) lib->descriptors_[k] = d;
      }
    }
    // All three are required, so the Limiter can use its descriptor without a null check.
    if (lib->descriptors_[0] && lib->descriptors_[1] && lib->descriptors_[2]) return lib;
    tried.push_back(path + " (not the zentiq plug-in library)");
  }
  std::string msg = "cannot find the plug-in library " + std::string(kLibraryName) + "; tried:";
  for (const auto& t : tried) msg += "\n  " + t;
  msg += "\n(use --plugin PATH or set LADSPA_PATH)";
  throw std::runtime_error(msg);
}

Library::~Library() {
  if (handle_) dlclose(handle_);
}

const LADSPA_Descriptor* Library::descriptor(Layout layout) const { return descriptors_[static_cast<int>(layout)]; }

Limiter::Limiter(const Library& library, Layout layout, int rate)
    : d_(library.descriptor(layout)), layout_(layout), rate_(rate) {
  channels_ = layout == Layout::mono ? 1 : layout == Layout::stereo ? 2 : 6;
  // Sized before the ports are connected and not resized later, because the plug-in keeps the raw
  // pointers.
  in_.assign(channels_, std::vector<float>(kBlock, 0.0f));
  out_.assign(channels_, std::vector<float>(kBlock, 0.0f));
  h_ = d_->instantiate(d_, static_cast<unsigned long>(rate));
  if (!h_) throw std::runtime_error("the plug-in could not create an instance");
  const char* const* inNames = layout == Layout::mono ? kMonoIn : layout == Layout::stereo ? kStereoIn : kSurroundIn;
  const char* const* outNames = layout == Layout::mono     ? kMonoOut
                                : layout == Layout::stereo ? kStereoOut
                                                           : kSurroundOut;
  for (int c = 0; c < channels_; ++c) {
    connectPort(inNames[c], in_[c].data());
    connectPort(outNames[c], out_[c].data());
  }
  if (layout == Layout::surround) {
    // Several ports share one float, so one assignment in start reaches every group.
    for (const char* n : {"Threshold Quad (dB)", "Threshold Center (dB)", "Threshold LFE (dB)"})
      connectPort(n, &threshold_);
    for (const char* n : {"Output Quad (dB)", "Output Center (dB)", "Output LFE (dB)"}) connectPort(n, &ceiling_);
    connectPort("Link Mode", &link_);
  } else {
    connectPort("Threshold (dB)", &threshold_);
    connectPort("Output (dB)", &ceiling_);
  }
  connectPort("Inter-Sample Peaks", &isp_);
}

Limiter::~Limiter() {
  if (h_ && d_->cleanup) d_->cleanup(h_);
}

void Limiter::connectPort(const char* name, float* buffer) {
  for (unsigned long p = 0; p < d_->PortCount; ++p) {
    if (std::strcmp(d_->PortNames[p], name) == 0) {
      d_->connect_port(h_, p, buffer);
      return;
    }
  }
  throw std::runtime_error(std::string("the plug-in has no port \"") + name + "\"");
}

void Limiter::start(const Settings& s) {
  // Codes go back to dB, so 65 becomes -6.5. The ports point at these members, so they must be set
  // before the pre-roll runs.
  threshold_ = static_cast<float>(-s.thresholdCode) / 10.0f;
  ceiling_ = static_cast<float>(-s.ceilingCode) / 10.0f;
  isp_ = s.isp ? 1.0f : 0.0f;
  link_ = static_cast<float>(s.link);
  if (d_->activate) d_->activate(h_);
  // The last block of an earlier pass may still be in the buffers and would spoil the silence.
  for (auto& b : in_) std::fill(b.begin(), b.end(), 0.0f);
  // At 48000 Hz, 144000 frames make 35 full blocks and one of 640.
  for (std::int64_t left = prerollFrames(rate_); left > 0; left -= kBlock)
    run(static_cast<std::size_t>(std::min<std::int64_t>(left, kBlock)));
}

// The plug-in's state carries over between calls, so blocks must come in file order, after start.
void Limiter::run(std::size_t frames) { d_->run(h_, static_cast<unsigned long>(frames)); }

}  // namespace zq
