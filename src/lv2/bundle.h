// The LV2 edition: the three limiters, whose ports are the LADSPA plug-ins'
// (from host/ports.h, in the same order), and the three staged maximizers
// (host/chain.h), whose controls are their own; every plug-in's ports are
// followed by a latency output, one gain-reduction output per gain group and
// the `enabled` (bypass) input. The plug-in binary and the program
// that writes the bundle's Turtle files both read this table.
#pragma once

#include <iterator>

#include "host/chain.h"
#include "host/ports.h"
#include "host/stages.h"

namespace zentiq::lv2 {

// Plug-in URIs: stable, part of the plug-ins' interface once released.
#define ZENTIQ_LV2_URI "urn:zentiq:"

constexpr unsigned kMaxGroups = 3;
constexpr unsigned kMaxChannels = 6;

// Channels that share one gain: the gain-reduction port of the group reads
// the gain from these input/output port pairs. Over the groups of a plug-in
// every channel comes once.
struct GainGroup {
  const char* symbol;
  const char* name;
  unsigned channels;
  unsigned long in[kMaxChannels];
  unsigned long out[kMaxChannels];
};

// The range of a maximizer's control, as the Turtle describes it.
struct ControlRange {
  float minimum, maximum, defaultValue;
  bool toggled, integer;
};

struct Plugin {
  const char* uri;
  unsigned long ladspaIndex;  // the same plug-in in the LADSPA library (the limiters)
  const PortInfo* ports;      // the ports of the table, which come first
  unsigned long ladspaPortCount;
  const GainGroup* groups;
  unsigned groupCount;
  const char* const* channels;  // role of each channel (kStereoChannels, kSurroundChannels) or null
  const char* groupClass;       // port group of the audio ports or null
  // The maximizers only: their name, the range of each control port and the
  // layout of their chain. Null for the limiters, which have them from the
  // LADSPA descriptor.
  const char* name = nullptr;
  const ControlRange* ranges = nullptr;
  StagedChain::Layout layout = StagedChain::Layout::mono;
};

constexpr GainGroup kMonoGroups[] = {{"gain_reduction", "Gain Reduction (dB)", 1, {kInLeft}, {kOutLeft}}};
constexpr GainGroup kStereoGroups[] = {
    {"gain_reduction", "Gain Reduction (dB)", 2, {kInLeft, kInRight}, {kOutLeft, kOutRight}}};
constexpr GainGroup kSurroundGroups[] = {
    {"gain_reduction_quad",
     "Gain Reduction Quad (dB)",
     4,
     {kInFrontLeft, kInFrontRight, kInBackLeft, kInBackRight},
     {kOutFrontLeft, kOutFrontRight, kOutBackLeft, kOutBackRight}},
    {"gain_reduction_center", "Gain Reduction Center (dB)", 1, {kInCenter}, {kOutCenter}},
    {"gain_reduction_lfe", "Gain Reduction LFE (dB)", 1, {kInLfe}, {kOutLfe}},
};

// Channel role of each channel, in the order of the audio ports (an input and
// its output per channel), in the port-groups vocabulary; the limiters and
// the maximizers share them.
constexpr const char* kStereoChannels[] = {"left", "right"};
constexpr const char* kSurroundChannels[] = {"left", "right", "center", "lowFrequencyEffects", "rearLeft", "rearRight"};

constexpr Plugin kPlugins[] = {
    {ZENTIQ_LV2_URI "mono", 0, kMonoPorts, kMonoPortCount, kMonoGroups, std::size(kMonoGroups), nullptr, nullptr},
    {ZENTIQ_LV2_URI "stereo", 1, kStereoPorts, kStereoPortCount, kStereoGroups, std::size(kStereoGroups),
     kStereoChannels, "StereoGroup"},
    {ZENTIQ_LV2_URI "5dot1", 2, kSurroundPorts, kSurroundPortCount, kSurroundGroups, std::size(kSurroundGroups),
     kSurroundChannels, "FivePointOneGroup"},
};

// The maximizers: drive, ceiling, inter-sample switch, stages (and the link
// mode of 5.1), then the audio ports of the layout, named as the limiters'.
enum MaximizerPort : unsigned long { kDrive = 0, kFinalCeiling = 1, kStagedIsp = 2, kStageCount = 3, kStagedLink = 4 };

constexpr PortInfo kDrivePort = {"Drive (dB)", "drive", kControlIn, Hint::level};
constexpr PortInfo kFinalCeilingPort = {"Ceiling (dB)", "ceiling", kControlIn, Hint::level};
constexpr PortInfo kStagedIspPort = {"Inter-Sample Peaks", "isp", kControlIn, Hint::toggle};
constexpr PortInfo kStageCountPort = {"Stages", "stages", kControlIn, Hint::none};

constexpr PortInfo kMonoMaximizerPorts[] = {kDrivePort,      kFinalCeilingPort,   kStagedIspPort,
                                            kStageCountPort, kMonoPorts[kInLeft], kMonoPorts[kOutLeft]};
constexpr PortInfo kStereoMaximizerPorts[] = {kDrivePort,
                                              kFinalCeilingPort,
                                              kStagedIspPort,
                                              kStageCountPort,
                                              kStereoPorts[kInLeft],
                                              kStereoPorts[kOutLeft],
                                              kStereoPorts[kInRight],
                                              kStereoPorts[kOutRight]};
constexpr PortInfo kSurroundMaximizerPorts[] = {kDrivePort,
                                                kFinalCeilingPort,
                                                kStagedIspPort,
                                                kStageCountPort,
                                                kSurroundPorts[kLinkMode],
                                                kSurroundPorts[kInFrontLeft],
                                                kSurroundPorts[kOutFrontLeft],
                                                kSurroundPorts[kInFrontRight],
                                                kSurroundPorts[kOutFrontRight],
                                                kSurroundPorts[kInCenter],
                                                kSurroundPorts[kOutCenter],
                                                kSurroundPorts[kInLfe],
                                                kSurroundPorts[kOutLfe],
                                                kSurroundPorts[kInBackLeft],
                                                kSurroundPorts[kOutBackLeft],
                                                kSurroundPorts[kInBackRight],
                                                kSurroundPorts[kOutBackRight]};

// By port; the audio ports' entries are not read.
constexpr ControlRange kMaximizerRanges[] = {
    {0.0f, 30.0f, 0.0f, false, false},                              // drive
    {-30.0f, 0.0f, -1.0f, false, false},                            // ceiling
    {0.0f, 1.0f, 1.0f, true, false},                                // isp
    {1.0f, float(kMaxStages), float(kDefaultStages), false, true},  // stages
    {0.0f, 3.0f, 1.0f, false, true},                                // link mode (5.1)
    {},
    {},
    {},
    {},
    {},
    {},
    {},
    {},
    {},
    {},
    {},
    {},
};
static_assert(std::size(kMaximizerRanges) == std::size(kSurroundMaximizerPorts));

// One gain group: the stages of every layout limit all channels with the
// gains of their plan, so one meter shows the chain's total reduction.
constexpr GainGroup kMonoMaximizerGroups[] = {{"gain_reduction", "Gain Reduction (dB)", 1, {4}, {5}}};
constexpr GainGroup kStereoMaximizerGroups[] = {{"gain_reduction", "Gain Reduction (dB)", 2, {4, 6}, {5, 7}}};
// In the chain's channel order: FL, FR, C, LFE, BL, BR.
constexpr GainGroup kSurroundMaximizerGroups[] = {
    {"gain_reduction", "Gain Reduction (dB)", 6, {5, 7, 9, 11, 13, 15}, {6, 8, 10, 12, 14, 16}}};

constexpr Plugin kMaximizers[] = {
    {ZENTIQ_LV2_URI "maximizer-mono", 0, kMonoMaximizerPorts, std::size(kMonoMaximizerPorts), kMonoMaximizerGroups, 1,
     nullptr, nullptr, "Zentiq Maximizer Mono", kMaximizerRanges, StagedChain::Layout::mono},
    {ZENTIQ_LV2_URI "maximizer-stereo", 1, kStereoMaximizerPorts, std::size(kStereoMaximizerPorts),
     kStereoMaximizerGroups, 1, kStereoChannels, "StereoGroup", "Zentiq Maximizer Stereo", kMaximizerRanges,
     StagedChain::Layout::stereo},
    {ZENTIQ_LV2_URI "maximizer-5dot1", 2, kSurroundMaximizerPorts, std::size(kSurroundMaximizerPorts),
     kSurroundMaximizerGroups, 1, kSurroundChannels, "FivePointOneGroup", "Zentiq Maximizer 5.1", kMaximizerRanges,
     StagedChain::Layout::surround},
};

// Every plug-in of the bundle, in the order of lv2_descriptor's indices: the
// limiters, then the maximizers.
constexpr unsigned kPluginCount = std::size(kPlugins) + std::size(kMaximizers);
constexpr const Plugin& bundlePlugin(unsigned index) {
  return index < std::size(kPlugins) ? kPlugins[index] : kMaximizers[index - std::size(kPlugins)];
}

// The largest delay of one stage's output, frames: the look-ahead of 1.25 ms
// at the highest rate the engine sets up (384 kHz) plus 6 with inter-sample
// detection; a maximizer's is that of all its stages.
constexpr unsigned kMaxLatency = 480 + 6;
constexpr unsigned maxLatency(const Plugin& p) { return p.ranges ? kMaxStages * kMaxLatency : kMaxLatency; }

// Port indices of the additions: the latency, the gain reductions, then the
// bypass switch (lv2:enabled), added last so that the others keep theirs.
constexpr unsigned long latencyPort(const Plugin& p) { return p.ladspaPortCount; }
constexpr unsigned long reductionPort(const Plugin& p, unsigned group) { return p.ladspaPortCount + 1 + group; }
constexpr unsigned long enabledPort(const Plugin& p) { return p.ladspaPortCount + 1 + p.groupCount; }
constexpr unsigned long portCount(const Plugin& p) { return enabledPort(p) + 1; }

}  // namespace zentiq::lv2
