// The meters of a file on a second thread: every figure, note and written
// sample the same as with the meters on the pass's own thread (process with
// and without the guard, a guarded pass run again, a loudness target, an
// encoded output, an album, analyze), a failure on the thread carried to the
// pass, a failed pass letting go of its meters, and when the thread is used.

#include <ebur128.h>
#include <sched.h>
#include <sndfile.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "batch.h"
#include "demo.h"
#include "host.h"
#include "job.h"
#include "meterthread.h"
#include "report.h"

namespace {

namespace fs = std::filesystem;

struct TempDir {
  fs::path path;
  TempDir() {
    std::string t = (fs::temp_directory_path() / "zentiq-meterthread-XXXXXX").string();
    if (!mkdtemp(t.data())) std::abort();
    path = t;
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  std::string operator/(const std::string& name) const { return (path / name).string(); }
};

// The demo's music (drum hits at +3 dBFS) cut to `seconds`, scaled by gain,
// as 1, 2 or 6 channels (5.1: the pair, their mix, the left lowered, the
// pair swapped), written as 24-bit WAV.
const std::vector<float>& demoMusic() {
  static const std::vector<float> demo = zq::makeDemoSignal();
  return demo;
}

void writeMusic(const std::string& path, int channels, double seconds, double gain = 1.0) {
  const std::vector<float>& demo = demoMusic();
  const std::size_t frames = static_cast<std::size_t>(seconds * zq::kDemoRate);
  std::vector<float> v;
  for (std::size_t i = 0; i < frames; ++i) {
    const float l = float(demo[2 * i] * gain), r = float(demo[2 * i + 1] * gain);
    if (channels == 1) v.insert(v.end(), {l});
    if (channels == 2) v.insert(v.end(), {l, r});
    if (channels == 6) v.insert(v.end(), {l, r, 0.5f * (l + r), 0.3f * l, r, l});
  }
  SF_INFO info{};
  info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_24;
  info.channels = channels;
  info.samplerate = zq::kDemoRate;
  SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
  ASSERT_NE(f, nullptr) << sf_strerror(nullptr);
  sf_command(f, SFC_SET_CLIPPING, nullptr, SF_TRUE);
  ASSERT_EQ(sf_writef_float(f, v.data(), sf_count_t(frames)), sf_count_t(frames));
  sf_close(f);
}

std::string bytes(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), {}};
}

std::vector<float> decoded(const std::string& path) {
  SF_INFO info{};
  SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
  if (!f) {
    ADD_FAILURE() << "cannot read " << path;
    return {};
  }
  std::vector<float> v(static_cast<std::size_t>(info.frames * info.channels));
  sf_readf_float(f, v.data(), info.frames);
  sf_close(f);
  return v;
}

// A written output as the two runs are compared: its samples, and for
// containers that hold them as given, its bytes.
struct Written {
  std::vector<float> samples;
  std::string bytes;
};

Written written(const std::string& path) {
  const bool encoded = fs::path(path).extension() == ".ogg";
  return {decoded(path), encoded ? "" : bytes(path)};
}

void expectSameFigures(const zq::Measurement& a, const zq::Measurement& b, const char* which) {
  EXPECT_EQ(a.lufs, b.lufs) << which;
  EXPECT_EQ(a.lra, b.lra) << which;
  EXPECT_EQ(a.samplePeak, b.samplePeak) << which;
  EXPECT_EQ(a.truePeak, b.truePeak) << which;
  EXPECT_EQ(a.full, b.full) << which;
}

// The report (every note, setting and count) and the figures as measured,
// before the report rounds them.
void expectSameResult(const zq::JobResult& a, const zq::JobResult& b, bool processed) {
  EXPECT_TRUE(a.ok) << a.error;
  EXPECT_EQ(zq::reportText(zq::reportJson(a, processed)), zq::reportText(zq::reportJson(b, processed)));
  expectSameFigures(a.before, b.before, "before");
  expectSameFigures(a.after, b.after, "after");
  EXPECT_EQ(a.preEncodeTruePeak, b.preEncodeTruePeak);
  EXPECT_EQ(a.maxGainReduction, b.maxGainReduction);
  EXPECT_EQ(a.limitingPercent, b.limitingPercent);
  EXPECT_EQ(a.nextLufs, b.nextLufs);
  const zq::Envelope &x = a.envelope, &y = b.envelope;
  EXPECT_TRUE(x.inMin == y.inMin && x.inMax == y.inMax && x.outMin == y.outMin && x.outMax == y.outMax && x.gr == y.gr)
      << "the plot's envelopes differ";
}

const zq::Library& library() {
  static const std::unique_ptr<zq::Library> lib = zq::Library::load(ZENTIQ_PLUGIN);
  return *lib;
}

struct ProcessCase {
  const char* name;
  int channels;
  int thresholdCode;
  bool guard;
  double targetLufs;  // NAN: none
  const char* output;
  int minPasses;  // what shows that the fixture took the path named
};

void PrintTo(const ProcessCase& c, std::ostream* os) { *os << c.name; }

class MeterThreadProcess : public ::testing::TestWithParam<ProcessCase> {};

TEST_P(MeterThreadProcess, GivesTheSameFiguresAndFiles) {
  const ProcessCase& c = GetParam();
  TempDir dir;
  const std::string in = dir / "in.wav", out = dir / c.output;
  writeMusic(in, c.channels, 4.0);
  zq::JobOptions o;
  o.settings.thresholdCode = c.thresholdCode;
  o.settings.ceilingCode = 10;
  o.truePeakGuard = c.guard;
  if (!std::isnan(c.targetLufs)) o.targetLufs = c.targetLufs;
  o.force = true;
  zq::JobResult runs[2];
  Written files[2];
  for (int threaded = 0; threaded < 2; ++threaded) {
    o.meterThread = threaded;
    runs[threaded] = zq::processFile(library(), in, out, o, nullptr);
    ASSERT_TRUE(runs[threaded].ok) << runs[threaded].error;
    files[threaded] = written(out);
  }
  EXPECT_GE(runs[0].passes, c.minPasses) << "the fixture no longer takes this path";
  expectSameResult(runs[0], runs[1], true);
  EXPECT_FALSE(files[0].samples.empty());
  EXPECT_TRUE(files[0].samples == files[1].samples) << "the written samples differ";
  EXPECT_TRUE(files[0].bytes == files[1].bytes) << "the written files differ";
}

const ProcessCase kProcessCases[] = {
    {"OnePassNoGuard", 2, 60, false, NAN, "out.wav", 1},
    // Driven hard: the first pass's sample peak comes within the guard's
    // margin of the ceiling, so that it stops writing and runs again.
    {"GuardRunsAgain", 2, 120, true, NAN, "out.wav", 2},
    {"Surround", 6, 60, true, NAN, "out.wav", 2},
    {"TargetLufs", 2, 0, true, -14.0, "out.wav", 4},
    // Decoded and measured again, on the job's meter thread.
    {"MonoEncoded", 1, 60, true, NAN, "out.ogg", 1},
};

INSTANTIATE_TEST_SUITE_P(Jobs, MeterThreadProcess, ::testing::ValuesIn(kProcessCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(MeterThreadAlbum, GivesTheSameFiguresAndFiles) {
  TempDir dir;
  // Tracks of two channel counts and loudnesses: the thread's buffers take
  // the larger.
  writeMusic(dir / "a.wav", 2, 2.0);
  writeMusic(dir / "b.wav", 6, 2.0, 0.5);
  const std::vector<std::pair<std::string, std::string>> tracks = {{dir / "a.wav", dir / "a-out.wav"},
                                                                   {dir / "b.wav", dir / "b-out.wav"}};
  zq::JobOptions o;
  o.settings.ceilingCode = 10;
  o.targetLufs = -14.0;
  o.force = true;
  std::vector<zq::JobResult> runs[2];
  zq::AlbumSummary albums[2];
  std::vector<std::string> files[2];
  for (int threaded = 0; threaded < 2; ++threaded) {
    o.meterThread = threaded;
    runs[threaded] = zq::processAlbum(library(), tracks, o, zq::AlbumMode::whole, 1, nullptr, albums[threaded]);
    ASSERT_TRUE(albums[threaded].ok) << albums[threaded].error;
    for (const auto& t : tracks) files[threaded].push_back(bytes(t.second));
  }
  ASSERT_EQ(runs[0].size(), runs[1].size());
  for (std::size_t i = 0; i < runs[0].size(); ++i) expectSameResult(runs[0][i], runs[1][i], true);
  EXPECT_EQ(zq::reportText(zq::reportJson(runs[0], true, 0, &albums[0])),
            zq::reportText(zq::reportJson(runs[1], true, 0, &albums[1])));
  EXPECT_EQ(albums[0].lufsBefore, albums[1].lufsBefore);
  EXPECT_EQ(albums[0].lufsAfter, albums[1].lufsAfter);
  EXPECT_TRUE(files[0] == files[1]) << "the written tracks differ";
}

TEST(MeterThreadAnalyze, GivesTheSameFigures) {
  TempDir dir;
  for (int channels : {2, 6}) {
    const std::string in = dir / ("in" + std::to_string(channels) + ".wav");
    writeMusic(in, channels, 4.0);
    const zq::JobResult plain = zq::analyzeFile(in, nullptr, false, false);
    const zq::JobResult threaded = zq::analyzeFile(in, nullptr, false, true);
    EXPECT_GT(plain.before.truePeak, plain.before.samplePeak) << channels;
    expectSameResult(plain, threaded, false);
  }
}

// Interleaved stereo blocks of the demo's music.
std::vector<std::vector<float>> blocks(std::size_t count, std::size_t frames) {
  const std::vector<float>& demo = demoMusic();
  std::vector<std::vector<float>> b;
  for (std::size_t i = 0; i < count; ++i)
    b.emplace_back(demo.begin() + std::ptrdiff_t(2 * i * frames), demo.begin() + std::ptrdiff_t(2 * (i + 1) * frames));
  return b;
}

const std::vector<int> kStereo = {EBUR128_LEFT, EBUR128_RIGHT};

// A meter that fails on the thread (samples added to a settled one) fails
// the pass, in add or at its end; the thread then measures the next pass
// as before, to the figures of a meter fed on this thread.
TEST(MeterThreadFailure, IsRethrownInThePassAndTheThreadGoesOn) {
  const auto b = blocks(40, 4096);
  zq::MeterThread thread(4096 * 2);
  zq::Meter settled(zq::kDemoRate, kStereo, true);
  settled.add(b[0].data(), 4096);
  settled.settle();
  bool failed = false;
  try {
    zq::PassMeters pass(&thread);
    for (const auto& block : b) pass.add(settled, block.data(), 4096);
    pass.finish();
  } catch (const std::logic_error& e) {
    failed = true;
    EXPECT_STREQ(e.what(), "samples added to a settled meter");
  }
  EXPECT_TRUE(failed) << "the thread's failure was not carried to the pass";

  zq::Meter direct(zq::kDemoRate, kStereo, true), split(zq::kDemoRate, kStereo, true);
  zq::PassMeters pass(&thread);
  for (const auto& block : b) {
    direct.add(block.data(), 4096);
    pass.add(split, block.data(), 4096, true);
  }
  pass.finish();
  expectSameFigures(direct.result(), split.result(), "split");
  EXPECT_TRUE(std::isfinite(direct.result().lufs));
  EXPECT_GT(direct.result().truePeak, direct.result().samplePeak);
}

// A pass that fails on its own drops the blocks the thread has not measured
// yet: its meters may go at once (the sanitizer builds see any use after),
// and the thread measures the next pass in full.
TEST(MeterThreadFailure, AFailedPassLetsGoOfItsMeters) {
  const auto b = blocks(40, 4096);
  zq::MeterThread thread(4096 * 2);
  for (int round = 0; round < 3; ++round) {
    auto meter = std::make_unique<zq::Meter>(zq::kDemoRate, kStereo, true);
    EXPECT_THROW(
        {
          zq::PassMeters pass(&thread);
          for (const auto& block : b) pass.add(*meter, block.data(), 4096);
          throw std::runtime_error("read error");
        },
        std::runtime_error);
    meter.reset();
  }
  zq::Meter direct(zq::kDemoRate, kStereo, true), whole(zq::kDemoRate, kStereo, true);
  zq::PassMeters pass(&thread);
  for (const auto& block : b) {
    direct.add(block.data(), 4096);
    pass.add(whole, block.data(), 4096);
  }
  pass.finish();
  expectSameFigures(direct.result(), whole.result(), "whole");
}

// The pass's own sample peak, which the guard's early stop reads at every
// block while the output's meter may be fed on the thread, reads as the
// meter does after every block: NaN as silence, an infinity as infinite.
TEST(MeterThreadSamplePeak, ReadsAsTheMeterAfterEveryBlock) {
  const float inf = HUGE_VALF, nan = std::nanf(""), big = 3.4028235e38f, tiny = 1e-40f;
  const std::vector<std::vector<float>> blocks = {
      {0.0f, -0.0f},
      {0.25f, -0.5f, 0.125f, 0.0f},
      {nan, 0.75f, -nan, 0.1f},
      {tiny, -tiny},
      {-0.9f, 0.3f, nan, 0.0f},
      // Longer blocks: new peaks and NaN in the runs of four and in the rest.
      {0.1f, 0.2f, nan, 0.3f, 0.4f, -0.95f, 0.5f, 0.6f, -nan, 0.1f},
      {0.1f, -0.96f, 0.1f, 0.1f, 0.1f, nan, 0.1f, 0.1f},
      {0.1f, 0.2f, 0.3f, 0.4f, 0.5f, 0.6f, 0.7f, 0.8f, 0.1f, -0.97f},
      {0.2f, -0.99f, 0.1f, 0.1f, 0.1f, 0.1f, 0.3f, 0.5f},
      {big, 0.0f},
      {0.5f, 0.5f},
      {-inf, 0.0f, 0.2f, 0.2f},
      {0.1f, nan, 0.1f, 0.0f},
  };

  zq::SamplePeak peak;
  zentiq::truepeak::TruePeakMeter meter(2);
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    peak.add(blocks[i].data(), blocks[i].size());
    meter.add(blocks[i].data(), blocks[i].size() / 2);
    EXPECT_EQ(peak.value(), meter.samplePeak()) << "after block " << i;
  }
  EXPECT_EQ(peak.value(), HUGE_VAL);
}

// The thread only where files go one at a time and a second core is there
// for the process: pinned to one CPU, never.
TEST(MeterThreadRule, FilesOneAtATimeWithASecondCore) {
  cpu_set_t all;
  ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
  const bool second = CPU_COUNT(&all) > 1;
  EXPECT_EQ(zq::meterThreadFor(1, 1), second);
  EXPECT_EQ(zq::meterThreadFor(1, 12), second);
  EXPECT_EQ(zq::meterThreadFor(8, 1), second);
  EXPECT_FALSE(zq::meterThreadFor(2, 2));
  EXPECT_FALSE(zq::meterThreadFor(64, 3));
  cpu_set_t one;
  CPU_ZERO(&one);
  for (int c = 0; c < CPU_SETSIZE; ++c)
    if (CPU_ISSET(c, &all)) {
      CPU_SET(c, &one);
      break;
    }
  ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
  const bool pinned = zq::meterThreadFor(1, 1);
  ASSERT_EQ(sched_setaffinity(0, sizeof all, &all), 0);
  EXPECT_FALSE(pinned);
}

}  // namespace
