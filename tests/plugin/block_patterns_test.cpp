// The block patterns and buffer handling of real hosts, through the LADSPA
// callbacks of the built library: every plug-in must give the same output,
// bit for bit, as one long run call, however a host cuts the stream
// (kHostPatterns) and wherever it puts its buffers (fresh, in place, guarded
// scratch buffers that nothing outside the block may touch); see
// support/host.h.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "support/compare.h"
#include "support/host.h"
#include "support/library.h"
#include "support/signals.h"

namespace {

using zentiq::test::BlockPattern;
using zentiq::test::Buffers;
using zentiq::test::Host;
using zentiq::test::Library;
using zentiq::test::nameOf;
using zentiq::test::Planar;

Library& library() {
  static Library lib;
  return lib;
}

struct Setting {
  const char* name;
  unsigned long index;          // descriptor index
  std::vector<float> controls;  // in port order
};

const Setting kSettings[] = {
    {"mono", 0, {-9.0f, -1.0f, 0.0f}},
    {"mono_isp", 0, {-4.5f, -0.3f, 1.0f}},
    {"stereo", 1, {-12.0f, -0.5f, 0.0f}},
    {"stereo_isp", 1, {-6.0f, -2.0f, 1.0f}},
    {"surround_link_all_isp", 2, {-6.0f, -1.0f, -9.0f, -1.5f, -3.0f, -2.0f, 0.0f, 1.0f}},
    {"surround_quad_center", 2, {-10.0f, -0.5f, -4.0f, -1.0f, -8.0f, -3.0f, 1.0f, 0.0f}},
    {"surround_center_to_quad", 2, {-3.0f, -0.2f, -12.0f, -0.1f, -1.0f, -6.0f, 2.0f, 0.0f}},
    {"surround_none_isp", 2, {-7.0f, -1.0f, -7.0f, -1.0f, -7.0f, -1.0f, 3.0f, 1.0f}},
};

using Case = std::tuple<Setting, BlockPattern, Buffers>;

class HostBlockPatterns : public ::testing::TestWithParam<Case> {};

TEST_P(HostBlockPatterns, SameOutputAsOneBlock) {
  const auto& [setting, pattern, buffers] = GetParam();
  ASSERT_TRUE(library().ok()) << Library::error();
  const LADSPA_Descriptor* d = library().descriptor(setting.index);
  ASSERT_NE(d, nullptr);
  for (unsigned long rate : {44100ul, 96000ul}) {
    Host once(d, rate), host(d, rate);
    ASSERT_TRUE(once.ok() && host.ok());
    ASSERT_TRUE(once.setControls(setting.controls) && host.setControls(setting.controls));
    ASSERT_EQ(once.ports().control.size(), setting.controls.size());
    const int nch = once.channels();
    // Longer than a few of the largest blocks, so that every pattern wraps
    // the look-ahead rings many times and crosses adaptation periods.
    const Planar in = zentiq::test::hardSignal(nch, 3 * 8192 + 1234, 7u + static_cast<uint32_t>(setting.index));
    const Planar ref = once.process(in, {in[0].size()}, Buffers::fresh);
    const Planar out = host.process(in, pattern.sizes, buffers);
    EXPECT_EQ(zentiq::test::firstDifference(ref, out), "") << "at " << rate << " Hz";
    EXPECT_EQ(host.damage(), "") << "at " << rate << " Hz";
    // The comparison means something only if the plug-in limited.
    float peakIn = 0, peakOut = 0;
    for (const auto& channel : in)
      for (float v : channel) peakIn = std::max(peakIn, std::fabs(v));
    for (const auto& channel : ref)
      for (float v : channel) peakOut = std::max(peakOut, std::fabs(v));
    EXPECT_GT(peakIn, 1.0f);
    EXPECT_LT(peakOut, 1.0f);
    EXPECT_GT(peakOut, 0.5f);
  }
}

void PrintTo(const Setting& s, std::ostream* os) { *os << s.name; }

std::string caseName(const ::testing::TestParamInfo<Case>& info) {
  return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param).name + "_" +
         nameOf(std::get<2>(info.param));
}

INSTANTIATE_TEST_SUITE_P(Hosts, HostBlockPatterns,
                         ::testing::Combine(::testing::ValuesIn(kSettings),
                                            ::testing::ValuesIn(zentiq::test::kHostPatterns),
                                            ::testing::Values(Buffers::fresh, Buffers::inPlace, Buffers::scratch)),
                         caseName);

}  // namespace
