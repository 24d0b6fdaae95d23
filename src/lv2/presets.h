// Presets of the LV2 bundle: common delivery settings, each for all three
// plug-ins. With inter-sample detection on, the ceiling sits 0.5 dB below the
// stated true peak: on the preset test's material the true peak passes the
// ceiling by up to 0.32 dB (the detector looks at four points between two
// samples, the meter at its own oversampled ones).
#pragma once

#include <string>
#include <string_view>

#include "host/ports.h"
#include "lv2/bundle.h"

namespace zentiq::lv2 {

struct Setting {
  const char* id;
  const char* label;
  const char* comment;
  float threshold;    // dB, every threshold port
  float ceiling;      // dB, every output-ceiling port
  bool isp;           // inter-sample detection
  double truePeakDb;  // the output's true peak stays at or below this, dBTP
};

constexpr Setting kSettings[] = {
    {"safety", "Safety limiter", "Unity gain below the ceiling, true peak at most 0 dBTP.", -0.5f, -0.5f, true, 0.0},
    {"streaming", "Streaming master", "Louder by 6 dB, true peak at most -1 dBTP.", -7.5f, -1.5f, true, -1.0},
    {"broadcast", "Broadcast master", "Louder by 3 dB, true peak at most -2 dBTP.", -5.5f, -2.5f, true, -2.0},
};

inline std::string presetUri(unsigned plugin, const Setting& s) {
  std::string uri = kPlugins[plugin].uri;
  return uri + "#preset-" + s.id;
}

// The value of a control port under a setting; ports it does not name keep
// their default (the link mode).
inline float presetValue(const Setting& s, const PortInfo& port, float defaultValue) {
  const std::string_view symbol = port.symbol;
  if (symbol.starts_with("threshold")) return s.threshold;
  if (symbol.starts_with("output")) return s.ceiling;
  if (symbol == "isp") return s.isp ? 1.0f : 0.0f;
  return defaultValue;
}

}  // namespace zentiq::lv2
