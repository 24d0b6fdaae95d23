// The ports of the three plug-ins, as data: one row per port. The catalogue,
// connect_port, the control intake and the sample loops all index ports
// through these enums; nothing uses bare port numbers. The LV2 edition
// (src/lv2) describes the same ports from this table, under its symbols.
#pragma once

#include <ladspa.h>

#include <cstddef>
#include <iterator>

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

static_assert(std::size(kMonoPorts) == kMonoPortCount);
static_assert(std::size(kStereoPorts) == kStereoPortCount);
static_assert(std::size(kSurroundPorts) == kSurroundPortCount);

}  // namespace zentiq
