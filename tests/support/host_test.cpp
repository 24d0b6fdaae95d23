// The shared host itself, on a plug-in written here whose output is known
// (input times a gain control): every placement and block pattern hands each
// frame to the right call and puts its output back in place, and a write
// outside the block into a scratch buffer is reported, not passed over.
#include <gtest/gtest.h>
#include <ladspa.h>

#include <string>
#include <vector>

#include "support/compare.h"
#include "support/host.h"
#include "support/signals.h"

namespace {

using zentiq::test::Buffers;
using zentiq::test::Host;
using zentiq::test::Planar;

// Ports: gain, stray write (0 none, 1 one frame after the output block, 2 one
// frame before the input block), input, output.
struct Gain {
  float* port[4] = {};
};

LADSPA_Handle instantiate(const LADSPA_Descriptor*, unsigned long) { return new Gain; }
void connect(LADSPA_Handle h, unsigned long p, LADSPA_Data* data) { static_cast<Gain*>(h)->port[p] = data; }
void activate(LADSPA_Handle) {}
void run(LADSPA_Handle h, unsigned long n) {
  float** port = static_cast<Gain*>(h)->port;
  for (unsigned long i = 0; i < n; ++i) port[3][i] = port[2][i] * *port[0];
  if (*port[1] == 1.0f) port[3][n] = 1.0f;
  if (*port[1] == 2.0f) port[2][-1] = 1.0f;
}
void cleanup(LADSPA_Handle h) { delete static_cast<Gain*>(h); }

const LADSPA_PortDescriptor kKinds[] = {LADSPA_PORT_INPUT | LADSPA_PORT_CONTROL,
                                        LADSPA_PORT_INPUT | LADSPA_PORT_CONTROL, LADSPA_PORT_INPUT | LADSPA_PORT_AUDIO,
                                        LADSPA_PORT_OUTPUT | LADSPA_PORT_AUDIO};
const char* const kNames[] = {"Gain", "Stray", "Input", "Output"};
const LADSPA_PortRangeHint kHints[4] = {};
const LADSPA_Descriptor kGain = {1,      "gain",  0,       "Gain",  "",          "",      4,
                                 kKinds, kNames,  kHints,  nullptr, instantiate, connect, activate,
                                 run,    nullptr, nullptr, nullptr, cleanup};

TEST(SharedHost, EveryPlacementAndPatternKeepsFramesInPlace) {
  const Planar in = zentiq::test::hardSignal(1, 20000, 3);
  Planar want = in;
  for (float& v : want[0]) v *= 0.5f;
  for (Buffers mode : {Buffers::fresh, Buffers::inPlace, Buffers::scratch})
    for (const auto& pattern : zentiq::test::kHostPatterns) {
      SCOPED_TRACE(std::string(nameOf(mode)) + " " + pattern.name);
      Host host(&kGain, 48000);
      ASSERT_TRUE(host.ok());
      ASSERT_TRUE(host.setControls({0.5f, 0.0f}));
      EXPECT_EQ(zentiq::test::firstDifference(host.process(in, pattern.sizes, mode), want), "");
      EXPECT_EQ(host.damage(), "");
    }
}

TEST(SharedHost, WritesOutsideTheBlockAreReported) {
  const Planar in = zentiq::test::hardSignal(1, 300, 3);
  const struct {
    float stray;
    const char* report;
  } kCases[] = {{1.0f, "output written after the block, channel 0, call 0"},
                {2.0f, "input written before the block, channel 0, call 0"}};
  for (const auto& c : kCases) {
    Host host(&kGain, 48000);
    ASSERT_TRUE(host.setControls({1.0f, c.stray}));
    host.process(in, {100}, Buffers::scratch);
    EXPECT_EQ(host.damage(), c.report);
  }
}

}  // namespace
