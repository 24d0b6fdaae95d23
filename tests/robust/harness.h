// What the robustness tests share beyond the shared host (support/): the
// port layout of the three plug-ins as a host sees it, a host that knows that
// layout, the output bound of a ceiling control and control values of every
// kind. The layout is written out here, as a host's author would write it,
// not taken from the library's own port tables.
//
// The bound is derived here from the control value alone, the way the ceiling
// levels are defined (tenths of a dB, quantised in 6 dB bands), without using
// the library's code: it is the independent check of the library's ceiling,
// so it stays apart from anything the library or the other tests compute.
#pragma once

#include <ladspa.h>

#include <cmath>
#include <cstdint>
#include <iterator>
#include <limits>
#include <vector>

#include "support/host.h"
#include "support/library.h"
#include "support/signals.h"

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
  int stagesPort = -1;  // the maximizers' stage count; -1: none
};

inline constexpr Layout kMono{"mono", 0, 1, {3}, {4}, {0}, 1, {0}, {1}, 2, -1, 5};
inline constexpr Layout kStereo{"stereo", 1, 2, {3, 5}, {4, 6}, {0, 0}, 1, {0}, {1}, 2, -1, 7};
// Front left, front right, centre, LFE, back left, back right; groups quad,
// centre, LFE.
inline constexpr Layout kSurround{
    "5dot1", 2, 6, {8, 10, 12, 14, 16, 18}, {9, 11, 13, 15, 17, 19}, {0, 0, 1, 2, 0, 0}, 3, {0, 2, 4}, {1, 3, 5},
    7,       6, 20};
inline constexpr const Layout* kLayouts[] = {&kMono, &kStereo, &kSurround};

// The LV2 maximizers (lv2_descriptor 3 to 5), one gain group each: the drive
// stands where a limiter's threshold does, the ceiling where its output
// control does (the last stage limits to it, so the output bound is that of
// the limiter's output control), then the switch, the stage count and, for
// 5.1, the link mode; the audio ports follow in the limiters' order.
inline constexpr Layout kMaximizerMono{"maximizer_mono", 3, 1, {4}, {5}, {0}, 1, {0}, {1}, 2, -1, 6, 3};
inline constexpr Layout kMaximizerStereo{"maximizer_stereo", 4, 2, {4, 6}, {5, 7}, {0, 0}, 1, {0}, {1}, 2, -1, 8, 3};
inline constexpr Layout kMaximizerSurround{"maximizer_5dot1",
                                           5,
                                           6,
                                           {5, 7, 9, 11, 13, 15},
                                           {6, 8, 10, 12, 14, 16},
                                           {0, 0, 0, 0, 0, 0},
                                           1,
                                           {0},
                                           {1},
                                           2,
                                           4,
                                           17,
                                           3};
inline constexpr const Layout* kMaximizerLayouts[] = {&kMaximizerMono, &kMaximizerStereo, &kMaximizerSurround};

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
// Host
// ---------------------------------------------------------------------------

using zentiq::test::AdversarialSignal;
using zentiq::test::Library;
using zentiq::test::Rng;

using Entry = Library::Entry;

// The ports of a layout by kind, as the shared host takes them.
inline zentiq::test::Ports portsOf(const Layout& layout) {
  zentiq::test::Ports ports;
  for (int p = 0; p < layout.audioIn[0]; ++p) ports.control.push_back(static_cast<unsigned long>(p));
  for (int ch = 0; ch < layout.channels; ++ch) {
    ports.in.push_back(static_cast<unsigned long>(layout.audioIn[ch]));
    ports.out.push_back(static_cast<unsigned long>(layout.audioOut[ch]));
  }
  return ports;
}

// Sets the controls a layout's host starts with: levels at 0 dB, detection
// off, the link mode (if any) at 1.
template <class AnyHost>
void startControls(AnyHost& host, const Layout& layout) {
  for (int g = 0; g < layout.groups; ++g) {
    host.control(static_cast<unsigned long>(layout.threshPort[g])) = 0.0f;
    host.control(static_cast<unsigned long>(layout.ceilPort[g])) = 0.0f;
  }
  host.control(static_cast<unsigned long>(layout.ispPort)) = 0.0f;
  if (layout.linkPort >= 0) host.control(static_cast<unsigned long>(layout.linkPort)) = 1.0f;
  if (layout.stagesPort >= 0) host.control(static_cast<unsigned long>(layout.stagesPort)) = 3.0f;
}

// Owns one instance and its buffers. Every port is connected on creation:
// controls as startControls sets them, audio to separate buffers of
// `capacity` frames.
class Host : public zentiq::test::BasicHost<zentiq::test::LadspaInstance> {
 public:
  Host(const LADSPA_Descriptor* d, const Layout& layout, unsigned long rate, std::size_t capacity)
      : BasicHost(portsOf(layout), capacity, d, rate), layout_(layout) {
    if (ok()) startControls(*this, layout);
  }

  const Layout& layout() const { return layout_; }
  // The bound of each channel under the current ceiling controls.
  double bound(int ch) const {
    return outputBound(control(static_cast<unsigned long>(layout_.ceilPort[layout_.group[ch]])));
  }

 private:
  const Layout& layout_;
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

// A stage count of any kind: in range, rounding edges, 0, 99, huge, NaN and
// the infinities.
inline float anyStagesValue(Rng& rng) {
  static constexpr float values[] = {1.0f,
                                     2.0f,
                                     3.0f,
                                     4.0f,
                                     0.0f,
                                     99.0f,
                                     2.5f,
                                     3.49f,
                                     -1.0f,
                                     0.5f,
                                     4.5f,
                                     1e30f,
                                     -1e30f,
                                     std::numeric_limits<float>::quiet_NaN(),
                                     std::numeric_limits<float>::infinity(),
                                     -std::numeric_limits<float>::infinity()};
  return values[rng.below(std::size(values))];
}

}  // namespace robust
