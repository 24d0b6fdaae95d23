// Comparing outputs by their bits.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace zentiq::test {

inline uint32_t bits(float v) {
  uint32_t b;
  std::memcpy(&b, &v, sizeof b);
  return b;
}

inline float fromBits(uint32_t b) {
  float v;
  std::memcpy(&v, &b, sizeof v);
  return v;
}

// Index of the first differing float (by bits), or -1.
inline long firstDifference(const std::vector<float>& a, const std::vector<float>& b) {
  const std::size_t n = a.size() < b.size() ? a.size() : b.size();
  for (std::size_t i = 0; i < n; ++i)
    if (bits(a[i]) != bits(b[i])) return static_cast<long>(i);
  return a.size() == b.size() ? -1 : static_cast<long>(n);
}

// First sample where two planar streams differ in any bit, or "".
inline std::string firstDifference(const std::vector<std::vector<float>>& a, const std::vector<std::vector<float>>& b) {
  if (a.size() != b.size()) return "channel counts differ";
  for (size_t ch = 0; ch < a.size(); ++ch) {
    if (a[ch].size() != b[ch].size()) return "lengths differ";
    for (size_t i = 0; i < a[ch].size(); ++i)
      if (std::memcmp(&a[ch][i], &b[ch][i], sizeof(float)) != 0)
        return "channel " + std::to_string(ch) + " frame " + std::to_string(i) + ": " + std::to_string(a[ch][i]) +
               " vs " + std::to_string(b[ch][i]);
  }
  return "";
}

}  // namespace zentiq::test
