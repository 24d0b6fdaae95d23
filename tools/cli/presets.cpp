/*
 * Holds the built-in table of delivery targets and serves it two ways: findPreset looks one up by
 * name, and presetTable lists them in table order. Both read it through presets, which owns the
 * table.
 */
#include "presets.h"

#include <cstdio>

namespace zq {

const std::vector<Preset>& presets() {
  // Built on the first call and kept until the program ends, so pointers from findPreset stay
  // valid.
  static const std::vector<Preset> kPresets = {
      {"streaming", -14.0, -1.0, "music for streaming services",
       "the level that the large music streaming services normalise playback to, as their published loudness "
       "guidelines give it; -1 dBTP leaves room for their lossy encoders (AES TD1008)"},
      {"podcast", -16.0, -1.0, "podcasts and spoken word online",
       "AES TD1004.1.15-10 and AES TD1008: -16 LUFS for speech on portable devices, true peak at most -1 dBTP"},
      {"ebu-r128", -23.0, -1.0, "European broadcast",
       "EBU R 128: programme loudness -23 LUFS, maximum true peak -1 dBTP"},
      {"atsc-a85", -24.0, -2.0, "US broadcast (television)",
       "ATSC A/85 (CALM Act): target loudness -24 LKFS, true peak at most -2 dBTP"},
  };
  return kPresets;
}

const Preset* findPreset(const std::string& name) {
  for (const Preset& p : presets())
    if (name == p.name) return &p;
  return nullptr;
}

std::string presetTable() {
  std::string o = "preset       LUFS   dBTP  for\n";
  char line[256];
  for (const Preset& p : presets()) {
    // The widths match the header line; source texts bypass the fixed buffer.
    std::snprintf(line, sizeof line, "%-10s %6.1f %6.1f  %s\n", p.name, p.lufs, p.ceiling, p.use);
    o += line;
    o += std::string("             source: ") + p.source + "\n";
  }
  return o;
}

}  // namespace zq
