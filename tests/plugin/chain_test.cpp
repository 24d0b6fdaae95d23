// The staged maximizer against the built plug-in library run stage after
// stage in the shared test host: the same output bits for every layout, for
// blocks of odd sizes, in place and out of place; its delay; stages joining
// mid-stream; and controls out of range taken like the plug-ins take them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "host/chain.h"
#include "support/compare.h"
#include "support/host.h"
#include "support/library.h"
#include "support/signals.h"

namespace {

using zentiq::StagedChain;
using zentiq::StagePlan;
using zentiq::test::Buffers;
using zentiq::test::Host;
using zentiq::test::Planar;

constexpr unsigned long kRate = 44100;  // look-ahead 55 frames
constexpr std::size_t kFrames = 30000;

const std::vector<std::size_t> kOddBlocks = {1, 63, 17, 4093, 0, 333, 55, 2, 1000};

struct LayoutCase {
  StagedChain::Layout layout;
  unsigned long index;  // of the plug-in in the LADSPA library
  int channels;
  const char* name;
};

const LayoutCase kLayouts[] = {
    {StagedChain::Layout::mono, 0, 1, "mono"},
    {StagedChain::Layout::stereo, 1, 2, "stereo"},
    {StagedChain::Layout::surround, 2, 6, "surround"},
};

// The control values of one stage of a plan as a host sets them, in the
// plug-in's port order.
std::vector<float> stageControls(const LayoutCase& l, const StagePlan& plan, int k, float link) {
  const float t = -static_cast<float>(plan.stage[k].thresholdCode) / 10.0f;
  const float o = -static_cast<float>(plan.stage[k].outputCode) / 10.0f;
  const float isp = plan.stage[k].isp ? 1.0f : 0.0f;
  if (l.channels == 6) return {t, o, t, o, t, o, link, isp};
  return {t, o, isp};
}

// One stage in the test host: the library's plug-in at the stage's controls,
// over the whole stream in blocks of 4096.
Planar runStage(const zentiq::test::Library& lib, const LayoutCase& l, const std::vector<float>& controls,
                const Planar& in) {
  Host host(lib.descriptor(l.index), kRate);
  EXPECT_TRUE(host.ok());
  EXPECT_TRUE(host.setControls(controls));
  return host.process(in, {4096}, Buffers::fresh);
}

// The chain over the whole stream in the given block sizes (cycled).
Planar runChain(StagedChain& chain, const Planar& in, const std::vector<std::size_t>& sizes, bool inPlace) {
  Planar stream = in;
  Planar out(in.size(), std::vector<float>(kFrames));
  chain.activate();
  for (std::size_t at = 0, call = 0; at < kFrames; ++call) {
    const std::size_t n = std::min(sizes[call % sizes.size()], kFrames - at);
    const float* src[StagedChain::kMaxChannels];
    float* dst[StagedChain::kMaxChannels];
    for (std::size_t ch = 0; ch < in.size(); ++ch) {
      src[ch] = stream[ch].data() + at;
      dst[ch] = (inPlace ? stream[ch].data() : out[ch].data()) + at;
    }
    chain.run(src, dst, n);
    at += n;
  }
  return inPlace ? stream : out;
}

struct Setting {
  float drive, ceiling, isp, stages, link;
};

const Setting kSettings[] = {
    {12.0f, -1.0f, 1.0f, 3.0f, 1.0f}, {6.0f, -0.3f, 0.0f, 2.0f, 0.0f},  {18.0f, -1.0f, 1.0f, 4.0f, 3.0f},
    {3.0f, 0.0f, 1.0f, 1.0f, 2.0f},   {29.0f, -5.0f, 0.0f, 3.0f, 1.0f},
};

TEST(StagedChain, EqualsThePlugInsInSeriesBitForBit) {
  const zentiq::test::Library lib;
  ASSERT_TRUE(lib.ok()) << zentiq::test::Library::error();
  for (const LayoutCase& l : kLayouts) {
    const Planar in = zentiq::test::hardSignal(l.channels, kFrames, 7u + l.index);
    for (const Setting& s : kSettings) {
      SCOPED_TRACE(std::string(l.name) + " drive " + std::to_string(s.drive) + " stages " + std::to_string(s.stages));
      StagedChain chain(l.layout, kRate);
      ASSERT_TRUE(chain.ok());
      ASSERT_EQ(chain.channels(), l.channels);
      chain.setControls({s.drive, s.ceiling, s.isp, s.stages, s.link});
      const StagePlan& plan = chain.plan();
      ASSERT_EQ(plan.count, static_cast<int>(s.stages));

      Planar expected = in;
      for (int k = 0; k < plan.count; ++k) expected = runStage(lib, l, stageControls(l, plan, k, s.link), expected);

      for (bool inPlace : {false, true}) {
        EXPECT_EQ(zentiq::test::firstDifference(runChain(chain, in, kOddBlocks, inPlace), expected), "")
            << (inPlace ? "in place" : "out of place");
      }
      // The look-ahead of every stage, and detection's delay in the last.
      EXPECT_EQ(chain.latency(), plan.count * 55 + (s.isp >= 0.5f ? 6 : 0));
    }
  }
}

// Three stages, then two, then three again: the first two stages run on with
// their controls changed at those blocks; the third leaves, and when it joins
// again it starts from an activated state on the second stage's output.
TEST(StagedChain, AStageThatJoinsAgainStartsActivated) {
  const zentiq::test::Library lib;
  ASSERT_TRUE(lib.ok()) << zentiq::test::Library::error();
  const LayoutCase& l = kLayouts[1];
  const Planar in = zentiq::test::hardSignal(l.channels, kFrames, 11u);
  const std::size_t block = 1000, leaves = kFrames / 3, joins = 2 * kFrames / 3;
  const StagedChain::Controls three{12.0f, -1.0f, 1.0f, 3.0f, 1.0f};
  StagedChain::Controls two = three;
  two.stages = 2.0f;

  StagedChain chain(l.layout, kRate);
  ASSERT_TRUE(chain.ok());
  chain.setControls(two);
  const StagePlan plan2 = chain.plan();
  chain.setControls(three);
  const StagePlan plan3 = chain.plan();

  Planar actual = in;
  chain.activate();
  for (std::size_t at = 0; at < kFrames; at += block) {
    if (at == leaves) chain.setControls(two);
    if (at == joins) chain.setControls(three);
    float* io[2] = {actual[0].data() + at, actual[1].data() + at};
    chain.run(io, io, block);
  }
  EXPECT_EQ(chain.latency(), 3 * 55 + 6);

  // The reference: stages 1 and 2 with their controls switched at those
  // blocks; stage 3 over the first third, and a fresh one over the last.
  const auto segment = [](const Planar& x, std::size_t from, std::size_t to) {
    Planar r(x.size());
    for (std::size_t ch = 0; ch < x.size(); ++ch) r[ch].assign(x[ch].begin() + from, x[ch].begin() + to);
    return r;
  };
  const auto third = [&](const Planar& x) {
    Host host(lib.descriptor(l.index), kRate);
    EXPECT_TRUE(host.ok());
    host.setControls(stageControls(l, plan3, 2, 1.0f));
    return host.process(x, {block}, Buffers::fresh);
  };
  Planar expected = in;
  for (int k = 0; k < 2; ++k) {
    Host host(lib.descriptor(l.index), kRate);
    ASSERT_TRUE(host.ok());
    const auto with3 = stageControls(l, plan3, k, 1.0f);
    const auto with2 = stageControls(l, plan2, k, 1.0f);
    expected = host.process(expected, {block}, Buffers::fresh, [&](std::size_t call, auto& h) {
      const std::size_t at = call * block;
      h.setControls(at >= leaves && at < joins ? with2 : with3);
    });
  }
  const Planar first = third(segment(expected, 0, leaves));
  const Planar last = third(segment(expected, joins, kFrames));
  for (int ch = 0; ch < 2; ++ch) {
    std::copy(first[ch].begin(), first[ch].end(), expected[ch].begin());
    std::copy(last[ch].begin(), last[ch].end(), expected[ch].begin() + joins);
  }

  EXPECT_EQ(zentiq::test::firstDifference(actual, expected), "");
}

// Controls out of range or not numbers give the output of the values they
// are clamped to (on 5.1, where the link mode counts too).
TEST(StagedChain, TakesHostileControlsLikeThePlugIns) {
  constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
  constexpr float kInf = std::numeric_limits<float>::infinity();
  const struct {
    StagedChain::Controls hostile, clean;
    int stages;
  } cases[] = {
      {{12.0f, kNaN, kNaN, kNaN, kNaN}, {12.0f, 0.0f, 0.0f, 3.0f, 1.0f}, 3},
      {{kNaN, 4.0f, 1.0f, 4.0f, 0.0f}, {0.0f, 0.0f, 1.0f, 1.0f, 0.0f}, 1},
      {{kInf, -10.0f, kInf, 99.0f, 3.0f}, {20.0f, -10.0f, 1.0f, 4.0f, 3.0f}, 4},
      {{12.0f, -kInf, 1.0f, 2.0f, 2.0f}, {0.0f, -30.0f, 1.0f, 1.0f, 2.0f}, 1},
      {{-5.0f, 4.0f, -1.0f, 0.0f, 70000.0f}, {0.0f, 0.0f, 0.0f, 1.0f, 1.0f}, 1},
      {{40.0f, -1.04f, 0.5f, 2.4f, -kInf}, {29.0f, -1.0f, 1.0f, 2.0f, 1.0f}, 2},
  };
  const Planar in = zentiq::test::hardSignal(6, kFrames, 5u);
  for (const auto& c : cases) {
    StagedChain hostile(StagedChain::Layout::surround, kRate), clean(StagedChain::Layout::surround, kRate);
    ASSERT_TRUE(hostile.ok() && clean.ok());
    hostile.setControls(c.hostile);
    clean.setControls(c.clean);
    ASSERT_EQ(hostile.plan().count, c.stages);
    EXPECT_EQ(zentiq::test::firstDifference(runChain(hostile, in, {4096}, true), runChain(clean, in, {4096}, true)), "")
        << "stages " << c.stages;
  }
}

}  // namespace
