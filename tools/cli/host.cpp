/*
 * Finds and loads the LADSPA library, turns level settings into per-stage controls and runs
 * plug-in instances as a chain. Library::load collects the descriptors of the three layouts; a
 * Limiter instantiates one of them and wires its ports to buffers and control values it owns.
 * start() must come before run(): it works out the stages, sets and activates them and feeds
 * silence through. A caller then fills in(), calls run() and reads out().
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

#include "host/stages.h"

namespace zq {

static_assert(kMaxStages == zentiq::kMaxStages && kDefaultStages == zentiq::kDefaultStages);
namespace {

// Indexed by the value of Layout: load() stores descriptors in this order and descriptor() looks
// them up by the enum.
constexpr const char* kLabels[3] = {"zntq_mono", "zntq_stereo", "zntq_5dot1"};
constexpr const char* kLibraryName = "zentiq.so";

// Audio port names per slot: mono, stereo, 5.1.
constexpr const char* kMonoIn[] = {"Input"};
constexpr const char* kMonoOut[] = {"Output"};
constexpr const char* kStereoIn[] = {"Input (Left)", "Input (Right)"};
constexpr const char* kStereoOut[] = {"Output (Left)", "Output (Right)"};
// Listed in Slot order, since addInstance pairs name c with channel buffer c.
constexpr const char* kSurroundIn[] = {"Input (Front Left)", "Input (Front Right)", "Input (Center)",
                                       "Input (LFE)",        "Input (Back Left)",   "Input (Back Right)"};
constexpr const char* kSurroundOut[] = {"Output (Front Left)", "Output (Front Right)", "Output (Center)",
                                        "Output (LFE)",        "Output (Back Left)",   "Output (Back Right)"};

bool isFile(const std::string& p) {
  struct stat st;
  return stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string selfDir() {
  char buf[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return {};
  buf[n] = 0;
  std::string p(buf);
  auto slash = p.rfind('/');
  return slash == std::string::npos ? std::string() : p.substr(0, slash);
}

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
    while (start <= s.size()) {
      std::size_t end = s.find(':', start);
      if (end == std::string::npos) end = s.size();
      // Empty entries are skipped: "/a::/b" yields two paths, one under /a and one under /b.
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

int levelCode(float dB) {
  float v = dB < -30.0f ? -30.0f : (dB < 0.0f ? dB : 0.0f);
  // The sign flips here, so adding a half and truncating rounds to nearest: -0.25 dB scales to 2.5
  // and yields code 3.
  float scaled = v * -10.0f;
  // The plug-in's own quantisation of a control, kept exactly (scaled >= 0).
  return static_cast<int>(scaled + 0.5f);  // NOLINT(bugprone-incorrect-roundings)
}

int latencyFrames(int rate, bool isp) {
  // The offset just below a half sends exact halves down: 44400 Hz gives 55.5 and stays at 55.
  // 48000 Hz gives 60, or 66 with detection.
  return static_cast<int>(double(float(rate)) * 0.00125 + 0.49999999) + (isp ? 6 : 0);
}

int latencyFrames(int rate, const Settings& s) {
  int frames = 0;
  for (const StageSettings& k : stageSettings(s)) frames += latencyFrames(rate, k.isp);
  return frames;
}

std::vector<StageSettings> stageSettings(const Settings& s) {
  const int ceiling = s.planCeilingCode;
  const int drive = s.thresholdCode - ceiling;
  // A negative drive goes in as 0, because the cast to unsigned would wrap it into a huge value.
  // Threshold 60 with plan ceiling 10 is a drive of 50, or 5 dB.
  const zentiq::StagePlan plan =
      zentiq::planStages(unsigned(std::max(drive, 0)), unsigned(ceiling), s.isp, std::min(s.stages, kMaxStages));
  // One stage (asked for, or the rule's for a small drive or an
  // attenuation): the single plug-in at the settings.
  if (s.stages <= 1 || plan.count == 1) return {{s.thresholdCode, s.ceilingCode, s.isp}};
  std::vector<StageSettings> stages;
  stages.reserve(std::size_t(plan.count));
  for (int k = 0; k < plan.count; ++k)
    stages.push_back({int(plan.stage[k].thresholdCode), int(plan.stage[k].outputCode), plan.stage[k].isp});
  // Only the final output follows ceilingCode: with planCeilingCode 10 and ceilingCode 12, the
  // chain is planned for 10 and the last control alone moves to 12.
  stages.back().outputCode = s.ceilingCode;
  return stages;
}

std::int64_t prerollFrames(int rate) { return std::int64_t(kPrerollSeconds) * rate; }

std::unique_ptr<Library> Library::load(const std::string& explicitPath) {
  std::vector<std::string> tried;
  // An explicit path is the whole list, so a failure there does not fall back to the standard
  // places.
  std::vector<std::string> list = explicitPath.empty() ? candidates() : std::vector<std::string>{explicitPath};
  std::string lastError;
  for (const auto& path : list) {
    if (!isFile(path)) {
      tried.push_back(path);
      continue;
    }
    // A name without a slash would send dlopen to the system's search path.
    const std::string open = path.find('/') == std::string::npos ? "./" + path : path;
    void* h = dlopen(open.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!h) {
      lastError = dlerror();
      tried.push_back(path + " (" + lastError + ")");
      continue;
    }
    auto entry = reinterpret_cast<LADSPA_Descriptor_Function>(dlsym(h, "ladspa_descriptor"));
    // From here the Library owns h, so rejecting this candidate closes it through the destructor.
    // make_unique could not reach the private constructor.
    std::unique_ptr<Library> lib(new Library);
    lib->handle_ = h;
    char resolved[PATH_MAX];
    lib->path_ = realpath(path.c_str(), resolved) ? std::string(resolved) : path;
    if (entry) {
      for (unsigned long i = 0;; ++i) {
        const LADSPA_Descriptor* d = entry(i);
        if (!d) break;
        for (int k = 0; k < 3; ++k)
          if (d->Label && std::strcmp(d->Label, kLabels[k]) == 0) lib->descriptors_[k] = d;
      }
    }
    // All three are required, so descriptor() has a non-null answer for each layout.
    if (lib->descriptors_[0] && lib->descriptors_[1] && lib->descriptors_[2]) return lib;
    tried.push_back(path + " (not the zentiq plug-in library)");
  }
  std::string msg = "cannot find the plug-in library " + std::string(kLibraryName) + "; tried:";
  for (const auto& t : tried) msg += "\n  " + t;
  msg += "\n(use --plugin PATH or set LADSPA_PATH)";
  throw std::runtime_error(msg);
}

// Descriptors and plug-in code belong to the loaded library, so every Limiter made from it has to
// be destroyed first.
Library::~Library() {
  if (handle_) dlclose(handle_);
}

const LADSPA_Descriptor* Library::descriptor(Layout layout) const { return descriptors_[static_cast<int>(layout)]; }

Limiter::Limiter(const Library& library, Layout layout, int rate)
    : d_(library.descriptor(layout)), layout_(layout), rate_(rate) {
  channels_ = layout == Layout::mono ? 1 : layout == Layout::stereo ? 2 : 6;
  buffers_.reserve(kMaxStages + 1);
  buffers_.emplace_back(channels_, std::vector<float>(kBlock, 0.0f));
  addInstance();
}

void Limiter::addInstance() {
  // Ports keep raw pointers into these vectors: their samples may be overwritten, but their size
  // must stay kBlock.
  buffers_.emplace_back(channels_, std::vector<float>(kBlock, 0.0f));
  auto inst = std::make_unique<Instance>();
  inst->handle = d_->instantiate(d_, static_cast<unsigned long>(rate_));
  if (!inst->handle) throw std::runtime_error("the plug-in could not create an instance");
  LADSPA_Handle h = inst->handle;
  Instance& i = *inst;
  // Stored before the ports are connected, so that if connectPort throws while start() is growing
  // the chain, the destructor still cleans this instance up.
  instances_.push_back(std::move(inst));
  const std::size_t k = instances_.size() - 1;
  const char* const* inNames = layout_ == Layout::mono ? kMonoIn : layout_ == Layout::stereo ? kStereoIn : kSurroundIn;
  const char* const* outNames = layout_ == Layout::mono     ? kMonoOut
                                : layout_ == Layout::stereo ? kStereoOut
                                                            : kSurroundOut;
  for (int c = 0; c < channels_; ++c) {
    // Sharing buffer sets is what forms the chain: instance 1 reads set 1, which instance 0
    // writes, and writes set 2.
    connectPort(h, inNames[c], buffers_[k][c].data());
    connectPort(h, outNames[c], buffers_[k + 1][c].data());
  }
  if (layout_ == Layout::surround) {
    // One float serves all three ports, so start() changes every group with a single write and
    // never reconnects.
    for (const char* n : {"Threshold Quad (dB)", "Threshold Center (dB)", "Threshold LFE (dB)"})
      connectPort(h, n, &i.threshold);
    for (const char* n : {"Output Quad (dB)", "Output Center (dB)", "Output LFE (dB)"}) connectPort(h, n, &i.output);
    connectPort(h, "Link Mode", &i.link);
  } else {
    connectPort(h, "Threshold (dB)", &i.threshold);
    connectPort(h, "Output (dB)", &i.output);
  }
  connectPort(h, "Inter-Sample Peaks", &i.isp);
}

Limiter::~Limiter() {
  for (const auto& i : instances_)
    if (i->handle && d_->cleanup) d_->cleanup(i->handle);
}

void Limiter::connectPort(LADSPA_Handle h, const char* name, float* buffer) {
  for (unsigned long p = 0; p < d_->PortCount; ++p) {
    if (std::strcmp(d_->PortNames[p], name) == 0) {
      d_->connect_port(h, p, buffer);
      return;
    }
  }
  throw std::runtime_error(std::string("the plug-in has no port \"") + name + "\"");
}

void Limiter::start(const Settings& s) {
  const std::vector<StageSettings> stages = stageSettings(s);
  while (instances_.size() < stages.size()) addInstance();
  // Instances beyond this count stay allocated but idle. out() follows stages_, so going from
  // three stages to one makes it read buffer set 1.
  stages_ = static_cast<int>(stages.size());
  for (int k = 0; k < stages_; ++k) {
    Instance& i = *instances_[k];
    i.threshold = static_cast<float>(-stages[k].thresholdCode) / 10.0f;
    i.output = static_cast<float>(-stages[k].outputCode) / 10.0f;
    i.isp = stages[k].isp ? 1.0f : 0.0f;
    i.link = static_cast<float>(s.link);
    if (d_->activate) d_->activate(i.handle);
  }
  // Samples of an earlier run may still be here. The later sets need no clearing, as each is
  // written by the stage before it.
  for (auto& b : buffers_.front()) std::fill(b.begin(), b.end(), 0.0f);
  // The last block is cut short to keep the length exact: at 48000 Hz, 35 full blocks and one of
  // 640 frames make 144000.
  for (std::int64_t left = prerollFrames(rate_); left > 0; left -= kBlock)
    run(static_cast<std::size_t>(std::min<std::int64_t>(left, kBlock)));
}

void Limiter::run(std::size_t frames) {
  // Ascending order matters: stage k reads what stage k - 1 wrote in this same call.
  for (int k = 0; k < stages_; ++k) d_->run(instances_[k]->handle, static_cast<unsigned long>(frames));
}

}  // namespace zq
