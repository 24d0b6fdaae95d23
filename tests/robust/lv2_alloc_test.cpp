// The LV2 entry points and memory: connect_port, activate and run never
// allocate or free (controls changing every block, detection switching, the
// buffers moving in and out of place, the meters connected and not); every
// allocation of instantiate failing in turn gives a null handle, no
// exception and no leak.
#include <gtest/gtest.h>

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
  for (const Layout* layout : kLayouts)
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
  ASSERT_TRUE(lib.ok()) << dlerror();
  Lv2Host host(lib.descriptor(layout.index), layout, GetParam().rate, kMaxBlock);
  ASSERT_TRUE(host.ok());
  std::vector<Signal> signals;
  for (int ch = 0; ch < layout.channels; ++ch) signals.emplace_back(2000 + ch);
  Rng rng(static_cast<uint64_t>(GetParam().rate) + layout.index);
  std::vector<uint32_t> blockSizes;
  for (int b = 0; b < 600; ++b)
    blockSizes.push_back(rng.chance(0.1) ? 0 : static_cast<uint32_t>(rng.range(1, kMaxBlock)));

  allochook::startCounting();
  host.connectAudio(false);
  host.activate();
  for (int b = 0; b < 600; ++b) {
    for (int g = 0; g < layout.groups; ++g) {
      host.control(layout.threshPort[g]) = -0.1f * static_cast<float>((b * 7 + g * 50) % 301);
      host.control(layout.ceilPort[g]) = -0.1f * static_cast<float>((b * 13 + g * 90) % 301);
    }
    host.control(layout.ispPort) = (b / 3) % 2 ? 1.0f : 0.0f;
    if (layout.linkPort >= 0) host.control(layout.linkPort) = anyLinkValue(rng);
    if (b % 50 == 25) host.connectAudio(!host.inPlace());
    if (b % 70 == 35) host.connectMeters(b % 140 != 35);
    if (b % 97 == 96) host.activate();
    const uint32_t n = blockSizes[b];
    for (int ch = 0; ch < layout.channels; ++ch)
      for (uint32_t i = 0; i < n; ++i) host.input(ch)[i] = signals[ch].next();
    host.run(n);
  }
  const allochook::Counts c = allochook::stopCounting();
  EXPECT_EQ(c.allocs, 0);
  EXPECT_EQ(c.frees, 0);
}

INSTANTIATE_TEST_SUITE_P(EveryPlugin, Lv2RealTime, testing::ValuesIn(cases()), caseName);

class Lv2InstantiateOutOfMemory : public testing::TestWithParam<Case> {};

TEST_P(Lv2InstantiateOutOfMemory, GivesNullHandleAndLeaksNothing) {
  Lv2Library lib;
  ASSERT_TRUE(lib.ok()) << dlerror();
  const LV2_Descriptor* d = lib.descriptor(GetParam().layout->index);
  for (bool persistent : {false, true}) {
    long failures = 0;
    bool succeeded = false;
    for (long n = 1; n < 100000 && !succeeded; ++n) {
      allochook::forgetWatched();
      allochook::startWatching();
      allochook::startFailing(n, persistent);
      LV2_Handle h = nullptr;
      bool threw = false;
      try {
        h = d->instantiate(d, GetParam().rate, "", kNoFeatures);
      } catch (...) {
        threw = true;
      }
      const allochook::FailReport report = allochook::stopFailing();
      allochook::stopWatching();
      ASSERT_FALSE(threw) << "an exception reached the host when allocation " << n << " failed";
      if (report.failed == 0) {
        ASSERT_NE(h, nullptr);
        d->cleanup(h);
        EXPECT_EQ(allochook::liveWatched(), 0) << "cleanup left blocks behind";
        succeeded = true;
      } else {
        EXPECT_EQ(h, nullptr) << "a handle came back although allocation " << n << " failed";
        if (h) d->cleanup(h);
        EXPECT_EQ(allochook::liveWatched(), 0) << "blocks leaked when allocation " << n << " failed";
        ++failures;
      }
    }
    ASSERT_FALSE(allochook::watchTableOverflowed());
    EXPECT_TRUE(succeeded);
    EXPECT_GE(failures, 2);  // the LV2 record and the LADSPA record at least
  }
}

INSTANTIATE_TEST_SUITE_P(EveryPlugin, Lv2InstantiateOutOfMemory, testing::ValuesIn(cases()), caseName);

}  // namespace
