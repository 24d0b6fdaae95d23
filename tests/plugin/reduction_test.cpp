// The gain-reduction measure (host/reduction.h): its reference, the gain the
// engine applies at rest, against values worked out by hand from the quantised
// levels, and the engine at rest reading exactly 0 at every rate.
#include "host/reduction.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "engine/reference.h"

namespace zentiq {
namespace {

// Rest gain = outCeiling / float(thresh x (1 + 2^-10)), with
//   thresh(0) = 32, thresh(60) = 16.037986755..., thresh(120) = 8.038032531...
//   outCeiling(0) = 31.90625, outCeiling(10) = 29204 / 1024, outCeiling(60) = 16422 / 1024
// and the rest targets 32.03125, 16.053647995, 8.045882225.
struct RestCase {
  unsigned threshold, ceiling;  // level codes
  double gain;
};
constexpr RestCase kRestCases[] = {
    {0, 0, 0.9960975619},   {0, 10, 0.8903658545},   {0, 60, 0.5006707322},
    {60, 0, 1.9874766178},  {60, 10, 1.7765140532},  {60, 60, 0.9989697912},
    {120, 0, 3.9655378561}, {120, 10, 3.5446121312}, {120, 60, 1.9932071092},
};

TEST(Reduction, RestGainOfKnownLevels) {
  for (const RestCase& c : kRestCases)
    EXPECT_NEAR(restGain(c.threshold, c.ceiling), c.gain, 1e-9)
        << "threshold " << c.threshold << " ceiling " << c.ceiling;
}

TEST(Reduction, DecibelsAgainstTheRestGain) {
  const double rest = 1.9874766178;
  const struct {
    double gain, db;
  } cases[] = {
      {HUGE_VAL, 0.0},                              // never measured
      {rest * 1.5, 0.0},                            // above the rest gain
      {rest, 0.0},                                  // at rest
      {rest * std::pow(10.0, -0.0009 / 20), 0.0},   // within the rest band
      {rest * std::pow(10.0, -0.002 / 20), 0.002},  // just outside it
      {rest * std::pow(10.0, -6.0 / 20), 6.0},      // limiting
      {rest * std::pow(10.0, -200.0 / 20), kMaxReductionDb},
      {0.0, kMaxReductionDb},  // muted
  };
  for (const auto& c : cases) EXPECT_NEAR(reductionDb(c.gain, rest), c.db, 1e-9) << "gain " << c.gain;
}

// A sine well below the threshold through the engine, frame by frame, at
// every rate band and at ceilings 0, -1 and -6 dB: once the release has
// settled, the smallest |out| / |delayed in| reads as no reduction at all,
// and is the rest gain to within the release's float residue.
TEST(Reduction, EngineAtRestReadsZero) {
  for (float rate : {22050.0f, 44100.0f, 48000.0f, 96000.0f, 192000.0f, 384000.0f})
    for (unsigned threshold : {0u, 60u, 120u, 300u})
      for (unsigned ceiling : {0u, 10u, 60u})
        for (bool isp : {false, true}) {
          SCOPED_TRACE("rate " + std::to_string(rate) + " threshold " + std::to_string(threshold) + " ceiling " +
                       std::to_string(ceiling) + " isp " + std::to_string(isp));
          Maximizer engine;
          engine.setSampleRate(rate);
          engine.setThresh(static_cast<unsigned short>(threshold));
          engine.setOutput(static_cast<unsigned short>(ceiling));
          engine.setISP(isp);
          engine.initRuntime();
          const auto delay = static_cast<size_t>(engine.getLatency());
          // 12 dB under the threshold; 1 s to settle, then 0.25 s measured.
          const double amplitude = 0.25 * std::pow(10.0, -double(threshold) / 200.0);
          const auto settle = static_cast<size_t>(rate), frames = settle + settle / 4;
          std::vector<float> in(frames);
          double gain = HUGE_VAL;
          for (size_t i = 0; i < frames; ++i) {
            in[i] = static_cast<float>(amplitude * std::sin(2 * M_PI * 997.0 * double(i) / rate));
            float out;
            engine.process(in[i], out);
            if (i >= settle) takeGain(in[i - delay], out, gain);
          }
          ASSERT_NE(gain, HUGE_VAL);
          const double rest = restGain(threshold, ceiling);
          EXPECT_EQ(reductionDb(gain, rest), 0.0);
          EXPECT_NEAR(20 * std::log10(gain / rest), 0.0, kRestBandDb / 2);
        }
}

// The unbranched fold against takeGain, bit for bit, from gains that have
// seen nothing, that any sample lowers, that none does and 0: samples at,
// just above and below the floor, zero of either sign, subnormals,
// infinities, NaN, outputs louder and quieter than the inputs, then a long
// run of random pairs.
TEST(Reduction, TheUnbranchedFoldIsTakeGainsToTheBit) {
  const float inf = HUGE_VALF, nan = std::nanf(""), floor = kGainFloor;
  std::vector<float> values = {0.0f,
                               -0.0f,
                               floor,
                               -floor,
                               std::nextafter(floor, 1.0f),
                               std::nextafter(floor, 0.0f),
                               1e-40f,
                               0.5f,
                               -0.25f,
                               1.0f,
                               3.0f,
                               1e30f,
                               inf,
                               -inf,
                               nan};
  std::vector<std::pair<float, float>> pairs;
  for (float in : values)
    for (float out : values) pairs.emplace_back(in, out);
  std::mt19937 random(7);
  std::uniform_real_distribution<float> u(-1.5f, 1.5f);
  for (int k = 0; k < 20000; ++k) pairs.emplace_back(u(random), u(random));
  const auto bits = [](double v) {
    std::uint64_t b;
    std::memcpy(&b, &v, sizeof b);
    return b;
  };
  for (double start : {HUGE_VAL, 1e-9, 1e9, 0.7, 0.0}) {
    double want = start, got = start;
    for (const auto& [in, out] : pairs) {
      double one = start, oneGot = start;  // each pair alone, and the running fold
      takeGain(in, out, one);
      takeGainUnbranched(in, out, oneGot);
      ASSERT_EQ(bits(oneGot), bits(one)) << "in " << in << " out " << out << " from " << start;
      takeGain(in, out, want);
      takeGainUnbranched(in, out, got);
      ASSERT_EQ(bits(got), bits(want)) << "in " << in << " out " << out << " from " << start;
    }
  }
}

}  // namespace
}  // namespace zentiq
