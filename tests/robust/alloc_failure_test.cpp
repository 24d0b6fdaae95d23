// Memory running out: every allocation that instantiate makes is made to fail
// in turn (once, or from then on), and so is every allocation of the
// catalogue that the library builds while it is being loaded. Each time the
// host must get a null handle (or no plug-in at all), no exception, and every
// block that was handed out must have been given back.
#include <gtest/gtest.h>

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
  long failures = 0;
  bool succeeded = false;
  for (long n = 1; n < 100000 && !succeeded; ++n) {
    allochook::forgetWatched();
    allochook::startWatching();
    allochook::startFailing(n, param.persistent);
    LADSPA_Handle h = nullptr;
    bool threw = false;
    try {
      h = d->instantiate(d, param.rate);  // through the host's function pointer
    } catch (...) {
      threw = true;
    }
    const allochook::FailReport report = allochook::stopFailing();
    allochook::stopWatching();
    ASSERT_FALSE(threw) << "an exception reached the host when allocation " << n << " failed";
    if (report.failed == 0) {
      // Fewer than n allocations: instantiate went through.
      ASSERT_NE(h, nullptr) << "null handle although no allocation failed";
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
  EXPECT_GE(failures, 1);  // the record at least is allocated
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
    ASSERT_EQ(dlopen(ZENTIQ_PLUGIN_PATH, RTLD_NOW | RTLD_NOLOAD), nullptr) << "library still loaded";
    allochook::forgetWatched();
    allochook::startWatching();
    allochook::startFailing(n, persistent, object);
    void* lib = dlopen(ZENTIQ_PLUGIN_PATH, RTLD_NOW | RTLD_LOCAL);
    const allochook::FailReport report = allochook::stopFailing();
    allochook::stopWatching();
    ASSERT_NE(lib, nullptr) << Library::error();
    auto entry = reinterpret_cast<Entry>(dlsym(lib, "ladspa_descriptor"));
    ASSERT_NE(entry, nullptr);
    if (report.failed == 0) {
      for (unsigned long i = 0; i < 3; ++i) EXPECT_NE(entry(i), nullptr) << i;
      succeeded = true;
    } else {
      for (unsigned long i = 0; i < 4; ++i)
        EXPECT_EQ(entry(i), nullptr) << "descriptor " << i << " offered although allocation " << n << " failed";
      ++failures;
    }
    dlclose(lib);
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
