// The LV2 edition as a host sees it: the binary opened with dlopen and one
// instance driven through its callbacks. Its ports keep the LADSPA indices;
// the latency output follows them, then one gain-reduction output per group.
#pragma once

#include <lv2/core/lv2.h>

#include <cstdint>

#include "support/library.h"

namespace zentiq::test {

class Lv2Library : public BasicLibrary<LV2_Descriptor, uint32_t> {
 public:
  explicit Lv2Library(const char* path) : BasicLibrary(path, "lv2_descriptor") {}
#ifdef ZENTIQ_LV2_BINARY
  Lv2Library() : Lv2Library(ZENTIQ_LV2_BINARY) {}
#endif
};

inline const LV2_Feature* const kNoFeatures[] = {nullptr};

// One LV2 instance, cleaned up when the object goes.
class Lv2Instance {
 public:
  Lv2Instance(const LV2_Descriptor* d, double rate, const char* bundle = "",
              const LV2_Feature* const* features = kNoFeatures)
      : d_(d), h_(d ? d->instantiate(d, rate, bundle, features) : nullptr) {}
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
  void run(uint32_t frames) { d_->run(h_, frames); }

 private:
  const LV2_Descriptor* d_;
  LV2_Handle h_;
};

}  // namespace zentiq::test
