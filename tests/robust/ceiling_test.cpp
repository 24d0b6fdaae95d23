// The ceiling promise at scale: whatever the host feeds in, no output sample
// is above ceiling / (32 - 2^-18) of its group (allowing only the rounding of
// the single-precision reciprocal) and none is infinite or not a number.
//
// Adversarial signals (full-scale squares and impulses, bursts after silence,
// sweeps, values up to 1e30 and past the invalid-sample guard, Inf and NaN
// bursts, denormals), random sample rates, random settings of every control
// (also NaN, infinite and out of range), random block sizes, in-place
// buffers and re-activation.
//
// Frames per plug-in: ZENTIQ_CEILING_FRAMES (default 10000000; the long run
// uses 100000000). Seed: ZENTIQ_CEILING_SEED. A failure names the seed, the
// session and the block.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <sstream>

#include "harness.h"

namespace {

using namespace robust;

constexpr std::size_t kMaxBlock = 4096;

long envLong(const char* name, long fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::strtol(v, nullptr, 10) : fallback;
}

unsigned long blockSize(Rng& rng) {
  switch (rng.below(10)) {
    case 0:
      return 0;
    case 1:
    case 2:
      return static_cast<unsigned long>(rng.range(1, 8));
    case 3:
    case 4:
    case 5:
    case 6:
      return static_cast<unsigned long>(rng.range(9, 512));
    default:
      return static_cast<unsigned long>(rng.range(513, kMaxBlock));
  }
}

unsigned long anyRate(Rng& rng) {
  static constexpr unsigned long rates[] = {2000,   8000,   11025, 22050, 44100, 48000, 88200,  96000,
                                            192000, 384000, 0,     10,    2001,  44101, 1000000};
  return rates[rng.below(std::size(rates))];
}

void randomControls(Host& host, Rng& rng) {
  const Layout& layout = host.layout();
  for (int g = 0; g < layout.groups; ++g) {
    if (rng.chance(0.5)) host.control(layout.threshPort[g]) = anyLevelValue(rng);
    if (rng.chance(0.5)) host.control(layout.ceilPort[g]) = anyLevelValue(rng);
  }
  if (rng.chance(0.3)) host.control(layout.ispPort) = anySwitchValue(rng);
  if (layout.linkPort >= 0 && rng.chance(0.3)) host.control(layout.linkPort) = anyLinkValue(rng);
}

class Ceiling : public testing::TestWithParam<const Layout*> {};

TEST_P(Ceiling, NoOutputAboveTheBoundAndNoneNonFinite) {
  const Layout& layout = *GetParam();
  const long frames = envLong("ZENTIQ_CEILING_FRAMES", 10000000);
  const uint64_t seed = static_cast<uint64_t>(envLong("ZENTIQ_CEILING_SEED", 1)) * 1000 + layout.index;
  Library lib;
  ASSERT_TRUE(lib.ok()) << Library::error();
  const LADSPA_Descriptor* d = lib.descriptor(layout.index);
  Rng rng(seed);

  long done = 0, violations = 0, sessions = 0;
  double closest = 0.0;  // largest |output| / bound seen
  std::ostringstream first;
  while (done < frames) {
    const unsigned long rate = anyRate(rng);
    Host host(d, layout, rate, kMaxBlock);
    ASSERT_TRUE(host.ok());
    ++sessions;
    // Channels independent, all one signal, or one channel alone.
    const int mix = static_cast<int>(rng.below(3));
    const int solo = static_cast<int>(rng.below(static_cast<uint64_t>(layout.channels)));
    std::vector<AdversarialSignal> signals;
    for (int ch = 0; ch < layout.channels; ++ch) signals.emplace_back(rng.next());
    randomControls(host, rng);
    host.connectAudio(rng.chance(0.3));
    host.activate();
    const long length = std::min<long>(rng.range(20000, 400000), frames - done);
    long block = 0;
    for (long s = 0; s < length; ++block) {
      if (rng.chance(0.15)) randomControls(host, rng);
      if (rng.chance(0.0005)) host.activate();
      const unsigned long n = std::min<unsigned long>(blockSize(rng), static_cast<unsigned long>(length - s));
      for (unsigned long i = 0; i < n; ++i) {
        const float shared = signals[0].next();
        for (int ch = 0; ch < layout.channels; ++ch) {
          float v = mix == 1 ? shared : signals[ch].next();
          if (mix == 2 && ch != solo) v = 0.0f;
          host.input(ch)[i] = v;
        }
      }
      host.run(n);
      for (int ch = 0; ch < layout.channels; ++ch) {
        const double bound = host.bound(ch);
        const float* out = host.output(ch);
        for (unsigned long i = 0; i < n; ++i) {
          const double ratio = std::fabs(out[i]) / bound;
          if (ratio > closest) closest = ratio;
          if (std::isfinite(out[i]) && ratio <= 1.0) continue;
          if (violations++ < 5)
            first << "seed " << seed << ", session " << sessions << " (" << rate << " Hz), block " << block
                  << ", frame " << i << ", channel " << ch << ": " << out[i] << " against bound " << bound << "\n";
        }
      }
      s += static_cast<long>(n);
    }
    done += length;
  }
  EXPECT_EQ(violations, 0) << first.str();
  std::printf("%ld frames in %ld sessions; largest output %.9f of the bound\n", done, sessions, closest);
  RecordProperty("frames", static_cast<int>(std::min<long>(done, INT32_MAX)));
  RecordProperty("sessions", static_cast<int>(sessions));
}

INSTANTIATE_TEST_SUITE_P(EveryPlugin, Ceiling, testing::ValuesIn(kLayouts),
                         [](const testing::TestParamInfo<const Layout*>& info) {
                           return std::string(info.param->name);
                         });

}  // namespace
