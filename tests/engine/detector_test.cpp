// The detector's chunk filter in each instruction set against its frame
// form: every write slot, every chunk length, NaN and infinite samples.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "engine/detector.h"
#include "support/compare.h"
#include "support/signals.h"

namespace zentiq {
namespace {

using test::bits;

struct Build {
  std::string name;
  DetectChunk chunk;
};

std::vector<Build> builds() {
  std::vector<Build> b = {{"sse2", detectChunkBaseline}};
#if defined(__x86_64__)
  if (__builtin_cpu_supports("avx")) b.push_back({"avx", detectChunkAvx});
#endif
  return b;
}

// A peak of the chunk filter agrees with the frame form's if both are NaN
// (the guard mutes either way) or their bits are equal.
bool samePeak(float a, float b) { return (std::isnan(a) && std::isnan(b)) || bits(a) == bits(b); }

TEST(DetectorChunk, EveryBuildEqualsTheFrameFormAtEverySlotAndLength) {
  constexpr float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  test::Lcg rng(17);
  for (const Build& build : builds()) {
    for (unsigned w = 0; w < 12; ++w) {
      for (unsigned n = 0; n <= kChunkFrames; ++n) {
        SCOPED_TRACE(build.name + " slot " + std::to_string(w) + " frames " + std::to_string(n));
        // Two channels of one group with shared slots, a history of earlier
        // samples, and a chunk with an infinite and a NaN sample in some runs.
        Detector frames;
        for (unsigned s = 0; s < 12; ++s) {
          frames.history[0].store(s, 2.0f * rng.uniform() - 1.0f);
          frames.history[1].store(s, 3.0f * rng.uniform() - 1.5f);
        }
        frames.write = static_cast<uint8_t>(w);
        Detector chunked = frames;
        float x[2][kChunkFrames], peak[2][kChunkFrames];
        for (unsigned j = 0; j < n; ++j) {
          x[0][j] = 4.0f * rng.uniform() - 2.0f;
          x[1][j] = 1e-3f * (rng.uniform() - 0.5f);
        }
        if (n > 3 && (w + n) % 3 == 0) x[0][n / 2] = (n % 2 ? inf : -inf);
        if (n > 5 && (w + n) % 4 == 1) x[1][n - 2] = nan;

        float y[2][kChunkFrames];
        std::vector<float> expected(n);
        for (unsigned j = 0; j < n; ++j) {
          float frame[2] = {x[0][j], x[1][j]};
          expected[j] = frames.frame(frame);
          y[0][j] = frame[0];
          y[1][j] = frame[1];
        }
        build.chunk(chunked, 0, x[0], peak[0], n);
        build.chunk(chunked, 1, x[1], peak[1], n);
        chunked.advance(n);

        for (unsigned j = 0; j < n; ++j) {
          ASSERT_TRUE(samePeak(maxPeak(peak[0][j], peak[1][j]), expected[j])) << "peak of frame " << j;
          for (unsigned k = 0; k < 2; ++k)
            ASSERT_EQ(bits(x[k][j]), bits(y[k][j])) << "delayed sample " << k << "/" << j;
        }
        ASSERT_EQ(chunked.write, frames.write);
        if (n > 0) {
          ASSERT_EQ(chunked.read, frames.read);
        }
        for (unsigned k = 0; k < 2; ++k)
          for (unsigned s = 0; s < 24; ++s)
            ASSERT_EQ(bits(chunked.history[k].from(0)[s]), bits(frames.history[k].from(0)[s]));
      }
    }
  }
}

}  // namespace
}  // namespace zentiq
