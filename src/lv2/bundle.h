// The LV2 edition of the three plug-ins: the LADSPA plug-ins' ports (from
// host/ports.h, in the same order) followed by a latency output, one
// gain-reduction output per gain group and the `enabled` (bypass) input. The plug-in binary and the program
// that writes the bundle's Turtle files both read this table.
#pragma once

#include <iterator>

#include "host/ports.h"

namespace zentiq::lv2 {

// Plug-in URIs: stable, part of the plug-ins' interface once released.
#define ZENTIQ_LV2_URI "urn:zentiq:"

// Channels of one engine: the gain-reduction port of the group reads the
// gain from these input/output port pairs.
struct GainGroup {
  const char* symbol;
  const char* name;
  unsigned channels;
  unsigned long in[4];
  unsigned long out[4];
};

struct Plugin {
  const char* uri;
  unsigned long ladspaIndex;  // the same plug-in in the LADSPA library
  const PortInfo* ports;      // the LADSPA ports, which come first
  unsigned long ladspaPortCount;
  const GainGroup* groups;
  unsigned groupCount;
  const char* const* designations;  // channel role of each audio port (port-groups vocabulary) or null
  const char* groupClass;           // port group of the audio ports or null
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

constexpr const char* kStereoDesignations[kStereoPortCount] = {nullptr, nullptr, nullptr,  // controls
                                                               "left",  "left",  "right", "right"};
constexpr const char* kSurroundDesignations[kSurroundPortCount] = {nullptr,
                                                                   nullptr,
                                                                   nullptr,
                                                                   nullptr,
                                                                   nullptr,
                                                                   nullptr,
                                                                   nullptr,
                                                                   nullptr,  // controls
                                                                   "left",
                                                                   "left",
                                                                   "right",
                                                                   "right",
                                                                   "center",
                                                                   "center",
                                                                   "lowFrequencyEffects",
                                                                   "lowFrequencyEffects",
                                                                   "rearLeft",
                                                                   "rearLeft",
                                                                   "rearRight",
                                                                   "rearRight"};

constexpr Plugin kPlugins[] = {
    {ZENTIQ_LV2_URI "mono", 0, kMonoPorts, kMonoPortCount, kMonoGroups, std::size(kMonoGroups), nullptr, nullptr},
    {ZENTIQ_LV2_URI "stereo", 1, kStereoPorts, kStereoPortCount, kStereoGroups, std::size(kStereoGroups),
     kStereoDesignations, "StereoGroup"},
    {ZENTIQ_LV2_URI "5dot1", 2, kSurroundPorts, kSurroundPortCount, kSurroundGroups, std::size(kSurroundGroups),
     kSurroundDesignations, "FivePointOneGroup"},
};

// The largest delay of the output, frames: the look-ahead of 1.25 ms at the
// highest rate the engine sets up (384 kHz) plus 6 with inter-sample detection.
constexpr unsigned kMaxLatency = 480 + 6;

constexpr unsigned kMaxGroups = 3;
constexpr unsigned kMaxChannels = 6;

// Port indices of the additions: the latency, the gain reductions, then the
// bypass switch (lv2:enabled), added last so that the others keep theirs.
constexpr unsigned long latencyPort(const Plugin& p) { return p.ladspaPortCount; }
constexpr unsigned long reductionPort(const Plugin& p, unsigned group) { return p.ladspaPortCount + 1 + group; }
constexpr unsigned long enabledPort(const Plugin& p) { return p.ladspaPortCount + 1 + p.groupCount; }
constexpr unsigned long portCount(const Plugin& p) { return enabledPort(p) + 1; }

}  // namespace zentiq::lv2
