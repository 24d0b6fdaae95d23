// The audio-thread callbacks never allocate or free: connect_port, activate
// and run of every plug-in, while every control changes from block to block,
// inter-sample detection switches on and off mid-stream, ports are re-wired
// and the instance is re-activated.
#include <gtest/gtest.h>

#include "alloc_hook.h"
#include "harness.h"

namespace {

using namespace robust;

constexpr std::size_t kMaxBlock = 1500;

TEST(AllocationHook, SeesTheLibrarysAllocations) {
  // Without this the zero counts below would prove nothing.
  Library lib;
  ASSERT_TRUE(lib.ok()) << Library::error();
  for (const Layout* layout : kLayouts) {
    const LADSPA_Descriptor* d = lib.descriptor(layout->index);
    allochook::startCounting();
    LADSPA_Handle h = d->instantiate(d, 48000);
    d->cleanup(h);
    const allochook::Counts c = allochook::stopCounting();
    ASSERT_NE(h, nullptr);
    EXPECT_GT(c.allocs, 0) << layout->name;
    EXPECT_EQ(c.frees, c.allocs) << layout->name;
  }
}

struct Case {
  const Layout* layout;
  unsigned long rate;
};

class RealTime : public testing::TestWithParam<Case> {};

TEST_P(RealTime, NoAllocationInConnectActivateOrRun) {
  const Layout& layout = *GetParam().layout;
  Library lib;
  ASSERT_TRUE(lib.ok()) << Library::error();
  Host host(lib.descriptor(layout.index), layout, GetParam().rate, kMaxBlock);
  ASSERT_TRUE(host.ok());
  std::vector<Signal> signals;
  for (int ch = 0; ch < layout.channels; ++ch) signals.emplace_back(1000 + ch);
  Rng rng(GetParam().rate + layout.index);
  std::vector<unsigned long> blockSizes;
  for (int b = 0; b < 600; ++b) blockSizes.push_back(rng.chance(0.1) ? 0 : rng.range(1, kMaxBlock));

  allochook::startCounting();
  host.connectAudio(false);
  host.activate();
  for (int b = 0; b < 600; ++b) {
    // A new code on every level control in every block.
    for (int g = 0; g < layout.groups; ++g) {
      host.control(layout.threshPort[g]) = -0.1f * static_cast<float>((b * 7 + g * 50) % 301);
      host.control(layout.ceilPort[g]) = -0.1f * static_cast<float>((b * 13 + g * 90) % 301);
    }
    if (b % 40 == 39) {  // values outside the ports' ranges
      host.control(layout.threshPort[0]) = std::numeric_limits<float>::quiet_NaN();
      host.control(layout.ceilPort[0]) = -std::numeric_limits<float>::infinity();
    }
    host.control(layout.ispPort) = (b / 3) % 2 ? 1.0f : 0.0f;  // on and off mid-stream
    if (layout.linkPort >= 0) host.control(layout.linkPort) = anyLinkValue(rng);
    if (b % 50 == 25) host.connectAudio(!host.inPlace());
    if (b % 97 == 96) host.activate();
    const unsigned long n = blockSizes[b];
    for (int ch = 0; ch < layout.channels; ++ch)
      for (unsigned long i = 0; i < n; ++i) host.input(ch)[i] = signals[ch].next();
    host.run(n);
  }
  const allochook::Counts c = allochook::stopCounting();
  EXPECT_EQ(c.allocs, 0);
  EXPECT_EQ(c.frees, 0);
}

std::vector<Case> cases() {
  std::vector<Case> all;
  for (const Layout* layout : kLayouts)
    for (unsigned long rate : {2000ul, 44100ul, 384000ul}) all.push_back({layout, rate});
  return all;
}

INSTANTIATE_TEST_SUITE_P(EveryPlugin, RealTime, testing::ValuesIn(cases()),
                         [](const testing::TestParamInfo<Case>& info) {
                           return std::string(info.param.layout->name) + "_" + std::to_string(info.param.rate);
                         });

}  // namespace
