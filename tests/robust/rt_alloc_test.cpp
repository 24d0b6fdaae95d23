// The audio-thread callbacks never allocate or free: connect_port, activate
// and run of every plug-in, while every control changes from block to block,
// inter-sample detection switches on and off mid-stream, ports are re-wired
// and the instance is re-activated.
#include <gtest/gtest.h>

#include "alloc_checks.h"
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
  const allochook::Counts c =
      realTimeAllocations(host, layout, kMaxBlock, GetParam().rate + layout.index, 1000, [&host, &layout](int b) {
        if (b % 40 == 39) {  // values outside the ports' ranges
          host.control(layout.threshPort[0]) = std::numeric_limits<float>::quiet_NaN();
          host.control(layout.ceilPort[0]) = -std::numeric_limits<float>::infinity();
        }
      });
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
