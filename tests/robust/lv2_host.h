// The LV2 edition for the robustness tests: a host that drives one LV2
// instance as Host (harness.h) drives a LADSPA one, and reads its meters.
// The LADSPA ports keep their indices; the latency output follows them, then
// one gain-reduction output per group, then the enabled (bypass) input.
#pragma once

#include "harness.h"
#include "support/lv2.h"

namespace robust {

using zentiq::test::kNoFeatures;
using zentiq::test::Lv2Library;

class Lv2Host : public zentiq::test::BasicHost<zentiq::test::Lv2Instance> {
 public:
  Lv2Host(const LV2_Descriptor* d, const Layout& layout, double rate, std::size_t capacity,
          const LV2_Feature* const* features = kNoFeatures)
      : BasicHost(portsOf(layout), capacity, d, rate, "", features), layout_(layout) {
    if (!ok()) return;
    startControls(*this, layout);
    connectMeters(true);
    instance().connect(layout_.portCount + 1 + layout_.groups, &enabled_);
  }

  LV2_Handle handle() { return instance().handle(); }

  // The latency and gain-reduction outputs, to the host's values or to null.
  void connectMeters(bool connected) {
    instance().connect(layout_.portCount, connected ? &latency_ : nullptr);
    for (int g = 0; g < layout_.groups; ++g)
      instance().connect(layout_.portCount + 1 + g, connected ? &reduction_[g] : nullptr);
  }
  // The bypass switch: 1 on, 0 off, or any value a host may write.
  void setEnabled(float value) { enabled_ = value; }
  float latency() const { return latency_; }
  float reduction(int group) const { return reduction_[group]; }

 private:
  const Layout& layout_;
  float latency_ = -1.0f;
  float reduction_[3] = {-1.0f, -1.0f, -1.0f};
  float enabled_ = 1.0f;
};

}  // namespace robust
