// A host of one plug-in instance, driven as the hosts this library meets
// drive it: every control connected to a value the host owns, the audio of
// each run call in one of three placements, and whole streams run in the
// block patterns of real hosts.
//
// Placements (Buffers):
//  - fresh: every port connected again before every call, to buffers at new
//    addresses (PipeWire hands out new buffers each cycle);
//  - inPlace: each output port connected to its channel's input buffer
//    (PulseAudio, ffmpeg);
//  - scratch: one fixed buffer per port with guard samples around it
//    (applyplugin, sox): nothing outside the block may be touched.
//
// BasicHost works with any instance that connects, activates and runs: the
// LADSPA one here (Host), the LV2 one in support/lv2.h.
#pragma once

#include <ladspa.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "support/signals.h"

namespace zentiq::test {

// Port indices by kind, each in port order.
struct Ports {
  std::vector<unsigned long> control, in, out;
};

inline Ports portsOf(const LADSPA_Descriptor& d) {
  Ports r;
  for (unsigned long p = 0; p < d.PortCount; ++p) {
    const LADSPA_PortDescriptor k = d.PortDescriptors[p];
    (LADSPA_IS_PORT_CONTROL(k) ? r.control : LADSPA_IS_PORT_INPUT(k) ? r.in : r.out).push_back(p);
  }
  return r;
}

enum class Buffers { fresh, inPlace, scratch };

inline const char* nameOf(Buffers b) {
  return b == Buffers::fresh ? "fresh" : b == Buffers::inPlace ? "inplace" : "scratch";
}

struct BlockPattern {
  const char* name;
  std::vector<std::size_t> sizes;  // cycled
};

// Test names (gtest prints parameters through these).
inline void PrintTo(Buffers b, std::ostream* os) { *os << nameOf(b); }
inline void PrintTo(const BlockPattern& p, std::ostream* os) { *os << p.name; }

// How real hosts cut a stream: fixed blocks of 1, 63, 64, 1024 and 8192
// frames, and sizes that vary from call to call (ffmpeg's frames, a graph
// whose quantum changes), with odd sizes around the look-ahead, an
// occasional empty call and a long one.
inline const BlockPattern kHostPatterns[] = {
    {"block1", {1}},       {"block63", {63}},
    {"block64", {64}},     {"block1024", {1024}},
    {"block8192", {8192}}, {"varying", {17, 1, 0, 480, 1024, 55, 60, 61, 2, 4093, 256, 7, 0, 8192, 333, 1}},
};

// One LADSPA instance, cleaned up when the object goes.
class LadspaInstance {
 public:
  LadspaInstance(const LADSPA_Descriptor* d, unsigned long rate) : d_(d), h_(d ? d->instantiate(d, rate) : nullptr) {}
  ~LadspaInstance() {
    if (h_) d_->cleanup(h_);
  }
  LadspaInstance(const LadspaInstance&) = delete;
  LadspaInstance& operator=(const LadspaInstance&) = delete;

  bool ok() const { return h_ != nullptr; }
  LADSPA_Handle handle() const { return h_; }
  const LADSPA_Descriptor* descriptor() const { return d_; }
  void connect(unsigned long port, float* data) { d_->connect_port(h_, port, data); }
  void activate() { d_->activate(h_); }
  void run(unsigned long frames) { d_->run(h_, frames); }

 private:
  const LADSPA_Descriptor* d_;
  LADSPA_Handle h_;
};

template <class Instance>
class BasicHost {
 public:
  static constexpr std::size_t kGuard = 16;
  static constexpr float kCanary = -12345.678f;

  // Creates the instance from `args`; every control at 0 and connected, the
  // audio connected to fixed buffers of `capacity` frames, out of place.
  template <class... Args>
  BasicHost(Ports ports, std::size_t capacity, Args&&... args)
      : instance_(std::forward<Args>(args)...), ports_(std::move(ports)) {
    if (!instance_.ok()) return;
    unsigned long last = 0;
    for (unsigned long p : ports_.control) last = std::max(last, p);
    controls_.assign(last + 1, 0.0f);
    connectControls();
    reserve(capacity);
    connectAudio(false);
  }
  BasicHost(const BasicHost&) = delete;
  BasicHost& operator=(const BasicHost&) = delete;

  bool ok() const { return instance_.ok(); }
  Instance& instance() { return instance_; }
  const Ports& ports() const { return ports_; }
  int channels() const { return static_cast<int>(ports_.in.size()); }

  // The value of a control, by its port index.
  float& control(unsigned long port) { return controls_[port]; }
  float control(unsigned long port) const { return controls_[port]; }
  // Sets the controls in port order; those not given to 0. False if more
  // values are given than there are controls.
  bool setControls(const std::vector<float>& values) {
    for (std::size_t c = 0; c < ports_.control.size(); ++c)
      controls_[ports_.control[c]] = c < values.size() ? values[c] : 0.0f;
    return values.size() <= ports_.control.size();
  }

  // Connects every output to its own fixed buffer, or (inPlace) to its
  // input's.
  void connectAudio(bool inPlace) {
    for (int ch = 0; ch < channels(); ++ch) {
      instance_.connect(ports_.in[ch], input(ch));
      instance_.connect(ports_.out[ch], inPlace ? input(ch) : outputBuffer(ch));
    }
    inPlace_ = inPlace;
  }
  bool inPlace() const { return inPlace_; }

  // The fixed buffers, `capacity` frames each.
  float* input(int ch) { return in_[ch].data() + kGuard; }
  // Where the channel's output lands after run.
  const float* output(int ch) const { return (inPlace_ ? in_[ch] : out_[ch]).data() + kGuard; }

  void activate() { instance_.activate(); }
  void run(unsigned long frames) { instance_.run(frames); }

  // Activates, then runs the whole stream in blocks of `sizes` (cycled)
  // with the given placement, every port connected again before every call.
  // `beforeCall`, if given, may change controls before each call. The audio
  // is connected to the fixed buffers again afterwards.
  Planar process(const Planar& in, const std::vector<std::size_t>& sizes, Buffers mode,
                 const std::function<void(std::size_t call, BasicHost& host)>& beforeCall = {}) {
    const int nch = channels();
    const std::size_t frames = in.empty() ? 0 : in[0].size();
    Planar stream = in;  // a copy: the plug-in may write an input it is given in place
    Planar out(nch, std::vector<float>(frames));
    if (mode == Buffers::scratch) reserve(*std::max_element(sizes.begin(), sizes.end()));
    activate();
    for (std::size_t at = 0, call = 0; at < frames; ++call) {
      const std::size_t n = std::min(sizes[call % sizes.size()], frames - at);
      if (beforeCall) beforeCall(call, *this);
      connectControls();
      for (int ch = 0; ch < nch; ++ch) {
        float* src = stream[ch].data() + at;
        float* dst = out[ch].data() + at;
        if (mode == Buffers::inPlace) {
          std::copy_n(src, n, dst);
          src = dst;
        } else if (mode == Buffers::scratch) {
          std::fill_n(in_[ch].begin(), n + 2 * kGuard, kCanary);
          std::fill_n(out_[ch].begin(), n + 2 * kGuard, kCanary);
          std::copy_n(src, n, input(ch));
          src = input(ch);
          dst = outputBuffer(ch);
        }
        instance_.connect(ports_.in[ch], src);
        instance_.connect(ports_.out[ch], dst);
      }
      run(n);
      if (mode == Buffers::scratch)
        for (int ch = 0; ch < nch; ++ch) {
          std::copy_n(outputBuffer(ch), n, out[ch].data() + at);
          checkGuards(in_[ch], n, "input", ch, call);
          checkGuards(out_[ch], n, "output", ch, call);
        }
      at += n;
    }
    connectAudio(inPlace_);
    return out;
  }

  // The first write outside a block into a scratch buffer, or "".
  const std::string& damage() const { return damage_; }

 private:
  void connectControls() {
    for (unsigned long p : ports_.control) instance_.connect(p, &controls_[p]);
  }
  float* outputBuffer(int ch) { return out_[ch].data() + kGuard; }

  // Buffers of at least `capacity` frames between their guards.
  void reserve(std::size_t capacity) {
    if (!in_.empty() && in_[0].size() >= capacity + 2 * kGuard) return;
    in_.assign(ports_.in.size(), std::vector<float>(capacity + 2 * kGuard, kCanary));
    out_.assign(ports_.in.size(), std::vector<float>(capacity + 2 * kGuard, kCanary));
    for (auto& b : in_) std::fill_n(b.begin() + kGuard, capacity, 0.0f);
    for (auto& b : out_) std::fill_n(b.begin() + kGuard, capacity, 0.0f);
    connectAudio(inPlace_);
  }

  void checkGuards(const std::vector<float>& buffer, std::size_t n, const char* what, int ch, std::size_t call) {
    for (std::size_t g = 0; g < kGuard && damage_.empty(); ++g)
      for (std::size_t at : {g, kGuard + n + g})
        if (std::memcmp(&buffer[at], &kCanary, sizeof(float)) != 0) {
          damage_ = std::string(what) + " written " + (at < kGuard ? "before" : "after") + " the block, channel " +
                    std::to_string(ch) + ", call " + std::to_string(call);
          break;
        }
  }

  Instance instance_;
  Ports ports_;
  std::vector<float> controls_;
  std::vector<std::vector<float>> in_, out_;
  bool inPlace_ = false;
  std::string damage_;
};

// A host of one LADSPA instance, its ports taken from the descriptor.
class Host : public BasicHost<LadspaInstance> {
 public:
  Host(const LADSPA_Descriptor* d, unsigned long rate, std::size_t capacity = 0)
      : BasicHost(d ? portsOf(*d) : Ports{}, capacity, d, rate) {}
};

}  // namespace zentiq::test
