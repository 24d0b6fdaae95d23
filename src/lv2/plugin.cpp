// The LV2 face of the plug-ins. An LV2 limiter holds an instance of the
// LADSPA plug-in (host/instances.h) and drives it through the same callbacks,
// so the audio is the LADSPA library's to the bit; an LV2 maximizer holds a
// staged chain of such instances (host/chain.h), whose controls it sets from
// its own ports at the start of every run. What LV2 adds to both:
//  - the latency output, written at every run (also of 0 frames): the delay
//    of the output as the engines have it after taking the controls;
//  - one gain-reduction output per gain group (host/reduction.h), the
//    largest reduction over the frames of the run;
//  - the `enabled` input (the host's bypass): off, the output is the input
//    delayed by the same latency; a switch crossfades linearly over
//    kFadeSeconds between the limited and the delayed input. The engines
//    run all the time, so switching back finds them where an instance that
//    was never bypassed would be. On (or not connected) the output is the
//    LADSPA plug-in's, untouched.
// The gain and the bypassed output are read from a history of the inputs of
// the last frames, kept since a host may run in place. For that the block is
// run in pieces of at most kPiece frames, which changes no output bit (the
// plug-ins give the same output for any cutting of the stream). No required
// features; nothing is allocated after instantiate.
#include <lv2/core/lv2.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <iterator>
#include <memory>
#include <new>

#include "host/callbacks.h"
#include "host/chain.h"
#include "host/instances.h"
#include "host/reduction.h"
#include "lv2/bundle.h"

#define ZENTIQ_EXPORT __attribute__((visibility("default")))

namespace zentiq::lv2 {
namespace {

static_assert(std::size(kLayoutCallbacks) == std::size(kPlugins));

// History of the inputs: the delay of the output plus one piece must fit.
constexpr unsigned kHistory = 4096;
constexpr unsigned kPiece = 256;
static_assert(kPiece + kMaxStages * kMaxLatency < kHistory && (kHistory & (kHistory - 1)) == 0);

// The crossfade of the bypass switch.
constexpr double kFadeSeconds = 0.01;

constexpr unsigned long kMaxTablePorts = std::max(std::size(kSurroundPorts), std::size(kSurroundMaximizerPorts));

// A limiter runs `handle` through `calls`; a maximizer runs `chain`.
struct Instance {
  const Plugin* plugin = nullptr;
  const LayoutCallbacks* calls = nullptr;
  LADSPA_Handle handle = nullptr;
  std::unique_ptr<StagedChain> chain;
  float* ports[kMaxTablePorts] = {};  // the host's buffers of the ports of the table
  float* latency = nullptr;
  float* reduction[kMaxGroups] = {};
  const float* enabled = nullptr;
  float history[kMaxChannels][kHistory] = {};  // inputs of every channel, in the order of the gain groups
  unsigned write = 0;                          // history slot of the next frame
  int delay = 0;                               // delay of the output, frames
  int unsettled = 0;                           // frames until output and history line up again
  int fadeFrames = 1;                          // length of the bypass crossfade
  int wet = 1;                                 // share of the limited output, in frames of the fade: 0..fadeFrames
  bool fresh = true;                           // no run since activate: the switch takes effect at once
};

// The bypass switch: off below 0.5; not connected or not a number, on.
bool isEnabled(const Instance& s) { return !s.enabled || !(*s.enabled < 0.5f); }

unsigned long ladspaRate(double rate) {
  // Not a number, negative or zero: as the LADSPA rate 0, which the engine
  // sets up as 44100 Hz. Huge rates are limited by the engine.
  if (!(rate > 0)) return 0;
  return static_cast<unsigned long>(std::lround(std::min(rate, 1e9)));
}

const Plugin& pluginOf(const LV2_Descriptor* d);

int latencyOf(const Instance& s) { return s.chain ? s.chain->latency() : s.calls->latency(s.handle); }

double restOf(const Instance& s, unsigned group) {
  return s.chain ? s.chain->restGain() : s.calls->rest(s.handle, group);
}

// A maximizer's control: the host's value, or its default where the port is
// not connected. The chain clamps it as the plug-ins clamp theirs.
float controlOf(const Instance& s, unsigned long port) {
  return s.ports[port] ? *s.ports[port] : s.plugin->ranges[port].defaultValue;
}

void takeChainControls(Instance& s) {
  StagedChain::Controls c;
  c.drive = controlOf(s, kDrive);
  c.ceiling = controlOf(s, kFinalCeiling);
  c.isp = controlOf(s, kStagedIsp);
  c.stages = controlOf(s, kStageCount);
  if (s.plugin->layout == StagedChain::Layout::surround) c.linkMode = controlOf(s, kStagedLink);
  s.chain->setControls(c);
}

LV2_Handle instantiate(const LV2_Descriptor* d, double rate, const char*, const LV2_Feature* const*) {
  try {
    const Plugin& plugin = pluginOf(d);
    auto s = std::make_unique<Instance>();
    s->plugin = &plugin;
    if (plugin.ranges) {
      s->chain = std::make_unique<StagedChain>(plugin.layout, ladspaRate(rate));
      if (!s->chain->ok()) return nullptr;
      takeChainControls(*s);
    } else {
      s->calls = &kLayoutCallbacks[plugin.ladspaIndex];
      s->handle = s->calls->instantiate(nullptr, ladspaRate(rate));
      if (!s->handle) return nullptr;
    }
    s->delay = latencyOf(*s);
    const double fadeRate = rate > 0 ? std::min(rate, 384000.0) : 44100.0;
    s->fadeFrames = std::max(1, static_cast<int>(std::lround(fadeRate * kFadeSeconds)));
    s->wet = s->fadeFrames;
    return s.release();
  } catch (...) {
    return nullptr;
  }
}

void connectPort(LV2_Handle h, uint32_t port, void* data) {
  auto& s = *static_cast<Instance*>(h);
  const Plugin& p = *s.plugin;
  auto* buffer = static_cast<float*>(data);
  if (port < p.ladspaPortCount) {
    s.ports[port] = buffer;
    if (!s.chain) s.calls->connect(s.handle, port, buffer);
  } else if (port == latencyPort(p)) {
    s.latency = buffer;
  } else if (port == enabledPort(p)) {
    s.enabled = buffer;
  } else if (port < portCount(p)) {
    s.reduction[port - reductionPort(p, 0)] = buffer;
  }
}

void activate(LV2_Handle h) {
  auto& s = *static_cast<Instance*>(h);
  if (s.chain)
    s.chain->activate();
  else
    s.calls->activate(s.handle);
  for (auto& channel : s.history) std::fill(std::begin(channel), std::end(channel), 0.0f);
  s.write = 0;
  s.unsettled = 0;
  s.delay = latencyOf(s);
  s.fresh = true;
}

void deactivate(LV2_Handle) {}

// Frames [from, from + n) of the block: the inputs into the history, then
// the LADSPA run with every audio port moved to the piece, then the gain of
// each frame folded into gain[group], then, unless the limited output is
// wanted whole, the crossfade towards the delayed input. Returns whether any
// frame of the output carries the limited signal.
bool runPiece(Instance& s, uint32_t from, uint32_t n, bool enabled, double (&gain)[kMaxGroups]) {
  const Plugin& p = *s.plugin;
  const unsigned mask = kHistory - 1;
  unsigned channel = 0;
  for (unsigned g = 0; g < p.groupCount; ++g)
    for (unsigned c = 0; c < p.groups[g].channels; ++c, ++channel) {
      const float* in = s.ports[p.groups[g].in[c]] + from;
      float* line = s.history[channel];
      for (uint32_t j = 0; j < n; ++j) line[(s.write + j) & mask] = in[j];
    }
  if (s.chain) {  // one gain group, whose channels are in the chain's order
    const float* in[kMaxChannels];
    float* out[kMaxChannels];
    for (unsigned c = 0; c < p.groups[0].channels; ++c) {
      in[c] = s.ports[p.groups[0].in[c]] + from;
      out[c] = s.ports[p.groups[0].out[c]] + from;
    }
    s.chain->run(in, out, n);
  } else {
    for (unsigned long port = 0; port < p.ladspaPortCount; ++port)
      if (LADSPA_IS_PORT_AUDIO(p.ports[port].kind)) s.calls->connect(s.handle, port, s.ports[port] + from);
    s.calls->run(s.handle, n);
  }

  const int delay = latencyOf(s);
  if (delay != s.delay) {  // the detection switched: the delay line moves over
    s.delay = delay;
    s.unsettled = delay;
  }
  const auto back = static_cast<unsigned>(delay);
  const uint32_t skip = std::min<uint32_t>(n, static_cast<uint32_t>(s.unsettled));
  s.unsettled -= static_cast<int>(skip);
  channel = 0;
  for (unsigned g = 0; g < p.groupCount; ++g) {
    const GainGroup& group = p.groups[g];
    if (!s.reduction[g]) {
      channel += group.channels;
      continue;
    }
    for (unsigned c = 0; c < group.channels; ++c, ++channel) {
      const float* out = s.ports[group.out[c]] + from;
      const float* line = s.history[channel];
      for (uint32_t j = skip; j < n; ++j) takeGain(line[(s.write + j - back) & mask], out[j], gain[g]);
    }
  }

  const int target = enabled ? s.fadeFrames : 0;
  const int startWet = s.wet;
  const bool limited = startWet > 0 || target > 0;
  if (startWet != target || target == 0) {
    const float step = 1.0f / static_cast<float>(s.fadeFrames);
    int wet = startWet;
    channel = 0;
    for (unsigned g = 0; g < p.groupCount; ++g)
      for (unsigned c = 0; c < p.groups[g].channels; ++c, ++channel) {
        float* out = s.ports[p.groups[g].out[c]] + from;
        const float* line = s.history[channel];
        wet = startWet;
        for (uint32_t j = 0; j < n; ++j) {
          wet += wet < target ? 1 : wet > target ? -1 : 0;
          const float dry = line[(s.write + j - back) & mask];
          if (wet == 0)
            out[j] = dry;
          else if (wet < s.fadeFrames)
            out[j] = dry + (out[j] - dry) * (static_cast<float>(wet) * step);
        }
      }
    s.wet = wet;
  }
  s.write = (s.write + n) & mask;
  return limited;
}

void run(LV2_Handle h, uint32_t frames) {
  auto& s = *static_cast<Instance*>(h);
  const Plugin& p = *s.plugin;
  const bool enabled = isEnabled(s);
  if (s.chain) takeChainControls(s);
  if (s.fresh) {  // the first run after activate starts in the state asked for
    s.wet = enabled ? s.fadeFrames : 0;
    s.fresh = false;
  }
  double gain[kMaxGroups];
  std::fill(std::begin(gain), std::end(gain), HUGE_VAL);
  bool limited = false;
  uint32_t done = 0;
  do {  // a run of 0 frames still takes in the controls
    const uint32_t n = std::min<uint32_t>(frames - done, kPiece);
    limited = runPiece(s, done, n, enabled, gain) || limited;
    done += n;
  } while (done < frames);
  if (s.latency) *s.latency = static_cast<float>(s.delay);
  // Bypassed throughout the run, nothing was reduced in the output.
  for (unsigned g = 0; g < p.groupCount; ++g)
    if (s.reduction[g])
      *s.reduction[g] =
          limited ? static_cast<float>(std::min(
                        kMeterRangeDb, reductionDb(gain[g], restOf(s, g), s.chain ? s.chain->plan().count : 1)))
                  : 0.0f;
}

void cleanup(LV2_Handle h) {
  auto* s = static_cast<Instance*>(h);
  if (!s) return;
  if (s->handle) s->calls->cleanup(s->handle);
  delete s;
}

const void* extensionData(const char*) { return nullptr; }

constexpr LV2_Descriptor describe(const Plugin& p) {
  return {p.uri, instantiate, connectPort, activate, run, deactivate, cleanup, extensionData};
}

constexpr LV2_Descriptor kDescriptors[] = {describe(bundlePlugin(0)), describe(bundlePlugin(1)),
                                           describe(bundlePlugin(2)), describe(bundlePlugin(3)),
                                           describe(bundlePlugin(4)), describe(bundlePlugin(5))};
static_assert(std::size(kDescriptors) == kPluginCount);

const Plugin& pluginOf(const LV2_Descriptor* d) { return bundlePlugin(static_cast<unsigned>(d - kDescriptors)); }

}  // namespace
}  // namespace zentiq::lv2

extern "C" ZENTIQ_EXPORT const LV2_Descriptor* lv2_descriptor(uint32_t index) {
  using namespace zentiq::lv2;
  return index < std::size(kDescriptors) ? &kDescriptors[index] : nullptr;
}
