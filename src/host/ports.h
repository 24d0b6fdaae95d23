// The ports of the three plug-ins, as data: one row per port. The catalogue,
// connect_port, the control intake and the sample loops all index ports
// through these enums; nothing uses bare port numbers.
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
  LADSPA_PortDescriptor kind;
  Hint hint;
};

constexpr LADSPA_PortDescriptor kControlIn = LADSPA_PORT_INPUT | LADSPA_PORT_CONTROL;
constexpr LADSPA_PortDescriptor kAudioIn = LADSPA_PORT_INPUT | LADSPA_PORT_AUDIO;
constexpr LADSPA_PortDescriptor kAudioOut = LADSPA_PORT_OUTPUT | LADSPA_PORT_AUDIO;

constexpr PortInfo kMonoPorts[] = {
    {"Threshold (dB)", kControlIn, Hint::level},
    {"Output (dB)", kControlIn, Hint::level},
    {"Inter-Sample Peaks", kControlIn, Hint::toggle},
    {"Input", kAudioIn, Hint::none},
    {"Output", kAudioOut, Hint::none},
};

constexpr PortInfo kStereoPorts[] = {
    {"Threshold (dB)", kControlIn, Hint::level},
    {"Output (dB)", kControlIn, Hint::level},
    {"Inter-Sample Peaks", kControlIn, Hint::toggle},
    {"Input (Left)", kAudioIn, Hint::none},
    {"Output (Left)", kAudioOut, Hint::none},
    {"Input (Right)", kAudioIn, Hint::none},
    {"Output (Right)", kAudioOut, Hint::none},
};

constexpr PortInfo kSurroundPorts[] = {
    {"Threshold Quad (dB)", kControlIn, Hint::level},
    {"Output Quad (dB)", kControlIn, Hint::level},
    {"Threshold Center (dB)", kControlIn, Hint::level},
    {"Output Center (dB)", kControlIn, Hint::level},
    {"Threshold LFE (dB)", kControlIn, Hint::level},
    {"Output LFE (dB)", kControlIn, Hint::level},
    {"Link Mode", kControlIn, Hint::link},
    {"Inter-Sample Peaks", kControlIn, Hint::toggle},
    {"Input (Front Left)", kAudioIn, Hint::none},
    {"Output (Front Left)", kAudioOut, Hint::none},
    {"Input (Front Right)", kAudioIn, Hint::none},
    {"Output (Front Right)", kAudioOut, Hint::none},
    {"Input (Center)", kAudioIn, Hint::none},
    {"Output (Center)", kAudioOut, Hint::none},
    {"Input (LFE)", kAudioIn, Hint::none},
    {"Output (LFE)", kAudioOut, Hint::none},
    {"Input (Back Left)", kAudioIn, Hint::none},
    {"Output (Back Left)", kAudioOut, Hint::none},
    {"Input (Back Right)", kAudioIn, Hint::none},
    {"Output (Back Right)", kAudioOut, Hint::none},
};

static_assert(std::size(kMonoPorts) == kMonoPortCount);
static_assert(std::size(kStereoPorts) == kStereoPortCount);
static_assert(std::size(kSurroundPorts) == kSurroundPortCount);

}  // namespace zentiq
