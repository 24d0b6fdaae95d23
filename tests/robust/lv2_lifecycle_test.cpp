// The LV2 entry points at the edges: sample rates a host should not pass (0,
// negative, not a number, infinite, below 10, beyond 384 kHz) are set up as
// the LADSPA library sets up the nearest rate it takes, and the latency port
// says so; no features at all (a null list) is accepted, as are features the
// plug-in does not know; port indices past the last are ignored; activate
// twice, cleanup without activate.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "lv2_host.h"

namespace {

using namespace robust;

struct RateCase {
  double rate;
  int lookahead;  // of the rate the engine takes
};

constexpr double kInf = std::numeric_limits<double>::infinity();
const RateCase kRates[] = {
    {0, 55},       {-48000, 55},  {std::numeric_limits<double>::quiet_NaN(), 55},
    {-kInf, 55},   {0.4, 55},     {9, 55},
    {10, 2},       {1999.6, 2},   {44100.2, 55},
    {384000, 480}, {384001, 480}, {1e300, 480},
    {kInf, 480},
};

TEST(Lv2Lifecycle, UnsupportedRatesAreSetUpAsTheLadspaPathDoes) {
  Lv2Library lib;
  ASSERT_TRUE(lib.ok()) << Lv2Library::error();
  for (const Layout* layout : kLayouts)
    for (const RateCase& c : kRates) {
      SCOPED_TRACE(std::string(layout->name) + " at " + std::to_string(c.rate));
      Lv2Host host(lib.descriptor(layout->index), *layout, c.rate, 1200);
      ASSERT_TRUE(host.ok());
      host.activate();
      host.run(0);
      EXPECT_EQ(host.latency(), c.lookahead);
      // An impulse comes out as late as the latency port says.
      for (int ch = 0; ch < layout->channels; ++ch) host.input(ch)[0] = 0.5f;
      host.run(1200);
      for (int ch = 0; ch < layout->channels; ++ch) {
        int first = 0;
        while (first < 1200 && host.output(ch)[first] == 0.0f) ++first;
        EXPECT_EQ(first, c.lookahead) << "channel " << ch;
      }
    }
}

TEST(Lv2Lifecycle, FeaturesAreNotNeeded) {
  Lv2Library lib;
  ASSERT_TRUE(lib.ok()) << Lv2Library::error();
  int data = 0;
  const LV2_Feature unknown = {"urn:zentiq:test#unknown-feature", &data};
  const LV2_Feature* const someFeatures[] = {&unknown, nullptr};
  for (const Layout* layout : kLayouts)
    for (const LV2_Feature* const* features :
         {kNoFeatures, someFeatures, static_cast<const LV2_Feature* const*>(nullptr)}) {
      Lv2Host host(lib.descriptor(layout->index), *layout, 48000, 64, features);
      ASSERT_TRUE(host.ok()) << layout->name;
      host.activate();
      host.run(64);
      EXPECT_EQ(host.latency(), 60) << layout->name;
    }
}

TEST(Lv2Lifecycle, EdgesOfTheCallbacks) {
  Lv2Library lib;
  ASSERT_TRUE(lib.ok()) << Lv2Library::error();
  EXPECT_EQ(lib.descriptor(6), nullptr);  // three limiters, three maximizers
  EXPECT_EQ(lib.descriptor(0xffffffffu), nullptr);
  for (const Layout* layout : kLayouts) {
    const LV2_Descriptor* d = lib.descriptor(layout->index);
    EXPECT_EQ(d->extension_data("http://lv2plug.in/ns/ext/state#interface"), nullptr);
    // Cleanup straight after instantiate.
    LV2_Handle h = d->instantiate(d, 44100, "", kNoFeatures);
    ASSERT_NE(h, nullptr);
    d->cleanup(h);

    // Ports past the last are ignored; activate twice is activate once.
    Lv2Host once(d, *layout, 44100, 4000), twice(d, *layout, 44100, 4000);
    ASSERT_TRUE(once.ok() && twice.ok());
    float stray = 123.0f;
    for (uint32_t port : {uint32_t(layout->portCount + 1 + layout->groups), 1000u, 0xffffffffu})
      d->connect_port(twice.handle(), port, &stray);
    once.activate();
    twice.activate();
    twice.activate();
    for (Lv2Host* host : {&once, &twice}) {
      host->control(layout->threshPort[0]) = -12.0f;
      host->control(layout->ispPort) = 1.0f;
      AdversarialSignal signal(77);
      for (int ch = 0; ch < layout->channels; ++ch)
        for (int i = 0; i < 4000; ++i) host->input(ch)[i] = signal.next();
      host->run(4000);
      d->deactivate(host->handle());
    }
    EXPECT_EQ(stray, 123.0f);
    for (int ch = 0; ch < layout->channels; ++ch)
      EXPECT_EQ(std::memcmp(once.output(ch), twice.output(ch), 4000 * sizeof(float)), 0) << layout->name << " " << ch;
    for (int g = 0; g < layout->groups; ++g) EXPECT_EQ(once.reduction(g), twice.reduction(g));
  }
}

}  // namespace
