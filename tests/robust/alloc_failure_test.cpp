// Memory running out: every allocation that instantiate makes is made to fail
// in turn (once, or from then on), and so is every allocation of the
// catalogue that the library builds while it is being loaded. Each time the
// host must get a null handle (or no plug-in at all), no exception, and every
// block that was handed out must have been given back.
#include <gtest/gtest.h>

#include "alloc_checks.h"
#include "alloc_hook.h"
#include "harness.h"

namespace {

using namespace robust;

struct InstantiateCase {
  const Layout* layout;
  unsigned long rate;
  bool persistent;
};

class InstantiateOutOfMemory : public testing::TestWithParam<InstantiateCase> {};

TEST_P(InstantiateOutOfMemory, GivesNullHandleAndLeaksNothing) {
  const InstantiateCase& param = GetParam();
  Library lib;
  ASSERT_TRUE(lib.ok()) << Library::error();
  const LADSPA_Descriptor* d = lib.descriptor(param.layout->index);
  // The record at least is allocated.
  expectOutOfMemoryHandled([&] { return d->instantiate(d, param.rate); }, [d](LADSPA_Handle h) { d->cleanup(h); },
                           param.persistent, 1);
}

std::vector<InstantiateCase> instantiateCases() {
  std::vector<InstantiateCase> all;
  for (const Layout* layout : kLayouts)
    for (unsigned long rate : {0ul, 2000ul, 44100ul, 384000ul})
      for (bool persistent : {false, true}) all.push_back({layout, rate, persistent});
  return all;
}

INSTANTIATE_TEST_SUITE_P(EveryPlugin, InstantiateOutOfMemory, testing::ValuesIn(instantiateCases()),
                         [](const testing::TestParamInfo<InstantiateCase>& info) {
                           return std::string(info.param.layout->name) + "_" + std::to_string(info.param.rate) +
                                  (info.param.persistent ? "_fromThenOn" : "_once");
                         });

// The catalogue is built by the library's static initialiser while dlopen
// runs; only allocations called from the library itself are made to fail.
class CatalogueOutOfMemory : public testing::TestWithParam<bool> {};

TEST_P(CatalogueOutOfMemory, OffersNoPluginAndLeaksNothing) {
  const bool persistent = GetParam();
  const char* object = "zentiq.so";
  long failures = 0;
  bool succeeded = false;
  for (long n = 1; n < 10000 && !succeeded; ++n) {
    ASSERT_FALSE(Library::loaded(ZENTIQ_PLUGIN_PATH)) << "library still loaded";
    allochook::forgetWatched();
    allochook::startWatching();
    allochook::startFailing(n, persistent, object);
    Library lib;
    const allochook::FailReport report = allochook::stopFailing();
    allochook::stopWatching();
    ASSERT_TRUE(lib.ok()) << Library::error();
    if (report.failed == 0) {
      for (unsigned long i = 0; i < 3; ++i) EXPECT_NE(lib.descriptor(i), nullptr) << i;
      succeeded = true;
    } else {
      for (unsigned long i = 0; i < 4; ++i)
        EXPECT_EQ(lib.descriptor(i), nullptr)
            << "descriptor " << i << " offered although allocation " << n << " failed";
      ++failures;
    }
    lib.close();
    EXPECT_EQ(allochook::liveWatched(), 0) << "unloading left blocks behind (allocation " << n << " failed)";
  }
  ASSERT_FALSE(allochook::watchTableOverflowed());
  EXPECT_TRUE(succeeded);
  EXPECT_GE(failures, 3);  // one descriptor per plug-in at least
}

INSTANTIATE_TEST_SUITE_P(Load, CatalogueOutOfMemory, testing::Bool(), [](const testing::TestParamInfo<bool>& info) {
  return std::string(info.param ? "fromThenOn" : "once");
});

}  // namespace
