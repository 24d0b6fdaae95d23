// Sample rates from 0 to the largest unsigned long: rates below 10 Hz are set
// up as 44100, 10 up to below 2000 as 2000, above 384000 as 384000. Seen from
// the host as the delay of an impulse (the look-ahead, 1.25 ms of samples,
// plus 6 with inter-sample detection on) and as outputs that equal, bit for
// bit, those at the rate the clamp gives.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>

#include "harness.h"

namespace {

using namespace robust;

struct RateCase {
  unsigned long rate;
  unsigned long clampedTo;
  int lookahead;
};

constexpr RateCase kRates[] = {
    {0, 44100, 55},        {1, 44100, 55},        {9, 44100, 55},
    {10, 2000, 2},         {1999, 2000, 2},       {2000, 2000, 2},
    {384000, 384000, 480}, {384001, 384000, 480}, {ULONG_MAX, 384000, 480},
};

constexpr std::size_t kFrames = 6000;

// Runs a fixed signal through a fresh instance; all channels' outputs.
std::vector<std::vector<float>> play(const Library& lib, const Layout& layout, unsigned long rate, bool isp,
                                     bool impulseOnly) {
  Host host(lib.descriptor(layout.index), layout, rate, kFrames);
  if (!host.ok()) return {};
  host.control(layout.ispPort) = isp ? 1.0f : 0.0f;
  for (int ch = 0; ch < layout.channels; ++ch) {
    AdversarialSignal signal(40 + ch);
    for (std::size_t i = 0; i < kFrames; ++i) host.input(ch)[i] = impulseOnly ? 0.0f : signal.next();
    host.input(ch)[0] = 0.5f;
  }
  host.activate();
  host.run(kFrames);
  std::vector<std::vector<float>> out;
  for (int ch = 0; ch < layout.channels; ++ch) out.emplace_back(host.output(ch), host.output(ch) + kFrames);
  return out;
}

class RateClamping : public testing::TestWithParam<const Layout*> {};

TEST_P(RateClamping, ImpulseDelayIsTheLookaheadOfTheClampedRate) {
  const Layout& layout = *GetParam();
  Library lib;
  ASSERT_TRUE(lib.ok()) << Library::error();
  for (const RateCase& c : kRates) {
    for (bool isp : {false, true}) {
      const auto out = play(lib, layout, c.rate, isp, true);
      ASSERT_EQ(out.size(), static_cast<std::size_t>(layout.channels)) << "instantiate failed at " << c.rate;
      const std::size_t expected = static_cast<std::size_t>(c.lookahead + (isp ? 6 : 0));
      for (int ch = 0; ch < layout.channels; ++ch) {
        std::size_t first = 0;
        while (first < kFrames && out[ch][first] == 0.0f) ++first;
        EXPECT_EQ(first, expected) << "rate " << c.rate << ", channel " << ch << ", detection " << isp;
      }
    }
  }
}

TEST_P(RateClamping, OutputEqualsThatOfTheClampedRate) {
  const Layout& layout = *GetParam();
  Library lib;
  ASSERT_TRUE(lib.ok()) << Library::error();
  for (const RateCase& c : kRates) {
    if (c.rate == c.clampedTo) continue;
    for (bool isp : {false, true}) {
      const auto got = play(lib, layout, c.rate, isp, false);
      const auto want = play(lib, layout, c.clampedTo, isp, false);
      ASSERT_EQ(got.size(), want.size());
      for (int ch = 0; ch < layout.channels; ++ch)
        EXPECT_TRUE(std::memcmp(got[ch].data(), want[ch].data(), kFrames * sizeof(float)) == 0)
            << "rate " << c.rate << " differs from " << c.clampedTo << ", channel " << ch << ", detection " << isp;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(EveryPlugin, RateClamping, testing::ValuesIn(kLayouts),
                         [](const testing::TestParamInfo<const Layout*>& info) {
                           return std::string(info.param->name);
                         });

}  // namespace
