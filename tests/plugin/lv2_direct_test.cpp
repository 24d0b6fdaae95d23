// The LV2 edition through its callbacks, against the LADSPA library: the
// same output to the bit for every plug-in, setting, block pattern and
// buffer placement; the latency port against the delay the output really
// has; the gain-reduction ports against the output/input ratio.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "host/reduction.h"
#include "lv2/bundle.h"
#include "support/compare.h"
#include "support/host.h"
#include "support/lv2.h"
#include "support/signals.h"

namespace {

using zentiq::lv2::kPlugins;
using zentiq::lv2::Plugin;
using zentiq::test::firstDifference;
using zentiq::test::hardSignal;
using zentiq::test::Library;
using zentiq::test::Lv2Library;

Library& ladspa() {
  static Library lib;
  return lib;
}

Lv2Library& lv2() {
  static Lv2Library lib;
  return lib;
}

// One instance of the LV2 plug-in `index`, given the bundle's path.
class Lv2Instance : public zentiq::test::Lv2Instance {
 public:
  Lv2Instance(uint32_t index, double rate)
      : zentiq::test::Lv2Instance(lv2().descriptor(index), rate, ZENTIQ_LV2_BUNDLE "/") {}
};

struct Ports {
  std::vector<uint32_t> control, in, out;
};

Ports portsOf(const Plugin& p) {
  Ports r;
  for (uint32_t i = 0; i < p.ladspaPortCount; ++i) {
    const LADSPA_PortDescriptor k = p.ports[i].kind;
    (LADSPA_IS_PORT_CONTROL(k) ? r.control : LADSPA_IS_PORT_INPUT(k) ? r.in : r.out).push_back(i);
  }
  return r;
}

// The LADSPA plug-in over the whole signal in one run call.
std::vector<std::vector<float>> ladspaOutput(unsigned index, std::vector<float> controls,
                                             const std::vector<std::vector<float>>& in, unsigned long rate) {
  zentiq::test::Host host(ladspa().descriptor(index), rate);
  host.setControls(controls);
  return host.process(in, {in[0].size()}, zentiq::test::Buffers::fresh);
}

// Drives one LV2 instance over a signal in blocks of the given sizes
// (cycled), out of place or in place, reading the added output ports after
// every call.
struct Lv2Run {
  std::vector<std::vector<float>> out;
  std::vector<float> latency;                 // after each call
  std::vector<std::vector<float>> reduction;  // [call][group]
  std::vector<size_t> blockStart;             // first frame of each call
};

// The value of the enabled port for the call that starts at a frame; an
// empty schedule leaves the port unconnected.
using EnabledSchedule = std::function<float(size_t frame)>;

Lv2Run lv2Output(unsigned index, std::vector<float> controls, const std::vector<std::vector<float>>& in,
                 const std::vector<size_t>& sizes, bool inPlace, double rate, bool connectReduction = true,
                 const EnabledSchedule& enabledAt = {}) {
  const Plugin& p = kPlugins[index];
  const Ports ports = portsOf(p);
  Lv2Instance lv(index, rate);
  Lv2Run r;
  if (!lv.ok()) return r;
  const size_t frames = in[0].size();
  std::vector<std::vector<float>> input = in;
  r.out.assign(in.size(), std::vector<float>(frames));
  float latency = -1;
  float reduction[zentiq::lv2::kMaxGroups] = {-1, -1, -1};
  float enabled = 1;
  for (size_t c = 0; c < ports.control.size(); ++c) lv.connect(ports.control[c], &controls[c]);
  lv.connect(zentiq::lv2::latencyPort(p), &latency);
  if (enabledAt) lv.connect(zentiq::lv2::enabledPort(p), &enabled);
  for (unsigned g = 0; g < p.groupCount; ++g)
    lv.connect(zentiq::lv2::reductionPort(p, g), connectReduction ? &reduction[g] : nullptr);
  if (inPlace) r.out = in;
  lv.activate();
  size_t at = 0, call = 0;
  do {
    const size_t n = std::min(sizes[call++ % sizes.size()], frames - at);
    for (size_t ch = 0; ch < in.size(); ++ch) {
      lv.connect(ports.in[ch], (inPlace ? r.out[ch].data() : input[ch].data()) + at);
      lv.connect(ports.out[ch], r.out[ch].data() + at);
    }
    if (enabledAt) enabled = enabledAt(at);
    lv.run(static_cast<uint32_t>(n));
    r.blockStart.push_back(at);
    r.latency.push_back(latency);
    r.reduction.emplace_back(reduction, reduction + p.groupCount);
    at += n;
  } while (at < frames);
  return r;
}

std::vector<float> controlsFor(unsigned index, bool isp, int link) {
  switch (index) {
    case 0:
      return {-9.0f, -1.0f, isp ? 1.0f : 0.0f};
    case 1:
      return {-12.0f, -0.5f, isp ? 1.0f : 0.0f};
    default:
      return {-10.0f, -0.5f, -4.0f, -1.0f, -8.0f, -3.0f, float(link), isp ? 1.0f : 0.0f};
  }
}

struct Pattern {
  const char* name;
  std::vector<size_t> sizes;
};

// Every pattern starts with a call of 0 frames; "varying" has more of them.
const Pattern kPatterns[] = {
    {"block1", {0, 1}},       {"block7", {0, 7}},
    {"block64", {0, 64}},     {"block256", {0, 256}},
    {"block4096", {0, 4096}}, {"varying", {0, 17, 1, 0, 480, 7, 4096, 256, 64, 3, 0, 1000, 255, 257, 2}},
};

TEST(Lv2Direct, LibrariesLoad) {
  ASSERT_TRUE(ladspa().ok()) << Library::error();
  ASSERT_TRUE(lv2().ok()) << Lv2Library::error();
  for (uint32_t i = 0; i < zentiq::lv2::kPluginCount; ++i) {
    ASSERT_NE(lv2().descriptor(i), nullptr);
    EXPECT_STREQ(lv2().descriptor(i)->URI, zentiq::lv2::bundlePlugin(i).uri);
  }
  EXPECT_STREQ(lv2().descriptor(3)->URI, "urn:zentiq:maximizer-mono");
  EXPECT_EQ(lv2().descriptor(zentiq::lv2::kPluginCount), nullptr);
}

TEST(Lv2Direct, BitIdenticalWithLadspa) {
  ASSERT_TRUE(ladspa().ok());
  ASSERT_TRUE(lv2().ok());
  constexpr size_t kFrames = 9000;
  constexpr unsigned long kRate = 48000;
  for (unsigned index = 0; index < std::size(kPlugins); ++index) {
    const auto in = hardSignal(int(portsOf(kPlugins[index]).in.size()), kFrames, 11 + index);
    for (bool isp : {false, true})
      for (int link : index == 2 ? std::vector<int>{0, 1, 2, 3} : std::vector<int>{1}) {
        const auto controls = controlsFor(index, isp, link);
        const auto reference = ladspaOutput(index, controls, in, kRate);
        for (const Pattern& pattern : kPatterns)
          for (bool inPlace : {false, true}) {
            SCOPED_TRACE(std::string(kPlugins[index].uri) + (isp ? " isp" : "") + " link " + std::to_string(link) +
                         " " + pattern.name + (inPlace ? " in place" : " out of place"));
            const Lv2Run r = lv2Output(index, controls, in, pattern.sizes, inPlace, kRate);
            EXPECT_EQ(firstDifference(r.out, reference), "");
            const Lv2Run on =
                lv2Output(index, controls, in, pattern.sizes, inPlace, kRate, true, [](size_t) { return 1.0f; });
            EXPECT_EQ(firstDifference(on.out, reference), "") << "enabled connected, on";
          }
      }
  }
}

// Whether the gain-reduction ports are connected changes no output bit.
TEST(Lv2Direct, ReductionPortsLeaveTheOutputAlone) {
  const auto in = hardSignal(6, 6000, 5);
  const auto controls = controlsFor(2, true, 3);
  const auto with = lv2Output(2, controls, in, {0, 300}, false, 44100, true);
  const auto without = lv2Output(2, controls, in, {0, 300}, false, 44100, false);
  EXPECT_EQ(firstDifference(with.out, without.out), "");
}

struct RateCase {
  double rate;
  int lookahead;  // 1.25 ms of frames, to nearest, halves down
};

const RateCase kRates[] = {{2000, 2}, {44100, 55}, {48000, 60}, {96000, 120}, {192000, 240}, {384000, 480}};

// The frame at which an impulse comes out.
size_t impulseDelay(const std::vector<float>& out) {
  return size_t(std::max_element(out.begin(), out.end(), [](float a, float b) { return std::fabs(a) < std::fabs(b); }) -
                out.begin());
}

// After run(0) and after every switch of the detection, the port shows the
// delay; an impulse through the plug-in comes out exactly that late.
TEST(Lv2Direct, LatencyPortIsTheDelayOfTheOutput) {
  for (const RateCase& rc : kRates)
    for (unsigned index = 0; index < std::size(kPlugins); ++index) {
      SCOPED_TRACE(std::string(kPlugins[index].uri) + " at " + std::to_string(rc.rate) + " Hz");
      const Plugin& p = kPlugins[index];
      const Ports ports = portsOf(p);
      Lv2Instance lv(index, rc.rate);
      ASSERT_TRUE(lv.ok());
      std::vector<float> controls(ports.control.size(), 0.0f);
      const size_t ispAt = index == 2 ? 7 : 2;
      if (index == 2) controls[6] = 1.0f;
      float latency = -1, reduction[3];
      for (size_t c = 0; c < ports.control.size(); ++c) lv.connect(ports.control[c], &controls[c]);
      lv.connect(zentiq::lv2::latencyPort(p), &latency);
      for (unsigned g = 0; g < p.groupCount; ++g) lv.connect(zentiq::lv2::reductionPort(p, g), &reduction[g]);
      const size_t frames = 2 * 486 + 10;
      std::vector<std::vector<float>> in(ports.in.size(), std::vector<float>(frames)), out = in;
      for (size_t ch = 0; ch < in.size(); ++ch) {
        lv.connect(ports.in[ch], in[ch].data());
        lv.connect(ports.out[ch], out[ch].data());
      }
      lv.activate();
      lv.run(0);
      EXPECT_EQ(latency, rc.lookahead);
      for (float isp : {1.0f, 0.0f, 1.0f}) {
        controls[ispAt] = isp;
        lv.run(0);
        const int expected = rc.lookahead + (isp > 0 ? 6 : 0);
        EXPECT_EQ(latency, expected) << "isp " << isp;
        // A fresh start with this switch: an impulse at frame 1.
        lv.activate();
        for (auto& channel : in) std::fill(channel.begin(), channel.end(), 0.0f);
        for (auto& channel : in) channel[1] = 0.5f;
        lv.run(frames);
        EXPECT_EQ(latency, expected);
        for (size_t ch = 0; ch < out.size(); ++ch) EXPECT_EQ(impulseDelay(out[ch]), 1 + size_t(expected)) << ch;
      }
    }
}

// The gain reduction that the output/input ratio of each call shows: the
// smallest |out| / |in L frames earlier| over a group's channels, against the
// engine's rest gain at the group's threshold and ceiling (host/reduction.h);
// inputs below 1e-4 not counted.
double ratioReduction(const std::vector<std::vector<float>>& in, const std::vector<std::vector<float>>& out,
                      const std::vector<size_t>& channels, size_t from, size_t to, size_t delay, double rest) {
  double gain = HUGE_VAL;
  for (size_t ch : channels)
    for (size_t i = std::max(from, delay); i < to; ++i) {
      const double x = std::fabs(in[ch][i - delay]);
      if (x > 1e-4) gain = std::min(gain, std::fabs(out[ch][i]) / x);
    }
  if (gain == HUGE_VAL) return 0;
  return std::min(zentiq::kMeterRangeDb, zentiq::reductionDb(gain, rest));
}

// The rest gain of a threshold and a ceiling control in dB.
double restOf(float threshold, float ceiling) {
  return zentiq::restGain(unsigned(std::lround(-10 * threshold)), unsigned(std::lround(-10 * ceiling)));
}

TEST(Lv2Direct, ReductionPortsShowTheOutputInputRatio) {
  constexpr double kRate = 48000;
  constexpr size_t kDelay = 60;
  constexpr size_t kFrames = 24000;
  // Channel groups in port order of the audio channels.
  const std::vector<std::vector<size_t>> groups[] = {{{0}}, {{0, 1}}, {{0, 1, 4, 5}, {2}, {3}}};
  for (unsigned index = 0; index < std::size(kPlugins); ++index) {
    SCOPED_TRACE(kPlugins[index].uri);
    const auto in = hardSignal(int(portsOf(kPlugins[index]).in.size()), kFrames, 3);
    const auto controls = controlsFor(index, false, 3);
    // The rest gain of each group: thresholds and ceilings are controls 0, 1; 2, 3; 4, 5.
    const double rest[] = {restOf(controls[0], controls[1]), index == 2 ? restOf(controls[2], controls[3]) : 0,
                           index == 2 ? restOf(controls[4], controls[5]) : 0};
    const Lv2Run r = lv2Output(index, controls, in, {0, 250, 512, 7, 1024}, false, kRate);
    double largest = 0;
    for (size_t call = 0; call < r.blockStart.size(); ++call) {
      const size_t from = r.blockStart[call];
      const size_t to = call + 1 < r.blockStart.size() ? r.blockStart[call + 1] : kFrames;
      for (size_t g = 0; g < groups[index].size(); ++g) {
        const double expected = ratioReduction(in, r.out, groups[index][g], from, to, kDelay, rest[g]);
        EXPECT_NEAR(r.reduction[call][g], expected, 1e-4) << "call " << call << " group " << g;
        largest = std::max(largest, expected);
      }
    }
    EXPECT_GT(largest, 3.0) << "the signal should be limited";
    // In place the inputs are overwritten by the outputs: the ports must
    // show the same.
    const Lv2Run inPlace = lv2Output(index, controls, in, {0, 250, 512, 7, 1024}, true, kRate);
    EXPECT_EQ(inPlace.reduction, r.reduction);
  }
}

// Meters connected, taken away and connected again mid-stream: while a meter
// is connected it reads as one connected throughout, from the second call
// after it is connected again (the first covers only the frames after one
// delay, so it reads at most as much).
TEST(Lv2Direct, ReductionPortsConnectedMidStream) {
  constexpr size_t kBlock = 256, kCalls = 40;
  for (unsigned index = 0; index < std::size(kPlugins); ++index) {
    SCOPED_TRACE(kPlugins[index].uri);
    const Plugin& p = kPlugins[index];
    const Ports ports = portsOf(p);
    const auto in = hardSignal(int(ports.in.size()), kBlock * kCalls, 5);
    std::vector<float> controls[2] = {controlsFor(index, false, 3), controlsFor(index, false, 3)};
    float reduction[2][zentiq::lv2::kMaxGroups] = {};
    std::vector<std::vector<float>> out[2] = {in, in};
    Lv2Instance always(index, 48000), sometimes(index, 48000);
    ASSERT_TRUE(always.ok() && sometimes.ok());
    Lv2Instance* lv[2] = {&always, &sometimes};
    for (int k = 0; k < 2; ++k) {
      for (size_t c = 0; c < ports.control.size(); ++c) lv[k]->connect(ports.control[c], &controls[k][c]);
      for (unsigned g = 0; g < p.groupCount; ++g) lv[k]->connect(zentiq::lv2::reductionPort(p, g), &reduction[k][g]);
      lv[k]->activate();
    }
    for (size_t call = 0; call < kCalls; ++call) {
      if (call == 10 || call == 20)
        for (unsigned g = 0; g < p.groupCount; ++g)
          sometimes.connect(zentiq::lv2::reductionPort(p, g), call == 10 ? nullptr : &reduction[1][g]);
      for (int k = 0; k < 2; ++k) {
        for (size_t ch = 0; ch < in.size(); ++ch) {
          lv[k]->connect(ports.in[ch], const_cast<float*>(in[ch].data()) + call * kBlock);
          lv[k]->connect(ports.out[ch], out[k][ch].data() + call * kBlock);
        }
        lv[k]->run(kBlock);
      }
      if (call >= 10 && call < 20) continue;
      for (unsigned g = 0; g < p.groupCount; ++g)
        if (call == 20)
          EXPECT_LE(reduction[1][g], reduction[0][g]) << "call " << call << " group " << g;
        else
          EXPECT_EQ(reduction[1][g], reduction[0][g]) << "call " << call << " group " << g;
    }
    EXPECT_EQ(firstDifference(out[0], out[1]), "");
  }
}

// Known reductions: silence and a fresh start show 0; a steady sine of
// amplitude 0.5 (-6 dBFS) at threshold -12 dB and ceiling 0 dB would be
// raised to +6 dBFS, so the limiter takes 6 dB off; in 5.1 with the groups
// apart only the group that carries the sine shows it.
TEST(Lv2Direct, ReductionOfKnownSignals) {
  for (unsigned index = 0; index < std::size(kPlugins); ++index)
    for (unsigned loud = 0; loud < kPlugins[index].groupCount; ++loud) {
      SCOPED_TRACE(std::string(kPlugins[index].uri) + " loud group " + std::to_string(loud));
      const Plugin& p = kPlugins[index];
      const Ports ports = portsOf(p);
      Lv2Instance lv(index, 48000);
      ASSERT_TRUE(lv.ok());
      std::vector<float> controls =
          index == 2 ? std::vector<float>{-12, 0, -12, 0, -12, 0, 3, 0} : std::vector<float>{-12, 0, 0};
      float latency, reduction[3] = {-1, -1, -1};
      for (size_t c = 0; c < ports.control.size(); ++c) lv.connect(ports.control[c], &controls[c]);
      lv.connect(zentiq::lv2::latencyPort(p), &latency);
      for (unsigned g = 0; g < p.groupCount; ++g) lv.connect(zentiq::lv2::reductionPort(p, g), &reduction[g]);
      const size_t block = 4800;
      std::vector<std::vector<float>> in(ports.in.size(), std::vector<float>(block)), out = in;
      for (size_t ch = 0; ch < in.size(); ++ch) {
        lv.connect(ports.in[ch], in[ch].data());
        lv.connect(ports.out[ch], out[ch].data());
      }
      lv.activate();
      lv.run(0);
      for (unsigned g = 0; g < p.groupCount; ++g) EXPECT_EQ(reduction[g], 0.0f) << "after activate, group " << g;
      lv.run(block);
      for (unsigned g = 0; g < p.groupCount; ++g) EXPECT_EQ(reduction[g], 0.0f) << "silence, group " << g;
      // The channels of the loud group: all channels for mono and stereo.
      const zentiq::lv2::GainGroup& group = p.groups[loud];
      size_t t = 0;
      for (int second = 0; second < 20; ++second) {  // 2 s for the release to settle
        for (auto& channel : in) std::fill(channel.begin(), channel.end(), 0.0f);
        for (unsigned c = 0; c < group.channels; ++c) {
          const size_t ch = std::find(ports.in.begin(), ports.in.end(), group.in[c]) - ports.in.begin();
          for (size_t i = 0; i < block; ++i) in[ch][i] = 0.5f * std::sin(2 * M_PI * 997.0 * double(t + i) / 48000.0);
        }
        t += block;
        lv.run(block);
      }
      for (unsigned g = 0; g < p.groupCount; ++g)
        if (g == loud)
          EXPECT_NEAR(reduction[g], 6.0, 0.1) << "group " << g;
        else
          EXPECT_EQ(reduction[g], 0.0f) << "group " << g;
      lv.activate();
      lv.run(0);
      for (unsigned g = 0; g < p.groupCount; ++g) EXPECT_EQ(reduction[g], 0.0f) << "after activate again, group " << g;
    }
}

// Steady sines on every channel after 1.5 s: 12 dB under the threshold the
// ports read exactly 0 at every threshold and at ceilings 0, -1 and -6 dB
// (the reference is the gain the engine applies at rest, not ceiling minus
// threshold); a sine at +6 dBFS at threshold -30 dB asks for 36 dB of
// reduction, and the ports stop at the top of their declared range.
TEST(Lv2Direct, ReductionPortsAtRestAndAtFullScale) {
  struct Case {
    float threshold, ceiling, amplitude, reading;
  };
  std::vector<Case> cases;
  for (float threshold : {0.0f, -6.0f, -12.0f, -30.0f})
    for (float ceiling : {0.0f, -1.0f, -6.0f})
      cases.push_back({threshold, ceiling, 0.25f * std::pow(10.0f, threshold / 20), 0.0f});
  cases.push_back({-30.0f, 0.0f, 2.0f, float(zentiq::kMeterRangeDb)});
  constexpr double kRate = 48000;
  constexpr size_t kBlock = 4800;
  for (unsigned index = 0; index < std::size(kPlugins); ++index)
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(kPlugins[index].uri) + " threshold " + std::to_string(c.threshold) + " ceiling " +
                   std::to_string(c.ceiling) + " amplitude " + std::to_string(c.amplitude));
      const Plugin& p = kPlugins[index];
      const Ports ports = portsOf(p);
      Lv2Instance lv(index, kRate);
      ASSERT_TRUE(lv.ok());
      std::vector<float> controls;
      for (uint32_t port : ports.control) {
        const zentiq::Hint hint = p.ports[port].hint;
        const bool threshold = std::string(p.ports[port].symbol).starts_with("threshold");
        controls.push_back(hint == zentiq::Hint::level  ? (threshold ? c.threshold : c.ceiling)
                           : hint == zentiq::Hint::link ? 3.0f
                                                        : 0.0f);
      }
      float reduction[zentiq::lv2::kMaxGroups] = {-1, -1, -1};
      for (size_t k = 0; k < ports.control.size(); ++k) lv.connect(ports.control[k], &controls[k]);
      for (unsigned g = 0; g < p.groupCount; ++g) lv.connect(zentiq::lv2::reductionPort(p, g), &reduction[g]);
      std::vector<std::vector<float>> in(ports.in.size(), std::vector<float>(kBlock)), out = in;
      for (size_t ch = 0; ch < in.size(); ++ch) {
        lv.connect(ports.in[ch], in[ch].data());
        lv.connect(ports.out[ch], out[ch].data());
      }
      lv.activate();
      for (size_t t = 0; t < size_t(1.5 * kRate); t += kBlock) {
        for (auto& channel : in)
          for (size_t i = 0; i < kBlock; ++i)
            channel[i] = c.amplitude * float(std::sin(2 * M_PI * 997.0 * double(t + i) / kRate));
        lv.run(kBlock);
      }
      for (unsigned g = 0; g < p.groupCount; ++g) EXPECT_EQ(reduction[g], c.reading) << "group " << g;
    }
}

// The input delayed by `delay` frames, silence before it.
std::vector<std::vector<float>> delayed(const std::vector<std::vector<float>>& in, size_t delay) {
  std::vector<std::vector<float>> out(in.size(), std::vector<float>(in[0].size(), 0.0f));
  for (size_t ch = 0; ch < in.size(); ++ch)
    for (size_t i = delay; i < in[ch].size(); ++i) out[ch][i] = in[ch][i - delay];
  return out;
}

// The enabled switch: off (below 0.5) from the start, the output is the input
// delayed by the latency the port reports, bit for bit, and the meters read 0;
// on (0.5 and up, and not a number) it is the LADSPA plug-in's output.
TEST(Lv2Direct, EnabledSwitchOffIsTheDelayedInput) {
  constexpr size_t kFrames = 6000;
  constexpr double kRate = 48000;
  for (unsigned index = 0; index < std::size(kPlugins); ++index) {
    const auto in = hardSignal(int(portsOf(kPlugins[index]).in.size()), kFrames, 21 + index);
    for (bool isp : {false, true}) {
      const auto controls = controlsFor(index, isp, 1);
      const auto reference = ladspaOutput(index, controls, in, unsigned(kRate));
      const auto dry = delayed(in, isp ? 66 : 60);
      for (float value : {0.0f, 0.3f, -1.0f, 0.5f, 1.0f, 7.0f, NAN})
        for (const Pattern& pattern : {kPatterns[1], kPatterns[5]})
          for (bool inPlace : {false, true}) {
            SCOPED_TRACE(std::string(kPlugins[index].uri) + (isp ? " isp" : "") + " enabled " + std::to_string(value) +
                         " " + pattern.name + (inPlace ? " in place" : ""));
            const Lv2Run r =
                lv2Output(index, controls, in, pattern.sizes, inPlace, kRate, true, [value](size_t) { return value; });
            const bool on = !(value < 0.5f);
            EXPECT_EQ(firstDifference(r.out, on ? reference : dry), "");
            for (float latency : r.latency) ASSERT_EQ(latency, isp ? 66.0f : 60.0f);
            float largest = 0;
            for (const auto& call : r.reduction)
              for (float db : call) largest = std::max(largest, db);
            if (!on) {
              EXPECT_EQ(largest, 0.0f) << "bypassed, the meters";
            }
          }
    }
  }
}

// Switched off and on again mid-stream: up to the switch the output is the
// limited one to the bit; then over 10 ms (480 frames at 48 kHz) it moves
// linearly to the delayed input, stays on it to the bit, and after switching
// back moves linearly to the limited output again, which is then, to the bit,
// that of an instance that was never bypassed: the engines ran throughout.
TEST(Lv2Direct, EnabledSwitchCrossfadesAndKeepsTheEnginesRunning) {
  constexpr size_t kFrames = 12000, kOff = 3000, kOn = 7000, kFade = 480;
  constexpr double kRate = 48000;
  for (unsigned index = 0; index < std::size(kPlugins); ++index)
    for (const Pattern& pattern : {kPatterns[2], kPatterns[5]}) {
      SCOPED_TRACE(std::string(kPlugins[index].uri) + " " + pattern.name);
      const auto in = hardSignal(int(portsOf(kPlugins[index]).in.size()), kFrames, 31 + index);
      const auto controls = controlsFor(index, true, 1);
      const auto wet = ladspaOutput(index, controls, in, unsigned(kRate));
      const auto dry = delayed(in, 66);
      const Lv2Run r = lv2Output(index, controls, in, pattern.sizes, false, kRate, true,
                                 [](size_t frame) { return frame >= kOff && frame < kOn ? 0.0f : 1.0f; });
      // The switches take effect at the first call that starts at or after them.
      const auto callAt = [&](size_t frame) {
        return *std::find_if(r.blockStart.begin(), r.blockStart.end(), [&](size_t s) { return s >= frame; });
      };
      const size_t off = callAt(kOff), on = callAt(kOn);
      ASSERT_LT(on + kFade, kFrames);
      for (size_t ch = 0; ch < in.size(); ++ch) {
        SCOPED_TRACE("channel " + std::to_string(ch));
        const auto& out = r.out[ch];
        for (size_t i = 0; i < kFrames; ++i) {
          // The share of the limited output at frame i.
          const size_t sinceOff = i - off, sinceOn = i - on;
          const double share = i < off  ? 1
                               : i < on ? std::max(0.0, 1 - double(sinceOff + 1) / kFade)
                                        : std::min(1.0, double(sinceOn + 1) / kFade);
          if (share == 1) {
            ASSERT_EQ(out[i], wet[ch][i]) << "frame " << i;
          } else if (share == 0) {
            ASSERT_EQ(out[i], dry[ch][i]) << "frame " << i;
          } else {
            const double expected = dry[ch][i] + (double(wet[ch][i]) - dry[ch][i]) * share;
            ASSERT_NEAR(out[i], expected, 1e-6 * (std::fabs(wet[ch][i]) + std::fabs(dry[ch][i])) + 1e-30)
                << "frame " << i;
          }
        }
      }
    }
}

}  // namespace
