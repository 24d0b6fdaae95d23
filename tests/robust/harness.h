// What the robustness tests share: the port layout of the three plug-ins as a
// host sees it, a small host that owns buffers and drives one instance through
// the LADSPA callbacks, the output bound of a ceiling control, adversarial
// signal generators and a seeded random source.
//
// The bound is derived here from the control value alone, the way the ceiling
// levels are defined (tenths of a dB, quantised in 6 dB bands), without using
// the library's code.
#pragma once

#include <dlfcn.h>
#include <ladspa.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <limits>
#include <string>
#include <vector>

namespace robust {

// ---------------------------------------------------------------------------
// Port layout
// ---------------------------------------------------------------------------

struct Layout {
  const char* name;
  unsigned long index;  // for ladspa_descriptor
  int channels;
  int audioIn[6];   // port of each channel's input
  int audioOut[6];  // port of each channel's output
  int group[6];     // which threshold/ceiling pair limits the channel
  int groups;
  int threshPort[3];
  int ceilPort[3];
  int ispPort;
  int linkPort;  // -1: none
  int portCount;
};

inline constexpr Layout kMono{"mono", 0, 1, {3}, {4}, {0}, 1, {0}, {1}, 2, -1, 5};
inline constexpr Layout kStereo{"stereo", 1, 2, {3, 5}, {4, 6}, {0, 0}, 1, {0}, {1}, 2, -1, 7};
// Front left, front right, centre, LFE, back left, back right; groups quad,
// centre, LFE.
inline constexpr Layout kSurround{
    "5dot1", 2, 6, {8, 10, 12, 14, 16, 18}, {9, 11, 13, 15, 17, 19}, {0, 0, 1, 2, 0, 0}, 3, {0, 2, 4}, {1, 3, 5},
    7,       6, 20};
inline constexpr const Layout* kLayouts[] = {&kMono, &kStereo, &kSurround};

// ---------------------------------------------------------------------------
// Output bound
// ---------------------------------------------------------------------------

// Level code of a level control: the value clamped to -30..0 dB (a NaN ends at
// 0 dB), times -10, plus 0.5, truncated; tenths of a dB below full scale.
inline unsigned levelCode(float v) {
  const float clamped = v < -30.0f ? -30.0f : (v < 0.0f ? v : 0.0f);
  const float scaled = clamped * -10.0f;
  const float rounded = scaled + 0.5f;
  return static_cast<unsigned>(static_cast<int>(rounded)) & 0xffffu;
}

// Output ceiling level (full scale = 32) of a level code.
inline double ceilingLevel(unsigned code) {
  if (code == 0) return 31.90625;
  struct Band {
    unsigned last;
    double scale, step;
  };
  static constexpr Band bands[] = {{60, 32768.0, 0x1p-10},
                                   {120, 65536.0, 0x1p-11},
                                   {180, 131072.0, 0x1p-12},
                                   {240, 262144.0, 0x1p-13},
                                   {65535, 524288.0, 0x1p-14}};
  const Band* b = bands;
  while (code > b->last) ++b;
  const double e = std::exp(code * -0.01151292546497023);
  const unsigned n = static_cast<unsigned>(e * b->scale) & 0xffffu;
  return static_cast<float>(static_cast<float>(n) * static_cast<float>(b->step));
}

// The largest magnitude an output sample may have under a ceiling control
// value: ceiling / (32 - 2^-18), plus the float roundings on the way (the
// scaled peak, the single-precision reciprocal of the envelope, the product):
// at most 4 units of 2^-24, relative. One more term: an envelope above 2^126
// (samples above about 2.7e36 reach it) has a reciprocal below the smallest
// normal float, which is rounded to a multiple of 2^-149, so it may be high
// by 2^-150 absolute; times the delayed sample, at most 1e37 (larger ones are
// muted), and the ceiling.
inline double outputBound(float ceilingControl) {
  const double ceiling = ceilingLevel(levelCode(ceilingControl));
  return ceiling / 31.999996185302734 * (1.0 + 0x1p-22) + ceiling * 1e37 * 0x1p-150;
}

// ---------------------------------------------------------------------------
// Random source (xoshiro256**), seeded through splitmix64
// ---------------------------------------------------------------------------

class Rng {
 public:
  explicit Rng(uint64_t seed) {
    for (auto& word : s_) {
      seed += 0x9E3779B97F4A7C15ull;
      uint64_t z = seed;
      z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
      z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
      word = z ^ (z >> 31);
    }
  }
  uint64_t next() {
    const uint64_t result = rotl(s_[1] * 5, 7) * 9;
    const uint64_t t = s_[1] << 17;
    s_[2] ^= s_[0];
    s_[3] ^= s_[1];
    s_[1] ^= s_[2];
    s_[0] ^= s_[3];
    s_[2] ^= t;
    s_[3] = rotl(s_[3], 45);
    return result;
  }
  // Uniform in [0, n).
  uint64_t below(uint64_t n) { return n == 0 ? 0 : next() % n; }
  // Uniform in [lo, hi].
  long range(long lo, long hi) { return lo + static_cast<long>(below(static_cast<uint64_t>(hi - lo) + 1)); }
  double unit() { return static_cast<double>(next() >> 11) * 0x1p-53; }
  double uniform(double lo, double hi) { return lo + (hi - lo) * unit(); }
  bool chance(double p) { return unit() < p; }
  // Log-uniform magnitude between 10^lo and 10^hi.
  double logUniform(double lo, double hi) { return std::pow(10.0, uniform(lo, hi)); }

 private:
  static uint64_t rotl(uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }
  uint64_t s_[4];
};

// ---------------------------------------------------------------------------
// Adversarial signals
// ---------------------------------------------------------------------------

// One channel's signal: a sequence of segments of random kind and length.
class Signal {
 public:
  enum Kind {
    silence,
    square,
    impulses,
    burstAfterSilence,
    sweep,
    huge,
    nonFinite,
    denormal,
    nyquist,
    noise,
    nearGuard,
    kKinds
  };

  explicit Signal(uint64_t seed) : rng_(seed) { startSegment(); }

  float next() {
    if (left_ == 0) startSegment();
    --left_;
    ++t_;
    switch (kind_) {
      case silence:
        return 0.0f;
      case square:
        return static_cast<float>((t_ / period_) % 2 ? amp_ : -amp_);
      case impulses:
        return t_ % period_ == 0 ? static_cast<float>(sign() * amp_) : 0.0f;
      case burstAfterSilence:
        // Silence first, then a short loud burst of noise.
        return left_ < burst_ ? static_cast<float>(rng_.uniform(-amp_, amp_)) : 0.0f;
      case sweep: {
        phase_ += freq_;
        freq_ *= chirp_;
        if (freq_ > 3.1) freq_ = 0.001;
        return static_cast<float>(amp_ * std::sin(phase_));
      }
      case huge:
        return static_cast<float>(sign() * rng_.logUniform(20.0, 30.0));
      case nonFinite: {
        static constexpr float values[] = {std::numeric_limits<float>::infinity(),
                                           -std::numeric_limits<float>::infinity(),
                                           std::numeric_limits<float>::quiet_NaN(), 1.0f, -1.0f};
        return values[rng_.below(std::size(values))];
      }
      case denormal:
        return static_cast<float>(sign()) * std::numeric_limits<float>::denorm_min() *
               static_cast<float>(rng_.range(1, 1 << 22));
      case nyquist:
        return static_cast<float>(t_ % 2 ? amp_ : -amp_);
      case noise:
        return static_cast<float>(rng_.uniform(-amp_, amp_));
      case nearGuard: {
        // Magnitudes around the point where the scaled peak passes 1e37.
        static constexpr float values[] = {
            3.0e35f, 3.1e35f, 3.125e35f, 3.126e35f, 3.2e35f, 1e36f, 1e37f, 1e38f, std::numeric_limits<float>::max()};
        return static_cast<float>(sign()) * values[rng_.below(std::size(values))];
      }
      default:
        return 0.0f;
    }
  }

 private:
  double sign() { return rng_.chance(0.5) ? 1.0 : -1.0; }

  double amplitude() {
    switch (rng_.below(7)) {
      case 0:
        return 1.0;  // full scale
      case 1:
        return rng_.uniform(0.5, 2.0);
      case 2:
        return rng_.logUniform(-6.0, 0.0);
      case 3:
        return rng_.logUniform(0.0, 30.0);
      case 4:
        return rng_.logUniform(-40.0, -30.0);
      case 5:
        return rng_.logUniform(35.0, 37.0);  // up to the guard: huge envelopes
      default:
        return rng_.uniform(0.0, 1.0);
    }
  }

  void startSegment() {
    // Loud and odd segments are short; ordinary ones may be long.
    kind_ = static_cast<Kind>(rng_.below(kKinds));
    amp_ = amplitude();
    period_ = static_cast<uint64_t>(rng_.range(1, 4000));
    t_ = 0;
    switch (kind_) {
      case nonFinite:
      case nearGuard:
        left_ = static_cast<uint64_t>(rng_.range(1, 40));
        break;
      case huge:
        left_ = static_cast<uint64_t>(rng_.range(1, 3000));
        break;
      case burstAfterSilence:
        left_ = static_cast<uint64_t>(rng_.range(100, 60000));
        burst_ = static_cast<uint64_t>(rng_.range(1, 2000));
        break;
      default:
        left_ = static_cast<uint64_t>(rng_.range(1, 50000));
        break;
    }
    phase_ = 0.0;
    freq_ = rng_.uniform(0.0005, 0.05);
    chirp_ = 1.0 + rng_.uniform(0.0, 0.001);
  }

  Rng rng_;
  Kind kind_ = silence;
  double amp_ = 1.0, phase_ = 0.0, freq_ = 0.01, chirp_ = 1.0;
  uint64_t period_ = 1, left_ = 0, burst_ = 0, t_ = 0;
};

// ---------------------------------------------------------------------------
// Library and host
// ---------------------------------------------------------------------------

using Entry = const LADSPA_Descriptor* (*)(unsigned long);

#ifdef ZENTIQ_PLUGIN_PATH
// The plug-in library, opened with dlopen.
class Library {
 public:
  explicit Library(const char* path = ZENTIQ_PLUGIN_PATH) {
    handle_ = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (handle_) entry_ = reinterpret_cast<Entry>(dlsym(handle_, "ladspa_descriptor"));
  }
  ~Library() {
    if (handle_) dlclose(handle_);
  }
  Library(const Library&) = delete;
  Library& operator=(const Library&) = delete;
  bool ok() const { return handle_ != nullptr && entry_ != nullptr; }
  const LADSPA_Descriptor* descriptor(unsigned long i) const { return entry_ ? entry_(i) : nullptr; }
  static std::string error() {
    const char* e = dlerror();
    return e ? e : "";
  }

 private:
  void* handle_ = nullptr;
  Entry entry_ = nullptr;
};
#endif

// Owns one instance and its buffers. Every port is connected on creation:
// controls at their defaults, audio to separate buffers of `capacity` frames.
class Host {
 public:
  Host(const LADSPA_Descriptor* d, const Layout& layout, unsigned long rate, std::size_t capacity)
      : d_(d), layout_(layout), in_(6, std::vector<float>(capacity)), out_(6, std::vector<float>(capacity)) {
    handle_ = d_->instantiate(d_, rate);
    if (!handle_) return;
    for (int g = 0; g < layout.groups; ++g) {
      controls_[layout.threshPort[g]] = 0.0f;
      controls_[layout.ceilPort[g]] = 0.0f;
    }
    controls_[layout.ispPort] = 0.0f;
    if (layout.linkPort >= 0) controls_[layout.linkPort] = 1.0f;
    for (int p = 0; p < 8; ++p) {
      if (isControl(p)) d_->connect_port(handle_, static_cast<unsigned long>(p), &controls_[p]);
    }
    connectAudio(false);
  }
  ~Host() {
    if (handle_) d_->cleanup(handle_);
  }
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  bool ok() const { return handle_ != nullptr; }
  const Layout& layout() const { return layout_; }

  // Connects every output to its own buffer, or (inPlace) to its input's.
  void connectAudio(bool inPlace) {
    for (int ch = 0; ch < layout_.channels; ++ch) {
      d_->connect_port(handle_, static_cast<unsigned long>(layout_.audioIn[ch]), in_[ch].data());
      d_->connect_port(handle_, static_cast<unsigned long>(layout_.audioOut[ch]),
                       inPlace ? in_[ch].data() : out_[ch].data());
    }
    inPlace_ = inPlace;
  }
  bool inPlace() const { return inPlace_; }

  float& control(int port) { return controls_[port]; }
  float* input(int ch) { return in_[ch].data(); }
  // Where the channel's output lands after run.
  const float* output(int ch) const { return inPlace_ ? in_[ch].data() : out_[ch].data(); }

  void activate() { d_->activate(handle_); }
  void run(unsigned long frames) { d_->run(handle_, frames); }

  // The bound of each channel under the current ceiling controls.
  double bound(int ch) const { return outputBound(controls_[layout_.ceilPort[layout_.group[ch]]]); }

 private:
  bool isControl(int p) const {
    for (int g = 0; g < layout_.groups; ++g)
      if (p == layout_.threshPort[g] || p == layout_.ceilPort[g]) return true;
    return p == layout_.ispPort || p == layout_.linkPort;
  }

  const LADSPA_Descriptor* d_;
  const Layout& layout_;
  LADSPA_Handle handle_ = nullptr;
  float controls_[8] = {};
  std::vector<std::vector<float>> in_, out_;
  bool inPlace_ = false;
};

// A control value of any kind, mostly ordinary ones.
inline float anyLevelValue(Rng& rng) {
  switch (rng.below(10)) {
    case 0:
      return std::numeric_limits<float>::quiet_NaN();
    case 1:
      return rng.chance(0.5) ? std::numeric_limits<float>::infinity() : -std::numeric_limits<float>::infinity();
    case 2:
      return static_cast<float>(rng.uniform(-1e30, 1e30));
    case 3:
      return static_cast<float>(-0.1 * static_cast<double>(rng.range(0, 300)));
    default:
      return static_cast<float>(rng.uniform(-35.0, 5.0));
  }
}

inline float anySwitchValue(Rng& rng) {
  static constexpr float values[] = {0.0f,
                                     1.0f,
                                     0.5f,
                                     0.4999f,
                                     0.3f,
                                     -1.0f,
                                     2.0f,
                                     std::numeric_limits<float>::quiet_NaN(),
                                     std::numeric_limits<float>::infinity()};
  return values[rng.below(std::size(values))];
}

inline float anyLinkValue(Rng& rng) {
  static constexpr float values[] = {0.0f,
                                     1.0f,
                                     2.0f,
                                     3.0f,
                                     1.49f,
                                     1.5f,
                                     2.5f,
                                     -0.4f,
                                     -0.6f,
                                     3.6f,
                                     -1.6f,
                                     65538.0f,
                                     4.0f,
                                     1e10f,
                                     -1e10f,
                                     2147483648.0f,
                                     2147483520.0f,
                                     -2147483648.0f,
                                     std::numeric_limits<float>::quiet_NaN(),
                                     std::numeric_limits<float>::infinity(),
                                     -std::numeric_limits<float>::infinity()};
  return values[rng.below(std::size(values))];
}

}  // namespace robust
