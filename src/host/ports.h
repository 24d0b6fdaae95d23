// The ports of the three plug-ins, as data: one row per port. The catalogue,
// connect_port, the control intake and the sample loops all index ports
// through these enums; nothing uses bare port numbers. The LV2 edition
// (src/lv2) describes the same ports from this table, under its symbols.
#pragma once

#include <ladspa.h>

#include <cstddef>
#include <iterator>
#include <string>
#include <string_view>

namespace zentiq {

// Mono is the prefix of stereo: ports 0..4 of the stereo plug-in, with the
// mono names for its one channel.
enum StereoPort : unsigned long {
  kThreshold = 0,
  kCeiling = 1,
  kIsp = 2,
  kInLeft = 3,
  kOutLeft = 4,
  kInRight = 5,
  kOutRight = 6,
  kStereoPortCount = 7,
};
constexpr unsigned long kMonoPortCount = 5;

enum SurroundPort : unsigned long {
  kThresholdQuad = 0,
  kCeilingQuad = 1,
  kThresholdCenter = 2,
  kCeilingCenter = 3,
  kThresholdLfe = 4,
  kCeilingLfe = 5,
  kLinkMode = 6,
  kIspSurround = 7,
  kInFrontLeft = 8,
  kOutFrontLeft = 9,
  kInFrontRight = 10,
  kOutFrontRight = 11,
  kInCenter = 12,
  kOutCenter = 13,
  kInLfe = 14,
  kOutLfe = 15,
  kInBackLeft = 16,
  kOutBackLeft = 17,
  kInBackRight = 18,
  kOutBackRight = 19,
  kSurroundPortCount = 20,
};

enum class Hint { level, link, toggle, none };

struct PortInfo {
  const char* name;
  const char* symbol;  // the LV2 port symbol: stable, part of the plug-ins' interface
  LADSPA_PortDescriptor kind;
  Hint hint;
};

constexpr LADSPA_PortDescriptor kControlIn = LADSPA_PORT_INPUT | LADSPA_PORT_CONTROL;
constexpr LADSPA_PortDescriptor kAudioIn = LADSPA_PORT_INPUT | LADSPA_PORT_AUDIO;
constexpr LADSPA_PortDescriptor kAudioOut = LADSPA_PORT_OUTPUT | LADSPA_PORT_AUDIO;

constexpr PortInfo kMonoPorts[] = {
    {"Threshold (dB)", "threshold", kControlIn, Hint::level},
    {"Output (dB)", "output", kControlIn, Hint::level},
    {"Inter-Sample Peaks", "isp", kControlIn, Hint::toggle},
    {"Input", "in", kAudioIn, Hint::none},
    {"Output", "out", kAudioOut, Hint::none},
};

constexpr PortInfo kStereoPorts[] = {
    {"Threshold (dB)", "threshold", kControlIn, Hint::level}, {"Output (dB)", "output", kControlIn, Hint::level},
    {"Inter-Sample Peaks", "isp", kControlIn, Hint::toggle},  {"Input (Left)", "in_left", kAudioIn, Hint::none},
    {"Output (Left)", "out_left", kAudioOut, Hint::none},     {"Input (Right)", "in_right", kAudioIn, Hint::none},
    {"Output (Right)", "out_right", kAudioOut, Hint::none},
};

constexpr PortInfo kSurroundPorts[] = {
    {"Threshold Quad (dB)", "threshold_quad", kControlIn, Hint::level},
    {"Output Quad (dB)", "output_quad", kControlIn, Hint::level},
    {"Threshold Center (dB)", "threshold_center", kControlIn, Hint::level},
    {"Output Center (dB)", "output_center", kControlIn, Hint::level},
    {"Threshold LFE (dB)", "threshold_lfe", kControlIn, Hint::level},
    {"Output LFE (dB)", "output_lfe", kControlIn, Hint::level},
    {"Link Mode", "link_mode", kControlIn, Hint::link},
    {"Inter-Sample Peaks", "isp", kControlIn, Hint::toggle},
    {"Input (Front Left)", "in_front_left", kAudioIn, Hint::none},
    {"Output (Front Left)", "out_front_left", kAudioOut, Hint::none},
    {"Input (Front Right)", "in_front_right", kAudioIn, Hint::none},
    {"Output (Front Right)", "out_front_right", kAudioOut, Hint::none},
    {"Input (Center)", "in_center", kAudioIn, Hint::none},
    {"Output (Center)", "out_center", kAudioOut, Hint::none},
    {"Input (LFE)", "in_lfe", kAudioIn, Hint::none},
    {"Output (LFE)", "out_lfe", kAudioOut, Hint::none},
    {"Input (Back Left)", "in_back_left", kAudioIn, Hint::none},
    {"Output (Back Left)", "out_back_left", kAudioOut, Hint::none},
    {"Input (Back Right)", "in_back_right", kAudioIn, Hint::none},
    {"Output (Back Right)", "out_back_right", kAudioOut, Hint::none},
};

// The 5.1 link modes, by the value of the "Link Mode" control: the label that
// hosts show (the LV2 scale points, the LADSPA RDF) and the key that the tool
// and the Python module take and report. The one set of names; what the modes
// do is layouts/link.h.
struct LinkModeName {
  unsigned value;
  const char* label;
  const char* key;
};

constexpr LinkModeName kLinkModeNames[] = {
    {0, "All", "all"},                        // the three groups limited together
    {1, "Quad and center", "quad-center"},    // quad and centre together, the LFE apart (the default)
    {2, "Center to quad", "center-to-quad"},  // a loud centre lowers the quad group, not the other way round
    {3, "None", "none"},                      // three independent groups
};

// The key of a link mode, or null for a value that names none.
constexpr const char* linkModeKey(int value) {
  for (const LinkModeName& m : kLinkModeNames)
    if (int(m.value) == value) return m.key;
  return nullptr;
}

// The link mode that a key names, or -1.
constexpr int linkModeOfKey(std::string_view key) {
  for (const LinkModeName& m : kLinkModeNames)
    if (key == m.key) return int(m.value);
  return -1;
}

// The keys as a list for messages: "all, quad-center, center-to-quad or none".
inline std::string linkModeKeyList() {
  std::string list;
  for (std::size_t i = 0; i < std::size(kLinkModeNames); ++i)
    list += std::string(i == 0 ? "" : i + 1 < std::size(kLinkModeNames) ? ", " : " or ") + kLinkModeNames[i].key;
  return list;
}

static_assert(std::size(kMonoPorts) == kMonoPortCount);
static_assert(std::size(kStereoPorts) == kStereoPortCount);
static_assert(std::size(kSurroundPorts) == kSurroundPortCount);

}  // namespace zentiq
