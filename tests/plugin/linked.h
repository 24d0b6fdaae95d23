// The plug-ins linked into the test, run over interleaved input by the
// shared host (support/host.h) through their descriptors, with the build of
// the sample loops chosen by the test if it wants.
#pragma once

#include <gtest/gtest.h>
#include <ladspa.h>

#include <functional>
#include <vector>

#include "host/instances.h"
#include "layouts/loops.h"
#include "support/compare.h"
#include "support/host.h"
#include "support/signals.h"

extern "C" const LADSPA_Descriptor* ladspa_descriptor(unsigned long index);

namespace zentiq::test {

enum Plugin : unsigned long { kMono = 0, kStereo = 1, kSurround = 2 };

inline unsigned channelsOf(Plugin p) { return p == kMono ? 1 : p == kStereo ? 2 : 6; }

// Runs a plug-in over interleaved input in blocks of the given sizes (cycled).
// `controls` holds one value per control port, in port order. With `inPlace`
// each output port shares its input's buffer; otherwise the host's guarded
// scratch buffers carry each block.
struct RunOptions {
  unsigned long rate = 48000;
  std::vector<float> controls;
  std::vector<std::size_t> blocks = {4096};
  bool inPlace = false;
  // The build of the sample loops to run, if not the one the instance chose.
  const SampleLoops* loops = nullptr;
  // Called before every block with the block index; may change controls.
  std::function<void(std::size_t block, std::vector<float>& controls)> beforeBlock;
};

inline std::vector<float> runPlugin(Plugin plugin, const std::vector<float>& interleaved, RunOptions opt) {
  const unsigned channels = channelsOf(plugin);
  Host host(ladspa_descriptor(plugin), opt.rate);
  if (opt.loops) {
    if (plugin == kSurround)
      static_cast<ZentiqMultiInstance*>(host.instance().handle())->loops = opt.loops;
    else
      static_cast<ZentiqInstance*>(host.instance().handle())->loops = opt.loops;
  }
  std::vector<float> controls = opt.controls;
  controls.resize(host.ports().control.size(), 0.0f);
  const auto beforeCall = [&](std::size_t block, Host::BasicHost& h) {
    if (opt.beforeBlock) opt.beforeBlock(block, controls);
    h.setControls(controls);
  };
  const Planar out = host.process(deinterleave(interleaved, channels), opt.blocks,
                                  opt.inPlace ? Buffers::inPlace : Buffers::scratch, beforeCall);
  EXPECT_EQ(host.damage(), "");
  return interleave(out);
}

// The 5.1 port order is front left, front right, centre, LFE, back left,
// back right; interleaved test frames use the same order.

}  // namespace zentiq::test
