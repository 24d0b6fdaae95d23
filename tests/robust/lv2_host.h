// The LV2 edition for the robustness tests: its binary opened with dlopen and
// a host that drives one LV2 instance as Host (harness.h) drives a LADSPA one.
// The LADSPA ports keep their indices; the latency output follows them, then
// one gain-reduction output per group.
#pragma once

#include <lv2/core/lv2.h>

#include "harness.h"

namespace robust {

class Lv2Library {
 public:
  Lv2Library() {
    handle_ = dlopen(ZENTIQ_LV2_BINARY, RTLD_NOW | RTLD_LOCAL);
    if (handle_) entry_ = reinterpret_cast<LV2_Descriptor_Function>(dlsym(handle_, "lv2_descriptor"));
  }
  ~Lv2Library() {
    if (handle_) dlclose(handle_);
  }
  Lv2Library(const Lv2Library&) = delete;
  Lv2Library& operator=(const Lv2Library&) = delete;
  bool ok() const { return entry_ != nullptr; }
  const LV2_Descriptor* descriptor(uint32_t i) const { return entry_ ? entry_(i) : nullptr; }

 private:
  void* handle_ = nullptr;
  LV2_Descriptor_Function entry_ = nullptr;
};

inline const LV2_Feature* const kNoFeatures[] = {nullptr};

class Lv2Host {
 public:
  Lv2Host(const LV2_Descriptor* d, const Layout& layout, double rate, std::size_t capacity,
          const LV2_Feature* const* features = kNoFeatures)
      : d_(d), layout_(layout), in_(6, std::vector<float>(capacity)), out_(6, std::vector<float>(capacity)) {
    handle_ = d_->instantiate(d_, rate, "", features);
    if (!handle_) return;
    for (int g = 0; g < layout.groups; ++g) {
      controls_[layout.threshPort[g]] = 0.0f;
      controls_[layout.ceilPort[g]] = 0.0f;
    }
    controls_[layout.ispPort] = 0.0f;
    if (layout.linkPort >= 0) controls_[layout.linkPort] = 1.0f;
    for (int g = 0; g < layout.groups; ++g) {
      d_->connect_port(handle_, layout.threshPort[g], &controls_[layout.threshPort[g]]);
      d_->connect_port(handle_, layout.ceilPort[g], &controls_[layout.ceilPort[g]]);
    }
    d_->connect_port(handle_, layout.ispPort, &controls_[layout.ispPort]);
    if (layout.linkPort >= 0) d_->connect_port(handle_, layout.linkPort, &controls_[layout.linkPort]);
    connectMeters(true);
    connectAudio(false);
  }
  ~Lv2Host() {
    if (handle_) d_->cleanup(handle_);
  }
  Lv2Host(const Lv2Host&) = delete;
  Lv2Host& operator=(const Lv2Host&) = delete;

  bool ok() const { return handle_ != nullptr; }
  LV2_Handle handle() const { return handle_; }

  void connectAudio(bool inPlace) {
    for (int ch = 0; ch < layout_.channels; ++ch) {
      d_->connect_port(handle_, layout_.audioIn[ch], in_[ch].data());
      d_->connect_port(handle_, layout_.audioOut[ch], inPlace ? in_[ch].data() : out_[ch].data());
    }
    inPlace_ = inPlace;
  }
  // The latency and gain-reduction outputs, to the host's values or to null.
  void connectMeters(bool connected) {
    d_->connect_port(handle_, layout_.portCount, connected ? &latency_ : nullptr);
    for (int g = 0; g < layout_.groups; ++g)
      d_->connect_port(handle_, layout_.portCount + 1 + g, connected ? &reduction_[g] : nullptr);
  }
  bool inPlace() const { return inPlace_; }

  float& control(int port) { return controls_[port]; }
  float* input(int ch) { return in_[ch].data(); }
  const float* output(int ch) const { return inPlace_ ? in_[ch].data() : out_[ch].data(); }
  float latency() const { return latency_; }
  float reduction(int group) const { return reduction_[group]; }

  void activate() { d_->activate(handle_); }
  void run(uint32_t frames) { d_->run(handle_, frames); }

 private:
  const LV2_Descriptor* d_;
  const Layout& layout_;
  LV2_Handle handle_ = nullptr;
  float controls_[8] = {};
  float latency_ = -1.0f;
  float reduction_[3] = {-1.0f, -1.0f, -1.0f};
  std::vector<std::vector<float>> in_, out_;
  bool inPlace_ = false;
};

}  // namespace robust
