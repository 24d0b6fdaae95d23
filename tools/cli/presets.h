// Named delivery targets: a programme loudness and a true-peak ceiling, each
// with the document or practice it comes from.
#pragma once

#include <string>
#include <vector>

namespace zq {

struct Preset {
  const char* name;
  double lufs;      // integrated loudness target, LUFS
  double ceiling;   // true-peak ceiling, dBTP
  const char* use;  // what it is for
  const char* source;
};

const std::vector<Preset>& presets();
// The preset of that name, or null.
const Preset* findPreset(const std::string& name);
// The listing of `zentiq presets`.
std::string presetTable();

}  // namespace zq
