// The LV2 maximizers through their callbacks: the output against the LADSPA
// plug-ins run one after another at the stage controls of the stage rule, to
// the bit; the latency port against the stages' delays as the controls move;
// the gain-reduction port at rest and when limiting; controls out of range or
// not finite taken as their clamped values; the bypass switch.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "host/stages.h"
#include "lv2/bundle.h"
#include "support/compare.h"
#include "support/host.h"
#include "support/lv2.h"
#include "support/signals.h"

namespace {

using zentiq::lv2::kMaximizers;
using zentiq::lv2::Plugin;
using zentiq::test::firstDifference;
using zentiq::test::hardSignal;
using Planar = std::vector<std::vector<float>>;

zentiq::test::Library& ladspa() {
  static zentiq::test::Library lib;
  return lib;
}

zentiq::test::Lv2Library& lv2() {
  static zentiq::test::Lv2Library lib;
  return lib;
}

constexpr double kRate = 48000;
constexpr unsigned kLimiters = 3;  // the maximizers follow the limiters in lv2_descriptor

struct Controls {
  float drive, ceiling, isp, stages, link;
};

// One maximizer instance over a signal in blocks of the given sizes (cycled);
// `at` may change the controls and the switch before the call that starts at
// a frame. Reads latency and gain reduction after every call.
struct MaxRun {
  Planar out;
  std::vector<float> latency, reduction;
  std::vector<size_t> blockStart;
};

using Schedule = std::function<void(size_t frame, Controls&, float& enabled)>;

MaxRun maximize(unsigned m, Controls c, const Planar& in, const std::vector<size_t>& sizes, bool inPlace,
                const Schedule& at = {}) {
  const Plugin& p = kMaximizers[m];
  zentiq::test::Lv2Instance lv(lv2().descriptor(kLimiters + m), kRate, ZENTIQ_LV2_BUNDLE "/");
  MaxRun r;
  if (!lv.ok()) return r;
  const size_t frames = in[0].size();
  Planar input = in;
  r.out = inPlace ? in : Planar(in.size(), std::vector<float>(frames));
  float latency = -1, reduction = -1, enabled = 1;
  lv.connect(zentiq::lv2::kDrive, &c.drive);
  lv.connect(zentiq::lv2::kFinalCeiling, &c.ceiling);
  lv.connect(zentiq::lv2::kStagedIsp, &c.isp);
  lv.connect(zentiq::lv2::kStageCount, &c.stages);
  if (p.layout == zentiq::StagedChain::Layout::surround) lv.connect(zentiq::lv2::kStagedLink, &c.link);
  lv.connect(zentiq::lv2::latencyPort(p), &latency);
  lv.connect(zentiq::lv2::reductionPort(p, 0), &reduction);
  lv.connect(zentiq::lv2::enabledPort(p), &enabled);
  lv.activate();
  size_t done = 0, call = 0;
  do {
    const size_t n = std::min(sizes[call++ % sizes.size()], frames - done);
    for (unsigned ch = 0; ch < in.size(); ++ch) {
      lv.connect(p.groups[0].in[ch], (inPlace ? r.out[ch].data() : input[ch].data()) + done);
      lv.connect(p.groups[0].out[ch], r.out[ch].data() + done);
    }
    if (at) at(done, c, enabled);
    lv.run(static_cast<uint32_t>(n));
    r.blockStart.push_back(done);
    r.latency.push_back(latency);
    r.reduction.push_back(reduction);
    done += n;
  } while (done < frames);
  return r;
}

// The LADSPA limiter of the same layout, once per stage of the rule's plan,
// each over the whole output of the one before.
Planar inSeries(unsigned m, Controls c, const Planar& in) {
  const bool surround = m == 2;
  const zentiq::StagePlan plan = zentiq::planStages(
      unsigned(std::lround(c.drive * 10)), unsigned(std::lround(-c.ceiling * 10)), c.isp >= 0.5f, int(c.stages));
  Planar signal = in;
  for (int k = 0; k < plan.count; ++k) {
    const float threshold = zentiq::levelValue(plan.stage[k].thresholdCode);
    const float output = zentiq::levelValue(plan.stage[k].outputCode);
    const float isp = plan.stage[k].isp ? 1.0f : 0.0f;
    zentiq::test::Host host(ladspa().descriptor(m), static_cast<unsigned long>(kRate));
    host.setControls(surround ? std::vector<float>{threshold, output, threshold, output, threshold, output, c.link, isp}
                              : std::vector<float>{threshold, output, isp});
    signal = host.process(signal, {signal[0].size()}, zentiq::test::Buffers::fresh);
  }
  return signal;
}

int channelsOf(unsigned m) { return int(kMaximizers[m].groups[0].channels); }

TEST(Lv2Maximizer, OutputIsTheLimitersInSeriesAtTheStageControls) {
  ASSERT_TRUE(ladspa().ok() && lv2().ok());
  constexpr size_t kFrames = 9000;
  const Controls cases[] = {
      {12, -1, 1, 1, 1},   {12, -1, 1, 2, 1}, {12, -1, 1, 3, 1}, {12, -1, 0, 4, 1},
      {6, -0.3f, 0, 3, 0}, {30, 0, 1, 4, 3},  {3, -6, 1, 2, 2},
  };
  for (unsigned m = 0; m < std::size(kMaximizers); ++m) {
    const Planar in = hardSignal(channelsOf(m), kFrames, 41 + m);
    for (const Controls& c : cases) {
      const Planar reference = inSeries(m, c, in);
      for (bool inPlace : {false, true})
        for (const std::vector<size_t>& sizes : {std::vector<size_t>{0, 7, 333, 1, 4096}, std::vector<size_t>{256}}) {
          SCOPED_TRACE(std::string(kMaximizers[m].uri) + " drive " + std::to_string(c.drive) + " ceiling " +
                       std::to_string(c.ceiling) + " isp " + std::to_string(c.isp) + " stages " +
                       std::to_string(c.stages) + " blocks of " + std::to_string(sizes.back()) +
                       (inPlace ? " in place" : ""));
          const MaxRun r = maximize(m, c, in, sizes, inPlace);
          EXPECT_EQ(firstDifference(r.out, reference), "");
        }
    }
  }
}

// The frame at which an impulse comes out.
size_t impulseAt(const std::vector<float>& out) {
  return size_t(std::max_element(out.begin(), out.end(), [](float a, float b) { return std::fabs(a) < std::fabs(b); }) -
                out.begin());
}

// The latency port is the sum of the stages' delays (60 frames each at
// 48 kHz, 6 more with detection, which only the last stage runs) after every
// call, as the stage count and the switch move; an impulse comes out exactly
// that late. Bypassed, the output is the input that much later.
TEST(Lv2Maximizer, LatencyIsTheSumOfTheStagesDelays) {
  for (unsigned m = 0; m < std::size(kMaximizers); ++m) {
    SCOPED_TRACE(kMaximizers[m].uri);
    const size_t block = 500;
    // Per 500-frame call: stages and detection.
    const struct { float stages, isp; } steps[] = {{3, 1}, {1, 1}, {4, 0}, {2, 1}, {4, 1}, {1, 0}};
    const Planar in(channelsOf(m), std::vector<float>(block * std::size(steps), 0.01f));
    const MaxRun r = maximize(m, {6, -1, 1, 3, 1}, in, {block}, false, [&](size_t frame, Controls& c, float&) {
      c.stages = steps[frame / block].stages;
      c.isp = steps[frame / block].isp;
    });
    ASSERT_EQ(r.latency.size(), std::size(steps));
    for (size_t k = 0; k < std::size(steps); ++k)
      EXPECT_EQ(r.latency[k], steps[k].stages * 60 + (steps[k].isp ? 6 : 0)) << "call " << k;

    Planar impulse(channelsOf(m), std::vector<float>(4000, 0.0f));
    for (auto& channel : impulse) channel[100] = 0.5f;
    const MaxRun once = maximize(m, {6, -1, 1, 3, 1}, impulse, {0, 64}, false);
    EXPECT_EQ(once.latency.back(), 186.0f);
    for (const auto& channel : once.out) EXPECT_EQ(impulseAt(channel), 100u + 186u);

    const Planar signal = hardSignal(channelsOf(m), 4000, 7 + m);
    const MaxRun bypassed =
        maximize(m, {12, -1, 1, 4, 1}, signal, {0, 300}, true, [](size_t, Controls&, float& enabled) { enabled = 0; });
    Planar delayed(signal.size(), std::vector<float>(signal[0].size(), 0.0f));
    for (size_t ch = 0; ch < signal.size(); ++ch)
      for (size_t i = 246; i < signal[ch].size(); ++i) delayed[ch][i] = signal[ch][i - 246];
    EXPECT_EQ(firstDifference(bypassed.out, delayed), "");
    EXPECT_EQ(bypassed.latency.back(), 246.0f);
  }
}

// On a steady sine 12 dB under the first stage's threshold the meter reads
// exactly 0 at every stage count; a sine at -6 dBFS driven by 12 dB into a
// ceiling of -1 dB has 7 dB taken off in all.
TEST(Lv2Maximizer, GainReductionAtRestAndWhenLimiting) {
  for (unsigned m = 0; m < std::size(kMaximizers); ++m)
    for (float stages : {1.0f, 2.0f, 3.0f, 4.0f})
      for (float amplitude : {0.025f, 0.5f}) {
        SCOPED_TRACE(std::string(kMaximizers[m].uri) + " stages " + std::to_string(stages) + " amplitude " +
                     std::to_string(amplitude));
        Planar in(channelsOf(m), std::vector<float>(size_t(1.5 * kRate)));
        for (auto& channel : in)
          for (size_t i = 0; i < channel.size(); ++i)
            channel[i] = amplitude * float(std::sin(2 * M_PI * 997.0 * double(i) / kRate));
        const MaxRun r = maximize(m, {12, -1, 1, stages, 1}, in, {4800}, false);
        if (amplitude < 0.1f)
          EXPECT_EQ(r.reduction.back(), 0.0f);
        else
          EXPECT_NEAR(r.reduction.back(), 7.0, 0.1);
      }
}

// Controls out of range or not finite give the output and latency of the
// values they are clamped to.
TEST(Lv2Maximizer, ControlsOutOfRangeAreClamped) {
  const float inf = INFINITY, nan = NAN;
  const struct {
    Controls given, clamped;
  } cases[] = {
      {{50, -1, 1, 3, 1}, {30, -1, 1, 3, 1}},    {{inf, -1, 1, 3, 1}, {30, -1, 1, 3, 1}},
      {{-5, -1, 1, 3, 1}, {0, -1, 1, 3, 1}},     {{nan, -1, 1, 3, 1}, {0, -1, 1, 3, 1}},
      {{12, 3, 1, 3, 1}, {12, 0, 1, 3, 1}},      {{12, -inf, 1, 3, 1}, {12, -30, 1, 3, 1}},
      {{12, nan, 1, 3, 1}, {12, 0, 1, 3, 1}},    {{12, -1, 1, 0, 1}, {12, -1, 1, 1, 1}},
      {{12, -1, 1, 99, 1}, {12, -1, 1, 4, 1}},   {{12, -1, 1, nan, 1}, {12, -1, 1, 3, 1}},
      {{12, -1, 1, -inf, 1}, {12, -1, 1, 1, 1}}, {{12, -1, nan, 3, 1}, {12, -1, 0, 3, 1}},
      {{12, -1, 1, 2.4f, 1}, {12, -1, 1, 2, 1}}, {{12, -1, 1, 3, 7}, {12, -1, 1, 3, 1}},
  };
  for (unsigned m = 0; m < std::size(kMaximizers); ++m) {
    const Planar in = hardSignal(channelsOf(m), 6000, 3 + m);
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(kMaximizers[m].uri) + " drive " + std::to_string(c.given.drive) + " ceiling " +
                   std::to_string(c.given.ceiling) + " isp " + std::to_string(c.given.isp) + " stages " +
                   std::to_string(c.given.stages) + " link " + std::to_string(c.given.link));
      const MaxRun given = maximize(m, c.given, in, {0, 512}, false);
      const MaxRun clamped = maximize(m, c.clamped, in, {0, 512}, false);
      EXPECT_EQ(firstDifference(given.out, clamped.out), "");
      EXPECT_EQ(given.latency, clamped.latency);
      for (float db : given.reduction) ASSERT_TRUE(db >= 0 && db <= 30) << db;
    }
  }
}

}  // namespace
