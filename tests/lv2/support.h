// Loading the two editions of the plug-ins, the LADSPA library and the LV2
// binary, as hosts load them, and driving an LV2 instance through its
// callbacks.
#pragma once

#include <dlfcn.h>
#include <ladspa.h>
#include <lv2/core/lv2.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace lv2test {

template <class Entry>
struct Library {
  void* handle = nullptr;
  Entry entry = nullptr;
  Library(const char* path, const char* symbol) {
    handle = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (handle) entry = reinterpret_cast<Entry>(dlsym(handle, symbol));
  }
  ~Library() {
    if (handle) dlclose(handle);
  }
};

inline Library<LADSPA_Descriptor_Function>& ladspa() {
  static Library<LADSPA_Descriptor_Function> lib(ZENTIQ_PLUGIN_PATH, "ladspa_descriptor");
  return lib;
}

inline Library<LV2_Descriptor_Function>& lv2() {
  static Library<LV2_Descriptor_Function> lib(ZENTIQ_LV2_BINARY, "lv2_descriptor");
  return lib;
}

// Planar multichannel signal: loud tones, noise bursts and clicks above full
// scale, different in every channel, so the limiter works hard and the 5.1
// groups differ.
inline std::vector<std::vector<float>> makeSignal(int channels, size_t frames, uint32_t seed) {
  std::vector<std::vector<float>> x(channels, std::vector<float>(frames));
  uint32_t s = seed;
  for (int ch = 0; ch < channels; ++ch)
    for (size_t i = 0; i < frames; ++i) {
      s = s * 1664525u + 1013904223u;
      const float noise = static_cast<float>(static_cast<int32_t>(s)) * (1.0f / 2147483648.0f);
      const float tone = 0.6f * std::sin(0.01f * (ch + 1) * static_cast<float>(i));
      const bool burst = ((i / (2500 + 300 * ch)) % 3) == static_cast<size_t>(ch % 3);
      float v = tone + (burst ? 0.8f * noise : 0.05f * noise);
      if (i % (3001 + 17 * ch) == 7) v = (i & 1) ? -1.4f : 1.4f;
      x[ch][i] = v;
    }
  return x;
}

// One LV2 instance with its ports sorted by kind, in port order. Control
// values live in the object, so the host-side pointers stay valid.
class Lv2Instance {
 public:
  Lv2Instance(uint32_t index, double rate) : d_(lv2().entry ? lv2().entry(index) : nullptr) {
    static const LV2_Feature* const kNoFeatures[] = {nullptr};
    if (d_) h_ = d_->instantiate(d_, rate, ZENTIQ_LV2_BUNDLE "/", kNoFeatures);
  }
  ~Lv2Instance() {
    if (h_) d_->cleanup(h_);
  }
  Lv2Instance(const Lv2Instance&) = delete;
  Lv2Instance& operator=(const Lv2Instance&) = delete;

  bool ok() const { return h_ != nullptr; }
  LV2_Handle handle() const { return h_; }
  const LV2_Descriptor* descriptor() const { return d_; }
  void connect(uint32_t port, void* data) { d_->connect_port(h_, port, data); }
  void activate() { d_->activate(h_); }
  void run(uint32_t n) { d_->run(h_, n); }

 private:
  const LV2_Descriptor* d_;
  LV2_Handle h_ = nullptr;
};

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

}  // namespace lv2test
