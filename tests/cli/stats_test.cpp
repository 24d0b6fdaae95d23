// What the tool reports of the limiter's work (the largest gain reduction,
// the time spent limiting, the gain reduction of each bin of the plot) is
// the plug-ins' own gain measure (host/reduction.h) over the aligned input
// and output, frame by frame: here against that measure taken one sample at
// a time over the written float output, for each layout's loop, with a
// stretch of silence (frames that keep the last gain) and an odd length.

#include <sndfile.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "demo.h"
#include "format.h"
#include "host.h"
#include "host/reduction.h"
#include "job.h"

namespace {

namespace fs = std::filesystem;

const zq::Library& library() {
  static const std::unique_ptr<zq::Library> lib = zq::Library::load(ZENTIQ_PLUGIN);
  return *lib;
}

std::vector<float> readFloats(const std::string& path, int channels) {
  SF_INFO info{};
  SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
  if (!f || info.channels != channels) {
    ADD_FAILURE() << "cannot read " << path;
    if (f) sf_close(f);
    return {};
  }
  std::vector<float> v(static_cast<std::size_t>(info.frames * info.channels));
  sf_readf_float(f, v.data(), info.frames);
  sf_close(f);
  return v;
}

class Statistics : public ::testing::TestWithParam<int> {};

TEST_P(Statistics, AreThePlugInsGainMeasureFrameByFrame) {
  const int channels = GetParam();
  const fs::path dir = fs::temp_directory_path() / ("zentiq-stats-" + std::to_string(getpid()));
  fs::create_directories(dir);
  const std::string in = (dir / "in.wav").string(), out = (dir / "out.wav").string();
  // The demo's music, 1.5 s and 3 frames, with a quarter second of silence.
  const std::vector<float> demo = zq::makeDemoSignal();
  const std::size_t frames = zq::kDemoRate * 3 / 2 + 3, ch = static_cast<std::size_t>(channels);
  std::vector<float> x(frames * ch);
  for (std::size_t i = 0; i < frames; ++i)
    for (std::size_t c = 0; c < ch; ++c) {
      const bool silent = i >= frames / 3 && i < frames / 3 + zq::kDemoRate / 4;
      x[i * ch + c] = silent ? 0.0f : demo[2 * i + c % 2] * (c < 2 ? 1.0f : 0.6f);
    }
  SF_INFO info{};
  info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
  info.channels = channels;
  info.samplerate = zq::kDemoRate;
  SNDFILE* f = sf_open(in.c_str(), SFM_WRITE, &info);
  ASSERT_NE(f, nullptr) << sf_strerror(nullptr);
  ASSERT_EQ(sf_writef_float(f, x.data(), sf_count_t(frames)), sf_count_t(frames));
  sf_close(f);

  zq::JobOptions o;
  o.settings.thresholdCode = 90;
  o.settings.ceilingCode = 10;
  o.truePeakGuard = false;
  o.format = zq::parseFormatRequest("", "float", -1);
  o.force = true;
  const zq::JobResult r = zq::processFile(library(), in, out, o, nullptr);
  ASSERT_TRUE(r.ok) << r.error;
  const std::vector<float> y = readFloats(out, channels);
  ASSERT_EQ(y.size(), x.size());

  // Limiting: more than a tenth of a dB below the gain at rest.
  const double rest = zentiq::restGain(90, 10), limitRatio = rest * std::pow(10.0, -0.1 / 20.0);
  const std::size_t binFrames = (frames + 1599) / 1600;
  double held = HUGE_VAL, least = HUGE_VAL, binLeast = HUGE_VAL;
  std::size_t limiting = 0;
  std::vector<float> gr;
  for (std::size_t i = 0; i < frames; ++i) {
    double ratio = HUGE_VAL;
    for (std::size_t c = 0; c < ch; ++c) zentiq::takeGain(x[i * ch + c], y[i * ch + c], ratio);
    if (ratio != HUGE_VAL) held = ratio;
    limiting += held < limitRatio;
    least = std::min(least, held);
    binLeast = std::min(binLeast, held);
    if ((i + 1) % binFrames == 0 || i + 1 == frames) {
      gr.push_back(static_cast<float>(zentiq::reductionDb(binLeast, rest)));
      binLeast = HUGE_VAL;
    }
  }
  EXPECT_GT(limiting, 0u) << "the fixture no longer limits";
  EXPECT_LT(limiting, frames) << "the fixture no longer rests";
  EXPECT_EQ(r.maxGainReduction, zentiq::reductionDb(least, rest));
  EXPECT_EQ(r.limitingPercent, 100.0 * double(limiting) / double(frames));
  EXPECT_EQ(r.envelope.binFrames, std::int64_t(binFrames));
  EXPECT_TRUE(r.envelope.gr == gr) << "the gain reduction of the plot's bins differs";
  fs::remove_all(dir);
}

INSTANTIATE_TEST_SUITE_P(Layouts, Statistics, ::testing::Values(1, 2, 6),
                         [](const auto& info) { return std::to_string(info.param) + "ch"; });

}  // namespace
