// Golden outputs: fixed generated inputs and settings whose outputs are kept
// in tests/data/golden, checked bit for bit by the x86-64 and the 32-bit
// build alike. Short cases are stored as raw float32 files; long ones, which
// reach the slow adaptation, as a 64-bit FNV-1a hash of their output bits.
//
// To regenerate after an intended change of the output:
//   ZENTIQ_UPDATE_GOLDEN=1 build/test-x86-64/tests/plugin/plugin_tests --gtest_filter='*Golden*'
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "linked.h"

namespace zentiq {
namespace {

using test::Plugin;
using test::RunOptions;

struct GoldenCase {
  const char* name;
  Plugin plugin;
  unsigned long rate;
  std::vector<float> controls;
  std::size_t frames;
  float drive;  // peak level of the drum hits
  std::vector<std::size_t> blocks;
  bool changing;  // controls move between blocks
};

std::vector<GoldenCase> cases() {
  return {
      {"mono_44100_default", test::kMono, 44100, {0, 0, 0}, 4096, 1.4f, {256}, false},
      {"mono_48000_isp", test::kMono, 48000, {-6, -1, 1}, 4096, 2.0f, {256}, false},
      {"mono_2000_low", test::kMono, 2000, {-20, -0.3f, 0}, 4096, 2.0f, {100}, false},
      {"mono_384000_isp", test::kMono, 384000, {-3, -0.5f, 1}, 4096, 3.0f, {1024}, false},
      {"stereo_48000", test::kStereo, 48000, {-9, -1, 0}, 4096, 2.0f, {256}, false},
      {"stereo_96000_isp", test::kStereo, 96000, {-12, -0.2f, 1}, 4096, 2.5f, {333}, false},
      {"surround_48000_all_isp", test::kSurround, 48000, {-6, -1, -3, -2, -9, 0, 0, 1}, 4096, 2.0f, {256}, false},
      {"surround_48000_quadcenter", test::kSurround, 48000, {-6, -1, -3, -2, -9, 0, 1, 0}, 4096, 2.0f, {256}, false},
      {"surround_44100_centertoquad_isp",
       test::kSurround,
       44100,
       {-12, -0.5f, -6, -1, -3, -3, 2, 1},
       4096,
       2.0f,
       {512},
       false},
      {"surround_44100_none", test::kSurround, 44100, {-12, -0.5f, -6, -1, -3, -3, 3, 0}, 4096, 2.0f, {512}, false},
      // Long runs: several seconds of material with controls moving between
      // blocks, so that the threshold raises, holds and level floor take part.
      {"long_mono_48000", test::kMono, 48000, {-12, -1, 0}, 48000 * 8, 3.0f, {1000}, true},
      {"long_mono_22050_isp", test::kMono, 22050, {-18, -0.1f, 1}, 22050 * 8, 3.0f, {512, 77}, true},
      {"long_stereo_44100", test::kStereo, 44100, {-10, -1, 1}, 44100 * 6, 3.0f, {256}, true},
      {"long_surround_48000", test::kSurround, 48000, {-12, -1, -6, -1, -9, -2, 1, 1}, 48000 * 6, 3.0f, {480}, true},
      {"long_surround_96000_all",
       test::kSurround,
       96000,
       {-10, -0.5f, -10, -0.5f, -10, -0.5f, 0, 0},
       96000 * 4,
       3.0f,
       {2048},
       true},
  };
}

std::vector<float> render(const GoldenCase& c, const SampleLoops* loops = nullptr) {
  const std::vector<float> x = test::programme(c.frames, test::channelsOf(c.plugin), 1000 + c.frames % 97, c.drive);
  RunOptions opt;
  opt.rate = c.rate;
  opt.controls = c.controls;
  opt.blocks = c.blocks;
  opt.loops = loops;
  if (c.changing) {
    const bool surround = c.plugin == test::kSurround;
    const std::vector<float> start = c.controls;
    opt.beforeBlock = [surround, start](std::size_t block, std::vector<float>& k) {
      // Every 50th block: lower the first threshold by 3 dB steps and back,
      // toggle inter-sample detection every 120 blocks, walk the link modes.
      const std::size_t phase = block / 50;
      k[0] = start[0] - 3.0f * static_cast<float>(phase % 4);
      const unsigned long isp = surround ? 7 : 2;
      if (block % 120 == 119) k[isp] = k[isp] >= 0.5f ? 0.0f : 1.0f;
      if (surround) {
        k[3] = start[3] - 0.5f * static_cast<float>(phase % 3);
        k[6] = static_cast<float>((static_cast<unsigned>(start[6]) + phase / 3) % 4);
      }
    };
  }
  return runPlugin(c.plugin, x, opt);
}

uint64_t fnv1a(const std::vector<float>& v) {
  uint64_t h = 1469598103934665603ull;
  for (float f : v) {
    uint32_t b = test::bits(f);
    for (int i = 0; i < 4; ++i) {
      h ^= (b >> (8 * i)) & 0xffu;
      h *= 1099511628211ull;
    }
  }
  return h;
}

const std::string kDir = ZENTIQ_TEST_DATA "/golden/";

std::map<std::string, std::string> readHashes() {
  std::map<std::string, std::string> m;
  std::ifstream f(kDir + "hashes.txt");
  std::string name, hash;
  while (f >> name >> hash) m[name] = hash;
  return m;
}

std::string hex(uint64_t h) {
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(h));
  return buf;
}

bool updating() { return std::getenv("ZENTIQ_UPDATE_GOLDEN") != nullptr; }

class Golden : public ::testing::TestWithParam<GoldenCase> {};

TEST_P(Golden, OutputIsBitIdentical) {
  const GoldenCase& c = GetParam();
  const std::vector<float> y = render(c);
  const bool stored = c.frames <= 8192;
  if (updating()) {
    if (stored) {
      std::ofstream f(kDir + c.name + ".f32", std::ios::binary);
      f.write(reinterpret_cast<const char*>(y.data()), static_cast<std::streamsize>(y.size() * sizeof(float)));
    }
    std::map<std::string, std::string> m = readHashes();
    m[c.name] = hex(fnv1a(y));
    std::ofstream f(kDir + "hashes.txt");
    for (auto& [k, v] : m) f << k << " " << v << "\n";
    GTEST_SKIP() << "written";
  }
  if (stored) {
    std::ifstream f(kDir + c.name + ".f32", std::ios::binary);
    ASSERT_TRUE(f) << "missing golden file " << c.name;
    std::vector<float> expected(y.size());
    f.read(reinterpret_cast<char*>(expected.data()), static_cast<std::streamsize>(expected.size() * sizeof(float)));
    ASSERT_EQ(static_cast<std::size_t>(f.gcount()), expected.size() * sizeof(float));
    const long at = test::firstDifference(y, expected);
    ASSERT_EQ(at, -1) << "first difference at " << at << ": " << (at >= 0 ? y[at] : 0.0f) << " vs "
                      << (at >= 0 ? expected[at] : 0.0f);
  }
  const auto m = readHashes();
  const auto it = m.find(c.name);
  ASSERT_NE(it, m.end()) << "no hash for " << c.name;
  EXPECT_EQ(hex(fnv1a(y)), it->second);
  // Every build of the loops that this processor runs gives the same bits.
  const SampleLoopSets sets = availableSampleLoops();
  for (const SampleLoops* const* l = sets.begin; l != sets.end; ++l)
    EXPECT_EQ(hex(fnv1a(render(c, *l))), it->second) << (*l)->name << " build";
}

INSTANTIATE_TEST_SUITE_P(Cases, Golden, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<GoldenCase>& info) { return std::string(info.param.name); });

// The material must make the limiter work, or the golden files prove little.
TEST(GoldenMaterial, LimiterIsActive) {
  const GoldenCase c = cases()[10];
  const std::vector<float> y = render(c);
  const std::vector<float> x = test::programme(c.frames, 1, 1000 + c.frames % 97, c.drive);
  float inPeak = 0, outPeak = 0;
  for (float v : x) inPeak = std::max(inPeak, std::fabs(v));
  for (float v : y) outPeak = std::max(outPeak, std::fabs(v));
  EXPECT_GT(inPeak, 2.0f);
  EXPECT_LT(outPeak, 1.0f);
  EXPECT_GT(outPeak, 0.8f);
}

}  // namespace
}  // namespace zentiq
