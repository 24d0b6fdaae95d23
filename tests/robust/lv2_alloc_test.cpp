// The LV2 entry points and memory: connect_port, activate and run never
// allocate or free (controls changing every block, detection switching, the
// buffers moving in and out of place, the meters connected and not, the
// plug-in bypassed and back, in the middle of a crossfade too); every
// allocation of instantiate failing in turn gives a null handle, no
// exception and no leak.
#include <gtest/gtest.h>

#include "alloc_checks.h"
#include "alloc_hook.h"
#include "lv2_host.h"

namespace {

using namespace robust;

constexpr std::size_t kMaxBlock = 1500;

struct Case {
  const Layout* layout;
  double rate;
};

std::vector<Case> cases() {
  std::vector<Case> all;
  std::vector<const Layout*> layouts(std::begin(kLayouts), std::end(kLayouts));
  layouts.insert(layouts.end(), std::begin(kMaximizerLayouts), std::end(kMaximizerLayouts));
  for (const Layout* layout : layouts)
    for (double rate : {2000.0, 44100.0, 384000.0}) all.push_back({layout, rate});
  return all;
}

std::string caseName(const testing::TestParamInfo<Case>& info) {
  return std::string(info.param.layout->name) + "_" + std::to_string(static_cast<long>(info.param.rate));
}

class Lv2RealTime : public testing::TestWithParam<Case> {};

TEST_P(Lv2RealTime, NoAllocationInConnectActivateOrRun) {
  const Layout& layout = *GetParam().layout;
  Lv2Library lib;
  ASSERT_TRUE(lib.ok()) << Lv2Library::error();
  Lv2Host host(lib.descriptor(layout.index), layout, GetParam().rate, kMaxBlock);
  ASSERT_TRUE(host.ok());
  const allochook::Counts c = realTimeAllocations(
      host, layout, kMaxBlock, static_cast<uint64_t>(GetParam().rate) + layout.index, 2000, [&host](int b) {
        if (b % 70 == 35) host.connectMeters(b % 140 != 35);
        if (b % 50 == 20) host.setEnabled(b % 100 == 20 ? 0.0f : 1.0f);
        if (b % 50 == 21 && b % 150 == 21) host.setEnabled(NAN);
      });
  EXPECT_EQ(c.allocs, 0);
  EXPECT_EQ(c.frees, 0);
}

INSTANTIATE_TEST_SUITE_P(EveryPlugin, Lv2RealTime, testing::ValuesIn(cases()), caseName);

class Lv2InstantiateOutOfMemory : public testing::TestWithParam<Case> {};

TEST_P(Lv2InstantiateOutOfMemory, GivesNullHandleAndLeaksNothing) {
  Lv2Library lib;
  ASSERT_TRUE(lib.ok()) << Lv2Library::error();
  const LV2_Descriptor* d = lib.descriptor(GetParam().layout->index);
  for (bool persistent : {false, true}) {
    SCOPED_TRACE(persistent ? "from then on" : "once");
    // The LV2 record and the LADSPA record at least.
    ASSERT_NO_FATAL_FAILURE(
        expectOutOfMemoryHandled([&] { return d->instantiate(d, GetParam().rate, "", kNoFeatures); },
                                 [d](LV2_Handle h) { d->cleanup(h); }, persistent, 2));
  }
}

INSTANTIATE_TEST_SUITE_P(EveryPlugin, Lv2InstantiateOutOfMemory, testing::ValuesIn(cases()), caseName);

}  // namespace
