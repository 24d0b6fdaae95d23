// The shipped sample loops against the frame-by-frame reference
// (engine/reference.h), bit for bit: every layout, detection off and on,
// every link mode, rates from 2000 to 384000 Hz, block lengths around the
// chunk size and varying ones, in place, every build of the loops this
// processor runs, and invalid samples in the input.
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "engine/reference.h"
#include "layouts/loops.h"
#include "linked.h"

namespace zentiq {
namespace {

using test::Plugin;
using test::RunOptions;

// The output of the reference for interleaved input: the engines set up as
// instantiate and activate do, the controls taken by the same intake, then
// frame by frame.
std::vector<float> reference(Plugin plugin, const std::vector<float>& x, unsigned long rate,
                             std::vector<float> controls) {
  std::vector<float> y(x.size());
  const auto setUp = [rate](Maximizer& m) {
    m.setSampleRate(static_cast<float>(rate));
    m.setThresh(0);
    m.setOutput(0);
    m.setISP(false);
    m.initRuntime();
  };
  if (plugin == test::kSurround) {
    auto r = std::make_unique<ZentiqMultiInstance>();
    for (Maximizer* m : {&r->quadEngine, &r->centerEngine, &r->lfeEngine}) setUp(*m);
    for (unsigned long p = 0; p < controls.size(); ++p) r->ports[p] = &controls[p];
    const uint16_t mode = takeControls(*r);
    for (std::size_t i = 0; i < x.size() / 6; ++i) {
      const float in[6] = {x[6 * i], x[6 * i + 1], x[6 * i + 2], x[6 * i + 3], x[6 * i + 4], x[6 * i + 5]};
      float out[6];
      surroundFrame(r->quadEngine, r->centerEngine, r->lfeEngine, mode, in, out);
      for (int k = 0; k < 6; ++k) y[6 * i + k] = out[k];
    }
    return y;
  }
  auto r = std::make_unique<ZentiqInstance>();
  setUp(r->engine);
  for (unsigned long p = 0; p < controls.size(); ++p) r->ports[p] = &controls[p];
  takeControls(*r);
  if (plugin == test::kMono) {
    for (std::size_t i = 0; i < x.size(); ++i) r->engine.process(x[i], y[i]);
  } else {
    for (std::size_t i = 0; i < x.size() / 2; ++i) r->engine.process2(x[2 * i], x[2 * i + 1], y[2 * i], y[2 * i + 1]);
  }
  return y;
}

TEST(ShippedLoops, EqualTheFrameByFrameReference) {
  constexpr float inf = std::numeric_limits<float>::infinity();
  const std::size_t frames = 3000;
  constexpr std::size_t chunk = Maximizer::kChunkFrames;  // the run loops' unit
  const std::vector<std::vector<std::size_t>> blockPatterns = {{1},
                                                               {63},
                                                               {64},
                                                               {65},
                                                               {256},
                                                               {1000},
                                                               {1, 2, 63, 0, 64, 65, 127, 129, 7, 1024, 61},
                                                               {chunk - 1, chunk + 1, chunk}};
  const SampleLoopSets sets = availableSampleLoops();
  for (Plugin plugin : {test::kMono, test::kStereo, test::kSurround}) {
    const unsigned ch = test::channelsOf(plugin);
    const std::vector<float> modes =
        plugin == test::kSurround ? std::vector<float>{0, 1, 2, 3, 7} : std::vector<float>{0};
    for (unsigned long rate : {2000ul, 44100ul, 48000ul, 96000ul, 384000ul}) {
      for (float isp : {0.0f, 1.0f}) {
        for (float mode : modes) {
          std::vector<float> x = test::programme(frames, ch, static_cast<uint32_t>(rate / 1000 + ch), 2.5f);
          // Invalid samples: NaN, both infinities and a finite value above
          // the guard's limit, in different channels.
          x[700 * ch] = std::numeric_limits<float>::quiet_NaN();
          x[1500 * ch + ch - 1] = inf;
          x[2100 * ch + ch / 2] = -inf;
          x[2600 * ch] = 1e38f;
          const std::vector<float> controls = plugin == test::kSurround
                                                  ? std::vector<float>{-8, -1, -3, -0.5f, -12, -2, mode, isp}
                                                  : std::vector<float>{-8, -1, isp};
          const std::vector<float> expected = reference(plugin, x, rate, controls);
          for (const SampleLoops* const* loops = sets.begin; loops != sets.end; ++loops) {
            for (const auto& blocks : blockPatterns) {
              for (bool inPlace : {false, true}) {
                RunOptions opt;
                opt.rate = rate;
                opt.controls = controls;
                opt.blocks = blocks;
                opt.inPlace = inPlace;
                opt.loops = *loops;
                const long at = test::firstDifference(test::runPlugin(plugin, x, opt), expected);
                ASSERT_EQ(at, -1) << "plug-in " << plugin << ", " << rate << " Hz, detection " << isp << ", mode "
                                  << mode << ", " << (*loops)->name << " build, blocks of " << blocks[0]
                                  << (blocks.size() > 1 ? " and others" : "") << (inPlace ? ", in place" : "");
              }
            }
          }
        }
      }
    }
  }
}

}  // namespace
}  // namespace zentiq
