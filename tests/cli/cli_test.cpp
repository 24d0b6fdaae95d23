// The zentiq tool, run as a user runs it, on files generated here. Its output
// is checked against the plug-in run by the shared test host (ports by kind,
// other block size, delay handled here), against applyplugin, and
// against libebur128 and ffmpeg's loudness meter.

#include "support.h"

using namespace clitest;

namespace {

// ---- processing matches the plug-in

enum class Match { exact, rounded, dithered };

struct ProcessCase {
  const char* name;
  int channels, rate, format;  // input format
  double peak;                 // largest input sample
  std::vector<std::string> args;
  float threshold, ceiling;
  bool isp;
  int link;
  int outFormat;  // expected output format
  Match match;
  std::vector<int> map;  // channel map written into the input
};

void PrintTo(const ProcessCase& c, std::ostream* os) { *os << c.name; }

class Process : public ::testing::TestWithParam<ProcessCase> {};

TEST_P(Process, OutputIsThePluginsOutputAlignedWithTheInput) {
  const ProcessCase& c = GetParam();
  TempDir dir;
  const std::string in = dir / "in.x", out = dir / "out.x";
  writeAudio(in, c.format, c.channels, c.rate, material(c.channels, c.rate, 1.5, c.peak), c.map);
  std::vector<std::string> args = {"process", in, "-o", out, "-q", "--json"};
  args.insert(args.end(), c.args.begin(), c.args.end());
  Outcome r = tool(args);
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(leftovers(dir.path).empty());
  // With inter-sample detection the true-peak guard may have lowered the
  // plug-in's output control; the reported value is what the plug-in ran with.
  const double outputDb = jsonNumber(r.out, "output_db");
  if (c.isp) {
    EXPECT_LE(outputDb, c.ceiling) << r.out;
    EXPECT_GE(outputDb, c.ceiling - 2.0) << r.out;
  } else {
    EXPECT_EQ(outputDb, c.ceiling) << r.out;
  }

  Audio src = readAudio(in), got = readAudio(out);
  ASSERT_EQ(got.info.format, c.outFormat);
  ASSERT_EQ(got.info.channels, c.channels);
  ASSERT_EQ(got.info.samplerate, c.rate);
  ASSERT_EQ(got.frames(), src.frames());
  std::vector<float> want = reference(src, c.threshold, float(outputDb), c.isp, c.link);
  ASSERT_EQ(want.size(), got.samples.size());

  int bits = 0;
  switch (c.outFormat & SF_FORMAT_SUBMASK) {
    case SF_FORMAT_PCM_16:
      bits = 16;
      break;
    case SF_FORMAT_PCM_24:
      bits = 24;
      break;
  }
  const double lsb = bits ? std::ldexp(1.0, bits - 1) : 1.0;
  std::size_t differ = 0;
  double worst = 0, sum = 0;
  for (std::size_t i = 0; i < want.size(); ++i) {
    if (c.match == Match::exact) {
      if (got.samples[i] != want[i]) ++differ;
      continue;
    }
    const double e = double(got.samples[i]) * lsb - double(want[i]) * lsb;  // in LSB
    worst = std::max(worst, std::fabs(e));
    sum += e;
    if (c.match == Match::rounded && got.samples[i] != float(std::floor(double(want[i]) * lsb + 0.5) / lsb)) ++differ;
  }
  if (c.match == Match::exact) {
    EXPECT_EQ(differ, 0u) << "samples not bit-identical";
  }
  if (c.match == Match::rounded) {
    EXPECT_EQ(differ, 0u) << "samples not the nearest integer step";
  }
  if (c.match == Match::dithered) {
    EXPECT_LE(worst, 1.5);
    EXPECT_GT(worst, 0.5) << "no dither noise";
    EXPECT_LT(std::fabs(sum / want.size()), 0.05) << "dither is biased";
  }
  if (c.isp) {  // inter-sample detection and the guard hold the true peak at the ceiling
    Loudness l = measure(got);
    EXPECT_LE(l.truePeakDb, c.ceiling) << "true peak above the ceiling";
    EXPECT_NE(r.out.find("\"ceiling_held\": true"), std::string::npos) << r.out;
  }
}

constexpr int kWav16 = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
constexpr int kWav24 = SF_FORMAT_WAV | SF_FORMAT_PCM_24;
constexpr int kWavF = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
constexpr int kFlac16 = SF_FORMAT_FLAC | SF_FORMAT_PCM_16;
constexpr int kFlac24 = SF_FORMAT_FLAC | SF_FORMAT_PCM_24;

INSTANTIATE_TEST_SUITE_P(
    Fixtures, Process,
    ::testing::Values(
        ProcessCase{"mono_44k_pcm16_defaults", 1, 44100, kWav16, 1.0, {}, 0, -1, true, 1, kWav16, Match::dithered, {}},
        ProcessCase{"stereo_44k_flac16",
                    2,
                    44100,
                    kFlac16,
                    1.0,
                    {"--threshold", "-6", "--no-dither"},
                    -6,
                    -1,
                    true,
                    1,
                    kFlac16,
                    Match::rounded,
                    {}},
        ProcessCase{"stereo_96k_pcm24",
                    2,
                    96000,
                    kWav24,
                    1.0,
                    {"--threshold", "-9.5", "--ceiling", "-0.5"},
                    -9.5,
                    -0.5,
                    true,
                    1,
                    kWav24,
                    Match::rounded,
                    {}},
        ProcessCase{"stereo_96k_float_hot",
                    2,
                    96000,
                    kWavF,
                    1.6,
                    {"--threshold=-12"},
                    -12,
                    -1,
                    true,
                    1,
                    kWavF,
                    Match::exact,
                    {}},
        ProcessCase{"stereo_192k_to_float",
                    2,
                    192000,
                    kWav24,
                    1.0,
                    {"--threshold", "-4", "--bits", "float"},
                    -4,
                    -1,
                    true,
                    1,
                    kWavF,
                    Match::exact,
                    {}},
        ProcessCase{"mono_96k_float_no_isp",
                    1,
                    96000,
                    SF_FORMAT_AIFF | SF_FORMAT_FLOAT,
                    1.4,
                    {"--no-isp", "--ceiling", "-3", "--threshold", "-20"},
                    -20,
                    -3,
                    false,
                    1,
                    SF_FORMAT_AIFF | SF_FORMAT_FLOAT,
                    Match::exact,
                    {}},
        // Six channels in WAV come out as WAVE_FORMAT_EXTENSIBLE, with a mask.
        ProcessCase{"surround_48k_float_link_none",
                    6,
                    48000,
                    kWavF,
                    1.5,
                    {"--threshold", "-6", "--link", "none"},
                    -6,
                    -1,
                    true,
                    3,
                    SF_FORMAT_WAVEX | SF_FORMAT_FLOAT,
                    Match::exact,
                    {}},
        ProcessCase{"surround_44k_flac24_link_all_no_isp",
                    6,
                    44100,
                    kFlac24,
                    1.0,
                    {"--threshold", "-3", "--link", "all", "--no-isp"},
                    -3,
                    -1,
                    false,
                    0,
                    kFlac24,
                    Match::rounded,
                    {}},
        // A WAVEX file with side channels: libsndfile reports LEFT, RIGHT,
        // CENTER, LFE, SIDE_LEFT, SIDE_RIGHT; they go to the 5.1 ports in
        // the default order.
        ProcessCase{"surround_wavex_side_map",
                    6,
                    48000,
                    SF_FORMAT_WAVEX | SF_FORMAT_FLOAT,
                    1.2,
                    {"--threshold", "-8", "--link", "center-to-quad"},
                    -8,
                    -1,
                    true,
                    2,
                    SF_FORMAT_WAVEX | SF_FORMAT_FLOAT,
                    Match::exact,
                    {SF_CHANNEL_MAP_FRONT_LEFT, SF_CHANNEL_MAP_FRONT_RIGHT, SF_CHANNEL_MAP_FRONT_CENTER,
                     SF_CHANNEL_MAP_LFE, SF_CHANNEL_MAP_SIDE_LEFT, SF_CHANNEL_MAP_SIDE_RIGHT}}),
    [](const auto& info) { return std::string(info.param.name); });

// Below the threshold the limiter only applies its make-up gain (ceiling
// minus threshold), so output / input must be that constant in every frame,
// first and last included: any misalignment of the delay breaks it.
TEST(ProcessAlignment, QuietSignalComesOutScaledSampleForSample) {
  for (int rate : {2000, 22050, 44100, 48000, 384000}) {
    for (bool isp : {true, false}) {
      TempDir dir;
      const std::string in = dir / "quiet.wav", out = dir / "out.wav";
      std::vector<float> x(static_cast<std::size_t>(rate / 2));
      for (std::size_t i = 0; i < x.size(); ++i) x[i] = float(0.1 * std::sin(0.37 * double(i) + 0.3));
      writeAudio(in, kWavF, 1, rate, x);
      Outcome r =
          tool({"process", in, "-o", out, "-q", "--threshold", "0", "--ceiling", "-2", isp ? "--isp" : "--no-isp"});
      ASSERT_EQ(r.code, 0) << r.err;
      Audio y = readAudio(out);
      ASSERT_EQ(y.samples.size(), x.size());
      const double g = std::pow(10.0, -2.0 / 20.0);
      double worst = 0;
      for (std::size_t i = 0; i < x.size(); ++i)
        if (std::fabs(x[i]) > 1e-3) worst = std::max(worst, std::fabs(y.samples[i] / x[i] / g - 1.0));
      // The envelope rests a hair (about 0.01 dB) above the threshold; one
      // sample of misalignment would be off by tens of percent.
      EXPECT_LT(worst, 5e-3) << rate << " Hz, isp " << isp;
    }
  }
}

// applyplugin, another LADSPA host, writes 16-bit files with the delay in
// them; after the delay the two agree within its quantisation.
TEST(ProcessAlignment, AgreesWithApplyplugin) {
  if (!toolAvailable("applyplugin")) GTEST_SKIP() << "applyplugin not installed";
  TempDir dir;
  const std::string in = dir / "in.wav", out = dir / "out.wav", ap = dir / "ap.wav";
  writeAudio(in, kWav16, 2, 44100, material(2, 44100, 1.0, 1.0));
  // Without the guard: applyplugin runs the plug-in at the controls as given.
  ASSERT_EQ(tool({"process", in, "-o", out, "-q", "--threshold", "-6", "--no-dither", "--no-true-peak-guard"}).code, 0);
  std::string plugDir = fs::path(ZENTIQ_PLUGIN).parent_path().string();
  Outcome r = run({"env", "LADSPA_PATH=" + plugDir, "applyplugin", prerolled(dir, in), ap, "zentiq.so", "zntq_stereo",
                   "-6", "-1", "1"});
  ASSERT_EQ(r.code, 0) << r.err;
  Audio a = readAudio(out), b = readAudio(ap);
  const int skip = kPrerollSeconds * 44100 + 55 + 6;
  ASSERT_EQ(a.frames() + kPrerollSeconds * 44100, b.frames());
  double worst = 0;
  for (std::int64_t i = 0; i + skip < b.frames(); ++i)
    for (int c = 0; c < 2; ++c)
      worst = std::max(worst, std::fabs(double(a.samples[i * 2 + c]) - b.samples[(i + skip) * 2 + c]) * 32768.0);
  EXPECT_LE(worst, 1.0);
}

// ---- loudness targeting and measurement

TEST(TargetLufs, PicksTheLowestThresholdThatStaysAtOrBelowTheTarget) {
  TempDir dir;
  const std::string in = dir / "in.wav";
  writeAudio(in, kWav24, 2, 48000, material(2, 48000, 4.0, 0.5, 7));
  // The plug-in at these controls, as the tool runs it without the guard.
  auto loudnessAt = [&](double thr, double output = -1.0) {
    std::ostringstream t, o;
    t << thr;
    o << output;
    const std::string out = dir / "probe.wav";
    EXPECT_EQ(tool({"process", in, "-o", out, "-q", "--force", "--no-true-peak-guard", "--threshold", t.str(),
                    "--ceiling", o.str()})
                  .code,
              0);
    return measure(readAudio(out));
  };
  const double quietest = loudnessAt(0.0).lufs;
  for (double offset : {1.5, 6.0}) {
    const std::string out = dir / "target.wav";
    std::ostringstream t;
    t << quietest + offset;
    const double target = std::stod(t.str());  // as the tool is given it
    Outcome r = tool({"process", in, "-o", out, "-q", "--force", "--json", "--target-lufs", t.str()});
    ASSERT_EQ(r.code, 0) << r.err;
    const double thr = jsonNumber(r.out, "threshold_db"), output = jsonNumber(r.out, "output_db");
    ASSERT_TRUE(std::isfinite(thr)) << r.out;
    ASSERT_TRUE(output <= -1.0 && output >= -3.0) << r.out;
    ASSERT_LT(thr, 0.0) << r.out;
    ASSERT_GT(thr, -30.0) << r.out;
    EXPECT_NE(r.out.find("\"target_reached\": true"), std::string::npos) << r.out;
    EXPECT_LE(measure(readAudio(out)).lufs, target);
    // One tenth of a dB lower in threshold goes over the target (or, where
    // the guard lowered the output control, may pass the true-peak ceiling).
    const Loudness next = loudnessAt(thr - 0.1, output);
    EXPECT_TRUE(next.lufs > target || (output < -1.0 && next.truePeakDb > -1.0))
        << "threshold " << thr << " is not the loudest under the target";
    // The file written is what plain processing at the reported controls gives.
    const std::string written = slurp(out);
    loudnessAt(thr, output);
    EXPECT_EQ(slurp(dir / "probe.wav"), written);
  }
  // Quieter than the output at threshold 0 dB: threshold 0 and the output
  // control lowered below the ceiling, to the target within a tenth.
  const double target = quietest - 3.0;
  std::ostringstream t;
  t << target;
  Outcome r = tool({"process", in, "-o", dir / "quiet.wav", "-q", "--json", "--target-lufs", t.str()});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(jsonNumber(r.out, "threshold_db"), 0.0);
  EXPECT_NE(r.out.find("\"target_reached\": true"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\"target_control\": \"output\""), std::string::npos) << r.out;
  const Loudness quiet = measure(readAudio(dir / "quiet.wav"));
  EXPECT_LE(quiet.lufs, target);
  EXPECT_GT(quiet.lufs, target - 0.1 - 0.005);  // one step of the control, measured after rounding
  EXPECT_GT(jsonNumber(r.out, "next_tenth_lufs"), target) << r.out;
  EXPECT_LE(quiet.truePeakDb, -1.0);
  EXPECT_NEAR(jsonNumber(r.out, "output_db"), -1.0 - 3.0, 0.15) << r.out;
}

TEST(Analyze, JsonParsesAndAgreesWithLibebur128AndFfmpeg) {
  TempDir dir;
  const std::string a = dir / "a.wav", b = dir / "b.flac";
  writeAudio(a, kWav16, 2, 44100, material(2, 44100, 3.0, 0.7, 3));
  writeAudio(b, kFlac24, 1, 96000, material(1, 96000, 3.0, 0.3, 4));
  Outcome r = tool({"analyze", "--json", a, b});
  ASSERT_EQ(r.code, 0) << r.err;
  const std::string json = dir / "a.json";
  std::ofstream(json) << r.out;
  if (toolAvailable("python3")) {
    EXPECT_EQ(run({"python3", "-m", "json.tool", json}).code, 0) << r.out;
  }
  const double lufs = jsonNumber(r.out, "lufs");  // the first file's
  const double tp = jsonNumber(r.out, "true_peak_dbtp");
  const Audio audio = readAudio(a);
  Loudness l = measure(audio);
  EXPECT_NEAR(lufs, l.lufs, 0.001);
  EXPECT_NEAR(tp, l.truePeakDb, 0.001);
  // Never more than 0.05 dB below the 16x reference (docs/truepeak.md).
  const double ref = referenceTruePeakDb(audio);
  EXPECT_GE(tp, ref - 0.05);
  EXPECT_LE(tp, ref + 0.1);
  if (toolAvailable("ffmpeg")) {
    Outcome f = run({"ffmpeg", "-hide_banner", "-nostats", "-i", a, "-af", "ebur128", "-f", "null", "-"});
    std::smatch m;
    std::regex re("Summary:[\\s\\S]*I:\\s+(-?[0-9.]+) LUFS");
    ASSERT_TRUE(std::regex_search(f.err, m, re)) << f.err;
    EXPECT_NEAR(lufs, std::stod(m[1]), 0.1);
  }
}

// BS.1770 leaves the LFE channel out of the loudness: a 5.1 file with sound
// on the LFE alone measures as silence, the same sound on the centre does
// not; the peak counts on either.
TEST(Analyze, LfeIsLeftOutOfTheLoudness) {
  TempDir dir;
  std::vector<float> tone(48000 * 6 * 2, 0.0f);
  for (int ch : {3, 2}) {
    std::fill(tone.begin(), tone.end(), 0.0f);
    for (std::size_t i = 0; i < tone.size() / 6; ++i)
      tone[i * 6 + ch] = float(0.5 * std::sin(2 * M_PI * 60.0 * i / 48000));
    const std::string f = dir / ("ch" + std::to_string(ch) + ".wav");
    writeAudio(f, kWavF, 6, 48000, tone);
    Outcome r = tool({"analyze", "--json", f});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_NEAR(jsonNumber(r.out, "sample_peak_dbfs"), 20 * std::log10(0.5), 0.01);
    if (ch == 3) {
      EXPECT_TRUE(std::isnan(jsonNumber(r.out, "lufs"))) << r.out;  // -inf is written as null
    } else {
      EXPECT_LT(jsonNumber(r.out, "lufs"), 0.0) << r.out;
    }
  }
}

// ---- several files

TEST(Batch, ParallelRunsGiveTheSameFilesAsOneAtATime) {
  TempDir dir;
  std::vector<std::string> inputs;
  for (int i = 0; i < 4; ++i) {
    inputs.push_back(dir / ("in" + std::to_string(i) + ".wav"));
    writeAudio(inputs.back(), kWav16, i % 2 ? 2 : 1, 44100, material(i % 2 ? 2 : 1, 44100, 1.0, 1.0, 10 + i));
  }
  fs::create_directory(dir.path / "par");
  fs::create_directory(dir.path / "seq");
  std::vector<std::string> a = {"process", "--threshold", "-8", "-d", dir / "par", "--jobs", "4"};
  std::vector<std::string> b = {"process", "-q", "--threshold", "-8", "-d", dir / "seq", "--jobs", "1"};
  a.insert(a.end(), inputs.begin(), inputs.end());
  b.insert(b.end(), inputs.begin(), inputs.end());
  Outcome ra = tool(a);
  ASSERT_EQ(ra.code, 0) << ra.err;
  EXPECT_NE(ra.out.find("4 of 4 files"), std::string::npos) << ra.out;  // throughput is reported
  ASSERT_EQ(tool(b).code, 0);
  for (int i = 0; i < 4; ++i) {
    const std::string name = "in" + std::to_string(i) + ".wav";
    ASSERT_TRUE(fs::exists(dir.path / "par" / name));
    EXPECT_EQ(slurp(dir / ("par/" + name)), slurp(dir / ("seq/" + name))) << name;
  }
}

// The progress bar is for terminals only: none in a pipe, one on a terminal
// (made with script(1)), none there either with --quiet.
TEST(Batch, ProgressBarOnlyOnATerminal) {
  TempDir dir;
  const std::string in = dir / "in.wav";
  writeAudio(in, kWavF, 2, 96000, material(2, 96000, 8.0, 1.2));
  Outcome piped = tool({"process", in, "-o", dir / "a.wav", "--target-lufs", "-12"});
  ASSERT_EQ(piped.code, 0) << piped.err;
  EXPECT_EQ(piped.err, "");
  if (!toolAvailable("script")) GTEST_SKIP() << "script(1) not installed";
  const std::string base = std::string("'") + ZENTIQ_CLI + "' process '" + in +
                           "' --target-lufs -12 --force --plugin='" + ZENTIQ_PLUGIN + "' -o '";
  Outcome tty = run({"script", "-qec", base + (dir / "b.wav") + "' >/dev/null", "/dev/null"});
  ASSERT_EQ(tty.code, 0) << tty.out;
  EXPECT_NE(tty.out.find("% "), std::string::npos) << tty.out;
  EXPECT_NE(tty.out.find("0/1 files"), std::string::npos) << tty.out;
  Outcome quiet = run({"script", "-qec", base + (dir / "c.wav") + "' -q >/dev/null", "/dev/null"});
  ASSERT_EQ(quiet.code, 0) << quiet.out;
  EXPECT_EQ(quiet.out.find("files"), std::string::npos) << quiet.out;
}

TEST(Batch, DefaultOutputSitsBesideTheInput) {
  TempDir dir;
  const std::string in = dir / "song.flac";
  writeAudio(in, kFlac16, 2, 44100, material(2, 44100, 0.5, 0.9));
  ASSERT_EQ(tool({"process", "-q", in}).code, 0);
  EXPECT_TRUE(fs::exists(dir.path / "song-zentiq.flac"));
}

// ---- plots

TEST(Plot, WritesPngAndSvg) {
  TempDir dir;
  const std::string in = dir / "in.wav";
  writeAudio(in, kWavF, 2, 48000, material(2, 48000, 1.0, 1.4));
  for (const char* name : {"p.png", "p.svg"}) {
    Outcome r =
        tool({"process", in, "-o", dir / "out.wav", "--force", "-q", "--threshold", "-6", "--plot", dir / name});
    ASSERT_EQ(r.code, 0) << r.err;
    const std::string bytes = slurp(dir / name);
    if (std::string(name).find("png") != std::string::npos)
      EXPECT_EQ(bytes.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
    else
      EXPECT_NE(bytes.find("<svg"), std::string::npos);
    EXPECT_GT(bytes.size(), 10000u);
  }
  EXPECT_EQ(tool({"process", in, "-o", dir / "o2.wav", "--plot", dir / "p.gif"}).code, 2);
}

// ---- failures: exit codes, messages, nothing left behind

struct FailureCase {
  const char* name;
  int code;
  const char* message;  // part of stderr
};

void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class Failures : public ::testing::TestWithParam<FailureCase> {};

TEST_P(Failures, ExitCodeMessageAndNoTemporaryFiles) {
  const FailureCase& c = GetParam();
  TempDir dir;
  const std::string good = dir / "good.wav";
  writeAudio(good, kWav16, 2, 44100, material(2, 44100, 0.5, 0.9));
  std::string input = good, output = dir / "out.wav";
  std::vector<std::string> extra;
  const std::string name = c.name;
  if (name == "not_a_sound_file") {
    input = dir / "text.wav";
    std::ofstream(input) << "this is not audio\n";
  } else if (name == "missing_input") {
    input = dir / "nothing.wav";
  } else if (name == "three_channels") {
    input = dir / "three.wav";
    writeAudio(input, kWav16, 3, 44100, material(3, 44100, 0.5, 0.5));
  } else if (name == "rate_1000") {
    input = dir / "slow.wav";
    writeAudio(input, kWav16, 1, 1000, material(1, 1000, 1.0, 0.5));
  } else if (name == "truncated") {
    input = dir / "cut.wav";
    fs::copy_file(good, input);
    fs::resize_file(input, fs::file_size(input) / 2);
  } else if (name == "existing_output") {
    std::ofstream(output) << "keep me";
  } else if (name == "output_is_input") {
    output = good;
  } else if (name == "bad_threshold") {
    extra = {"--threshold", "3"};
  } else if (name == "unknown_option") {
    extra = {"--loud"};
  } else if (name == "bad_link") {
    extra = {"--link", "some"};
  } else if (name == "bad_bits") {
    extra = {"--bits", "12"};
  } else if (name == "format_cannot_hold") {
    extra = {"--format", "flac", "--bits", "float"};
  }
  const std::string before = slurp(good), outBefore = slurp(output);
  std::vector<std::string> args = {"process", input, "-o", output, "-q"};
  args.insert(args.end(), extra.begin(), extra.end());
  Outcome r = tool(args);
  EXPECT_EQ(r.code, c.code) << r.err;
  EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
  if (c.code == 1) {
    EXPECT_NE(r.err.find(input), std::string::npos) << "message does not name the file: " << r.err;
  }
  EXPECT_TRUE(leftovers(dir.path).empty());
  EXPECT_EQ(slurp(good), before) << "input changed";
  EXPECT_EQ(slurp(output), outBefore) << "existing output changed";
}

INSTANTIATE_TEST_SUITE_P(Cases, Failures,
                         ::testing::Values(FailureCase{"not_a_sound_file", 1, "cannot read as a sound file"},
                                           FailureCase{"missing_input", 1, "No such file"},
                                           FailureCase{"three_channels", 1, "unsupported channel count 3"},
                                           FailureCase{"rate_1000", 1, "sample rate 1000 Hz"},
                                           FailureCase{"truncated", 1, "truncated"},
                                           FailureCase{"existing_output", 1, "--force"},
                                           FailureCase{"output_is_input", 1, "it is an input"},
                                           FailureCase{"bad_threshold", 2, "--threshold"},
                                           FailureCase{"unknown_option", 2, "unknown option '--loud'"},
                                           FailureCase{"bad_link", 2, "--link"}, FailureCase{"bad_bits", 2, "--bits"},
                                           FailureCase{"format_cannot_hold", 2, "flac cannot hold float samples"}),
                         [](const auto& info) { return std::string(info.param.name); });

// Files refused while other jobs open theirs: each refusal gives its own
// cause, not what another file's open left behind ("No Error.").
TEST(Failures, EveryFileOfAParallelBatchKeepsItsOwnCause) {
  TempDir dir;
  std::vector<std::string> args = {"process"};
  for (int i = 0; i < 24; ++i) {
    const std::string path = dir / ("f" + std::to_string(i) + ".wav");
    if (i % 2)
      std::ofstream(path) << "this is not audio\n";
    else
      writeAudio(path, kWav16, 1, 8000, material(1, 8000, 0.05, 0.5, unsigned(i) + 1));
    args.push_back(path);
  }
  args.insert(args.end(), {"-d", dir / "out", "-q", "-j", "8"});
  const Outcome r = tool(args);
  EXPECT_EQ(r.code, 1) << r.err;
  std::istringstream lines(r.err);
  int refused = 0;
  for (std::string l; std::getline(lines, l); ++refused)
    EXPECT_NE(l.find(".wav: cannot read as a sound file: Format not recognised."), std::string::npos) << l;
  EXPECT_EQ(refused, 12) << r.err;
}

// A file cut in half is refused in every container, not processed as a
// shorter file; the complete file goes through.
TEST(Failures, TruncatedFilesInEachContainer) {
  struct Row {
    const char* name;
    int format;
    const char* message;
  };
  for (Row r : {Row{"cut.wav", kWav16, "truncated"}, Row{"cut.aiff", SF_FORMAT_AIFF | SF_FORMAT_PCM_24, "truncated"},
                Row{"cut.w64", SF_FORMAT_W64 | SF_FORMAT_PCM_16, "truncated"},
                Row{"cut.au", SF_FORMAT_AU | SF_FORMAT_FLOAT, "truncated"}, Row{"cut.flac", kFlac16, ""}}) {
    TempDir dir;
    const std::string in = dir / r.name;
    writeAudio(in, r.format, 2, 44100, material(2, 44100, 1.0, 0.8));
    ASSERT_EQ(tool({"process", in, "-o", dir / "whole.wav", "-q"}).code, 0) << r.name;
    fs::resize_file(in, fs::file_size(in) / 2);
    Outcome o = tool({"process", in, "-o", dir / "half.wav", "-q"});
    EXPECT_EQ(o.code, 1) << r.name;
    EXPECT_NE(o.err.find(r.message), std::string::npos) << o.err;
    EXPECT_FALSE(fs::exists(dir.path / "half.wav"));
    EXPECT_TRUE(leftovers(dir.path).empty());
  }
}

TEST(Failures, ForceReplacesAnExistingOutputButNeverAnInput) {
  TempDir dir;
  const std::string in = dir / "in.wav", out = dir / "out.wav";
  writeAudio(in, kWav16, 1, 44100, material(1, 44100, 0.5, 0.9));
  std::ofstream(out) << "old";
  ASSERT_EQ(tool({"process", in, "-o", out, "-q", "--force"}).code, 0);
  EXPECT_EQ(readAudio(out).frames(), 22050);
  // A hard link to the input is the input under another name.
  const std::string link = dir / "link.wav";
  fs::create_hard_link(in, link);
  const std::string before = slurp(in);
  EXPECT_EQ(tool({"process", in, "-o", link, "-q", "--force"}).code, 1);
  EXPECT_EQ(slurp(in), before);
  // -d onto the input's own folder would overwrite it.
  EXPECT_EQ(tool({"process", in, "-d", dir.path.string(), "-q", "--force"}).code, 1);
  EXPECT_EQ(slurp(in), before);
}

TEST(Failures, UsageErrorsExitWithTwo) {
  TempDir dir;
  const std::string a = dir / "a.wav";
  writeAudio(a, kWav16, 1, 44100, material(1, 44100, 0.2, 0.5));
  EXPECT_EQ(tool({"process"}).code, 2);
  EXPECT_EQ(tool({"process", a, a, "-o", dir / "x.wav"}).code, 2);
  EXPECT_EQ(tool({"process", a, "--target-lufs", "-14", "--threshold", "-3"}).code, 2);
  EXPECT_EQ(tool({"process", a, "--target-lufs", "+5"}).code, 2);
  EXPECT_EQ(tool({"frobnicate"}).code, 2);
  EXPECT_EQ(run({ZENTIQ_CLI}).code, 2);
  for (const char* cmd : {"process", "analyze", "demo"}) {
    Outcome r = run({ZENTIQ_CLI, cmd, "--help"});
    EXPECT_EQ(r.code, 0);
    EXPECT_NE(r.out.find(std::string("Usage: zentiq ") + cmd), std::string::npos);
  }
}

// Root ignores permission bits, so as root the tool runs as nobody.
TEST(Failures, UnwritableFolder) {
  TempDir dir;
  const std::string in = dir / "in.wav";
  writeAudio(in, kWav16, 1, 44100, material(1, 44100, 0.2, 0.5));
  chmod(in.c_str(), 0644);
  fs::create_directory(dir.path / "ro");
  chmod((dir / "ro").c_str(), 0555);
  std::vector<std::string> cmd = {ZENTIQ_CLI, "process", in, "-d", dir / "ro", "-q", "--plugin=" ZENTIQ_PLUGIN};
  if (geteuid() == 0) {
    if (!toolAvailable("setpriv")) GTEST_SKIP() << "running as root without setpriv";
    const std::vector<std::string> asNobody = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
    std::vector<std::string> probe = asNobody;
    probe.insert(probe.end(), {ZENTIQ_CLI, "--version"});
    if (run(probe).code != 0) GTEST_SKIP() << "the build is not readable by nobody";
    cmd.insert(cmd.begin(), asNobody.begin(), asNobody.end());
  }
  Outcome r = run(cmd);
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("cannot write in folder"), std::string::npos) << r.err;
  EXPECT_TRUE(fs::is_empty(dir.path / "ro"));
}

// A full disk, made with a tiny tmpfs in a private mount namespace.
TEST(Failures, FullDisk) {
  TempDir dir;
  const std::string in = dir / "in.wav";
  writeAudio(in, kWav16, 2, 44100, material(2, 44100, 3.0, 0.9));
  fs::create_directory(dir.path / "small");
  if (run({"unshare", "-rm", "true"}).code != 0) GTEST_SKIP() << "no mount namespaces here";
  const std::string script = "mount -t tmpfs -o size=128k tmpfs '" + (dir / "small") + "' || exit 99; '" + ZENTIQ_CLI +
                             "' process '" + in + "' -d '" + (dir / "small") +
                             "' -q --plugin='" ZENTIQ_PLUGIN "'; rc=$?; ls -A '" + (dir / "small") + "'; exit $rc";
  Outcome r = run({"unshare", "-rm", "sh", "-c", script});
  if (r.code == 99) GTEST_SKIP() << "cannot mount tmpfs";
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("No space left on device"), std::string::npos) << r.err;
  EXPECT_EQ(r.out, "") << "files left on the full disk: " << r.out;
}

// An interrupted run removes its temporary file and exits with 128 + signal.
TEST(Failures, InterruptRemovesTemporaryFiles) {
  TempDir dir;
  const std::string in = dir / "long.wav";
  writeAudio(in, kWavF, 2, 96000, material(2, 96000, 40.0, 0.8));
  fs::create_directory(dir.path / "out");
  for (int sig : {SIGINT, SIGTERM}) {
    Running run =
        start({ZENTIQ_CLI, "process", in, "-d", dir / "out", "-q", "--target-lufs", "-10", "--plugin=" ZENTIQ_PLUGIN});
    // The signal comes once the output is open, whatever the machine's load.
    ASSERT_TRUE(waitUntil([&] { return writingInto(run.pid, dir.path / "out"); })) << "never started";
    kill(run.pid, sig);
    const Outcome r = run.wait();
    EXPECT_EQ(r.code, 128 + sig) << r.err;
    EXPECT_TRUE(fs::is_empty(dir.path / "out"));
  }
}

// ---- demo

TEST(Demo, WritesFilesTableAndPlots) {
  TempDir dir;
  Outcome r = tool({"demo", dir / "demo", "-q"});
  ASSERT_EQ(r.code, 0) << r.err;
  for (const char* f :
       {"input.wav", "limited-0dB.wav", "limited-6dB.wav", "limited-12dB.wav", "target-14LUFS.wav", "limited-6dB.png"})
    EXPECT_TRUE(fs::exists(dir.path / "demo" / f)) << f;
  Audio in = readAudio(dir / "demo/input.wav");
  float peak = 0;
  for (float v : in.samples) peak = std::max(peak, std::fabs(v));
  EXPECT_NEAR(20 * std::log10(peak), 3.0, 0.01);
  EXPECT_NEAR(in.frames(), 480000, 0);
  double previous = -100;
  for (const char* f : {"limited-0dB.wav", "limited-6dB.wav", "limited-12dB.wav"}) {
    Loudness l = measure(readAudio(dir / (std::string("demo/") + f)));
    EXPECT_GT(l.lufs, previous) << f << ": a lower threshold must be louder";
    previous = l.lufs;
    EXPECT_NE(r.out.find(f), std::string::npos) << "table lacks " << f;
  }
  EXPECT_LE(measure(readAudio(dir / "demo/target-14LUFS.wav")).lufs, -14.0);
}

}  // namespace

namespace {

// The demo's drums make the inter-sample peaks that the detector is for: with
// it on, no output may pass the -1 dB ceiling by more than 0.1 dB true peak.
TEST(Demo, TruePeakStaysWithinATenthOfTheCeiling) {
  TempDir dir;
  ASSERT_EQ(tool({"demo", dir / "demo", "-q"}).code, 0);
  for (const char* f : {"limited-0dB.wav", "limited-6dB.wav", "limited-12dB.wav", "target-14LUFS.wav"})
    EXPECT_LE(measure(readAudio(dir / (std::string("demo/") + f))).truePeakDb, -1.0 + 0.1) << f;
}

}  // namespace

namespace {

// ---- true-peak guard

// Drum hits over a bass tone: a kick that sweeps down from 150 Hz, a noise
// snare and hats, with peaks above full scale. Their steep attacks put
// inter-sample peaks between the four points per sample interval that the
// plug-in's detector looks at, so its output passes the ceiling in true peak
// by about a tenth of a dB.
std::vector<float> drums(int channels, int rate, double seconds, double peak) {
  const std::int64_t n = static_cast<std::int64_t>(seconds * rate);
  std::vector<double> v(static_cast<std::size_t>(n) * channels);
  std::uint32_t s = 0x2545f491u;
  double hp = 0, prev = 0;
  for (std::int64_t i = 0; i < n; ++i) {
    const double t = double(i) / rate, beat = 0.5, tk = std::fmod(t, beat);
    const int b = int(t / beat);
    s ^= s << 13;
    s ^= s >> 17;
    s ^= s << 5;
    const double w = double(s) / 2147483648.0 - 1.0;
    hp = 0.6 * (hp + w - prev);
    prev = w;
    const double kick =
        tk < 0.35 ? 0.95 * std::exp(-tk * 16) * std::sin(2 * M_PI * (45 * tk + (110.0 / 30) * (1 - std::exp(-30 * tk))))
                  : 0.0;
    const double snare =
        b % 2 && tk < 0.25 ? std::exp(-tk * 30) * (0.55 * w + 0.35 * std::sin(2 * M_PI * 190 * tk)) : 0.0;
    const double th = std::fmod(t, beat / 2);
    const double hat = th < 0.06 ? 0.22 * std::exp(-th * 70) * hp : 0.0;
    const double bass = 0.2 * std::sin(2 * M_PI * 55 * t) * std::exp(-tk * 5);
    for (int c = 0; c < channels; ++c)
      v[i * channels + c] = channels == 6 && c == 3 ? kick + bass : kick + (0.8 + 0.1 * c) * snare + hat + bass;
  }
  double m = 0;
  for (double x : v) m = std::max(m, std::fabs(x));
  std::vector<float> out(v.size());
  for (std::size_t i = 0; i < v.size(); ++i) out[i] = static_cast<float>(v[i] * peak / m);
  return out;
}

Audio withSamples(const Audio& like, std::vector<float> samples) {
  Audio a;
  a.info = like.info;
  a.samples = std::move(samples);
  return a;
}

struct GuardCase {
  const char* name;
  int channels, rate;
  std::vector<std::string> args;
  int link;
  double target;  // LUFS, NAN without --target-lufs
};

void PrintTo(const GuardCase& c, std::ostream* os) { *os << c.name; }

class TruePeakGuard : public ::testing::TestWithParam<GuardCase> {};

// The guard counts every true peak this much higher than its meter reads it
// (the meter's bound against a 16x reference).
constexpr double kGuardMarginDb = 0.05;

// The guard lowers the plug-in's output control just far enough for the
// true peak to hold the -1 dB ceiling; the settings it reports give the same
// output, bit for bit, in another host; without the guard the output is the
// plug-in's at the ceiling as given, which passes it.
TEST_P(TruePeakGuard, HoldsTheCeilingWithSettingsThatReproduceTheOutput) {
  const GuardCase& c = GetParam();
  TempDir dir;
  const std::string in = dir / "in.wav", out = dir / "out.wav", plain = dir / "plain.wav";
  writeAudio(in, kWavF, c.channels, c.rate, drums(c.channels, c.rate, 2.0, 1.6));
  std::vector<std::string> args = {"process", in, "-o", out, "-q", "--json"};
  args.insert(args.end(), c.args.begin(), c.args.end());
  Outcome r = tool(args);
  ASSERT_EQ(r.code, 0) << r.err;
  const double thr = jsonNumber(r.out, "threshold_db"), outDb = jsonNumber(r.out, "output_db");
  EXPECT_EQ(jsonNumber(r.out, "ceiling_db"), -1.0) << r.out;
  EXPECT_NE(r.out.find("\"ceiling_held\": true"), std::string::npos) << r.out;
  ASSERT_LT(outDb, -1.0) << "the guard did not act on this fixture: " << r.out;
  ASSERT_GE(outDb, -3.0) << r.out;

  Audio src = readAudio(in), got = readAudio(out);
  const Loudness l = measure(got);
  EXPECT_LE(l.truePeakDb + kGuardMarginDb, -1.0);
  // The first pass went over and was run again: the figures after are the
  // written file's, not that pass's.
  const std::string after = r.out.substr(r.out.find("\"after\""));
  EXPECT_NEAR(jsonNumber(after, "lufs"), l.lufs, 6e-4) << r.out;
  EXPECT_NEAR(jsonNumber(after, "true_peak_dbtp"), l.truePeakDb, 6e-4) << r.out;
  std::vector<float> want = reference(src, float(thr), float(outDb), true, c.link);
  EXPECT_TRUE(want == got.samples) << "output differs from the plug-in at threshold " << thr << ", output " << outDb;

  // Lowered no further than needed: one tenth higher passes the ceiling
  // (or, with a target, goes over it).
  const Loudness above = measure(withSamples(src, reference(src, float(thr), float(outDb + 0.1), true, c.link)));
  if (std::isnan(c.target)) {
    EXPECT_GT(above.truePeakDb + kGuardMarginDb, -1.0) << "output " << outDb + 0.1 << " dB would have held the ceiling";
  } else {
    EXPECT_LE(l.lufs, c.target);
    EXPECT_NE(r.out.find("\"target_reached\": true"), std::string::npos) << r.out;
    EXPECT_TRUE(above.truePeakDb + kGuardMarginDb > -1.0 || above.lufs > c.target)
        << "output " << outDb + 0.1 << " dB was better";
    // Nor is the next lower threshold at that output louder within both
    // limits (loudness need not rise with it when the limiter works hard),
    // where the bound on limiting allows it.
    const double deepest = jsonNumber(r.out, "deepest_threshold_db");
    if (thr > -30.0 && !(thr <= deepest)) {
      const Loudness lower = measure(withSamples(src, reference(src, float(thr - 0.1), float(outDb), true, c.link)));
      EXPECT_TRUE(lower.truePeakDb + kGuardMarginDb > -1.0 || lower.lufs > c.target || lower.lufs <= l.lufs)
          << "threshold " << thr - 0.1 << " dB was better: " << lower.truePeakDb << " dBTP, " << lower.lufs
          << " LUFS against " << l.lufs;
    }
  }

  // Without the guard: the plug-in at the ceiling as given, past it in true peak.
  std::ostringstream t;
  t << thr;
  std::vector<std::string> off = {"process",     in,     "-o", plain, "-q", "--json", "--no-true-peak-guard",
                                  "--threshold", t.str()};
  if (c.channels == 6) off.insert(off.end(), {"--link", c.link == 0 ? "all" : "quad-center"});
  Outcome p = tool(off);
  ASSERT_EQ(p.code, 0) << p.err;
  EXPECT_EQ(jsonNumber(p.out, "output_db"), -1.0) << p.out;
  EXPECT_NE(p.out.find("\"true_peak_guard\": false"), std::string::npos) << p.out;
  Audio unguarded = readAudio(plain);
  EXPECT_TRUE(unguarded.samples == reference(src, float(thr), -1.0f, true, c.link));
  EXPECT_GT(measure(unguarded).truePeakDb, -1.0);
}

INSTANTIATE_TEST_SUITE_P(
    Fixtures, TruePeakGuard,
    ::testing::Values(GuardCase{"mono_48k_threshold_12", 1, 48000, {"--threshold", "-12"}, 1, NAN},
                      GuardCase{"stereo_48k_threshold_6", 2, 48000, {"--threshold", "-6"}, 1, NAN},
                      GuardCase{"stereo_48k_target", 2, 48000, {"--target-lufs", "-14"}, 1, -14.0},
                      GuardCase{"surround_48k_link_all", 6, 48000, {"--threshold", "-8", "--link", "all"}, 0, NAN}),
    [](const auto& info) { return std::string(info.param.name); });

// applyplugin with the reported settings gives the tool's output, within its
// 16-bit quantisation.
TEST(TruePeakGuardHosts, ApplypluginWithTheReportedSettings) {
  if (!toolAvailable("applyplugin")) GTEST_SKIP() << "applyplugin not installed";
  TempDir dir;
  const std::string in = dir / "in.wav", out = dir / "out.wav", ap = dir / "ap.wav";
  writeAudio(in, kWav16, 2, 44100, drums(2, 44100, 2.0, 1.0));
  Outcome r = tool({"process", in, "-o", out, "-q", "--json", "--threshold", "-20", "--bits", "float"});
  ASSERT_EQ(r.code, 0) << r.err;
  const double outDb = jsonNumber(r.out, "output_db");
  ASSERT_LT(outDb, -1.0) << r.out;
  std::ostringstream o;
  o << outDb;
  const std::string plugDir = fs::path(ZENTIQ_PLUGIN).parent_path().string();
  Outcome a = run({"env", "LADSPA_PATH=" + plugDir, "applyplugin", prerolled(dir, in), ap, "zentiq.so", "zntq_stereo",
                   "-20", o.str(), "1"});
  ASSERT_EQ(a.code, 0) << a.err;
  Audio x = readAudio(out), y = readAudio(ap);
  const int skip = kPrerollSeconds * 44100 + 55 + 6;
  ASSERT_EQ(x.frames() + kPrerollSeconds * 44100, y.frames());
  double worst = 0;
  for (std::int64_t i = 0; i + skip < y.frames(); ++i)
    for (int c = 0; c < 2; ++c)
      worst = std::max(worst, std::fabs(double(x.samples[i * 2 + c]) - y.samples[(i + skip) * 2 + c]) * 32768.0);
  EXPECT_LE(worst, 1.0);
  EXPECT_LE(measure(x).truePeakDb, -1.0);
}

// At the bottom of the range the output control cannot go lower: the file is
// written at -30 dB and the report says the ceiling was not held.
TEST(TruePeakGuardHosts, ReportsACeilingItCannotHold) {
  TempDir dir;
  const std::string in = dir / "in.wav", out = dir / "out.wav";
  writeAudio(in, kWavF, 2, 48000, drums(2, 48000, 2.0, 1.6));
  Outcome r = tool({"process", in, "-o", out, "-q", "--json", "--threshold", "-6", "--ceiling", "-30"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(jsonNumber(r.out, "output_db"), -30.0) << r.out;
  EXPECT_NE(r.out.find("\"ceiling_held\": false"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("could not be held"), std::string::npos) << r.out;
  EXPECT_GT(measure(readAudio(out)).truePeakDb, -30.0);
  Outcome table = tool({"process", in, "-o", dir / "t.wav", "--threshold", "-6", "--ceiling", "-30"});
  EXPECT_NE(table.out.find("not held"), std::string::npos) << table.out;
  EXPECT_NE(table.err.find("warning"), std::string::npos) << table.err;
}

// ---- the start of a file

// Largest gain difference, in dB, between two outputs of the same input over
// its first `frames` frames (where b is audible).
double worstGapDb(const std::vector<float>& a, const std::vector<float>& b, int channels, std::int64_t frames) {
  double worst = 0;
  for (std::size_t i = 0; i < std::size_t(frames) * channels && i < b.size(); ++i)
    if (std::fabs(b[i]) > 1e-3f) worst = std::max(worst, std::fabs(20 * std::log10(std::fabs(double(a[i]) / b[i]))));
  return worst;
}

// A file that starts on a full-scale transient comes out as it would from
// a limiter that has long been running (here: after 20 s of silence), not
// from the plug-in's activation state; the gain-reduction figures describe
// the programme, so a file that never reaches the threshold reports none.
TEST(Preroll, FileStartsAsFromALimiterAtRest) {
  TempDir dir;
  const int rate = 48000;
  std::vector<float> x = drums(2, rate, 1.0, 1.0);
  float first = 0;
  for (std::size_t i = 0; i < std::size_t(rate / 50) * 2; ++i) first = std::max(first, std::fabs(x[i]));
  for (float& v : x) v /= first;  // the opening kick at full scale
  const std::string in = dir / "in.wav", out = dir / "out.wav";
  writeAudio(in, kWavF, 2, rate, x);
  Outcome r = tool({"process", in, "-o", out, "-q", "--json", "--threshold", "-12"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(jsonNumber(r.out, "preroll_silence_frames"), kPrerollSeconds * rate) << r.out;
  const double outDb = jsonNumber(r.out, "output_db");
  Audio src = readAudio(in), got = readAudio(out);
  const std::int64_t ms15 = rate * 15 / 1000;
  const std::vector<float> rested = reference(src, -12, float(outDb), true, 1, 20.0);
  EXPECT_LE(worstGapDb(got.samples, rested, 2, ms15), 0.1);
  // The activation state alone fades this fixture in by more than that.
  EXPECT_GT(worstGapDb(reference(src, -12, float(outDb), true, 1, 0.0), rested, 2, ms15), 0.1);

  const std::string quiet = dir / "quiet.wav";
  std::vector<float> q(rate);
  for (std::size_t i = 0; i < q.size(); ++i) q[i] = float(0.1 * std::sin(0.05 * double(i)));
  writeAudio(quiet, kWavF, 1, rate, q);
  Outcome rq = tool({"process", quiet, "-o", dir / "q.wav", "-q", "--json", "--threshold", "-12"});
  ASSERT_EQ(rq.code, 0) << rq.err;
  EXPECT_LT(jsonNumber(rq.out, "max_gain_reduction_db"), 0.1) << rq.out;
  EXPECT_EQ(jsonNumber(rq.out, "limiting_percent"), 0.0) << rq.out;
}

// A target that needs more limiting than the bound allows fails the file
// with the reason and writes nothing; --best-effort writes the closest
// output, at the bound, and says that the target was missed.
TEST(TargetLufs, OutOfReachWithinTheBoundOnLimiting) {
  TempDir dir;
  const std::string in = dir / "in.wav", out = dir / "out.wav";
  writeAudio(in, kWavF, 2, 48000, material(2, 48000, 2.0, 1.0, 5));
  Outcome r = tool({"process", in, "-o", out, "-q", "--target-lufs", "-3"});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("out of reach within 12.0 dB of limiting"), std::string::npos) << r.err;
  EXPECT_FALSE(fs::exists(out));
  EXPECT_TRUE(leftovers(dir.path).empty());
  r = tool({"process", in, "-o", out, "-q", "--json", "--target-lufs", "-3", "--max-limiting", "6", "--best-effort"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find("\"target_reached\": false"), std::string::npos) << r.out;
  EXPECT_EQ(jsonNumber(r.out, "threshold_db"), -6.0) << r.out;
  EXPECT_EQ(jsonNumber(r.out, "deepest_threshold_db"), -6.0) << r.out;
  EXPECT_GT(measure(readAudio(out)).lufs, -30.0);
  // An album is bound the same way, by its loudest peak: nothing written.
  const std::string second = dir / "second.wav";
  writeAudio(second, kWavF, 2, 48000, material(2, 48000, 1.0, 0.5, 6));
  fs::create_directory(dir.path / "album");
  r = tool({"process", in, second, "-d", dir / "album", "-q", "--album", "--target-lufs", "-3"});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("out of reach"), std::string::npos) << r.err;
  EXPECT_TRUE(fs::is_empty(dir.path / "album"));
}

// ---- encoded outputs

// An encoded output is measured as a reader decodes it: the reported true
// peak is the decoded file's, the ceiling is held on it (the output control
// lowered further where the encoder overshot) or the report says it is not.
TEST(Encoded, MeasuredAfterDecoding) {
  TempDir dir;
  const int rate = 48000;
  std::vector<float> x(std::size_t(rate) * 2 * 2);
  std::uint32_t s = 12345;
  for (std::size_t i = 0; i < x.size(); ++i) {
    s = s * 1664525u + 1013904223u;
    const double t = double(i / 2) / rate;
    x[i] = float((double(s) / 4294967296.0 * 2 - 1) * (0.55 + 0.45 * std::sin(2 * M_PI * 7 * t)));
  }
  const std::string in = dir / "in.wav";
  writeAudio(in, kWav16, 2, rate, x);
  Outcome pcm = tool({"process", in, "-o", dir / "out.flac", "--format", "flac", "-q", "--json", "--threshold", "-6"});
  ASSERT_EQ(pcm.code, 0) << pcm.err;
  EXPECT_NE(pcm.out.find("\"after_measured\": \"as written\""), std::string::npos) << pcm.out;
  for (const char* format : {"ogg", "mp3"}) {
    const std::string out = dir / (std::string("out.") + format);
    Outcome r = tool({"process", in, "-o", out, "--format", format, "-q", "--json", "--threshold", "-6"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.out.find("\"after_measured\": \"decoded\""), std::string::npos) << r.out;
    const double reported = jsonNumber(r.out.substr(r.out.find("\"after\"")), "true_peak_dbtp");
    const double decoded = measure(readAudio(out)).truePeakDb;
    EXPECT_NEAR(reported, decoded, 0.01) << format;
    if (r.out.find("\"ceiling_held\": true") != std::string::npos) {
      EXPECT_LE(decoded, -1.0) << format;
    } else {
      EXPECT_NE(r.out.find("could not be held"), std::string::npos) << r.out;
    }
    // The encoder overshoots on this noise: the output control goes lower
    // than the one that holds the ceiling in lossless output.
    EXPECT_LT(jsonNumber(r.out, "output_db"), jsonNumber(pcm.out, "output_db")) << r.out;
  }
}

// ---- what the file carries besides its samples

// What ffprobe says of a file, or "" without ffprobe.
std::string probe(const std::string& path) {
  if (!toolAvailable("ffprobe")) return "";
  return run({"ffprobe", "-v", "error", "-show_entries", "format_tags:stream_tags:stream=channel_layout", "-of", "json",
              path})
      .out;
}

// Tags go from FLAC to FLAC and to Ogg Vorbis as Vorbis comments.
TEST(Metadata, TagsInFlacAndOgg) {
  TempDir dir;
  const std::string in = dir / "in.flac";
  writeWith(in, kFlac16, 2, 44100, material(2, 44100, 1.0, 0.5), [](SNDFILE* f) {
    sf_set_string(f, SF_STR_TITLE, "Episode 12");
    sf_set_string(f, SF_STR_ARTIST, "The Hosts");
    sf_set_string(f, SF_STR_ALBUM, "Season 3");
    sf_set_string(f, SF_STR_DATE, "2026");
  });
  if (!toolAvailable("ffprobe")) GTEST_SKIP() << "ffprobe not installed";
  for (const char* format : {"flac", "ogg"}) {
    const std::string out = dir / (std::string("out.") + format);
    Outcome r = tool({"process", in, "-o", out, "--format", format, "-q"});
    ASSERT_EQ(r.code, 0) << r.err;
    const std::string p = probe(out);
    for (const char* want : {"Episode 12", "The Hosts", "Season 3", "2026"})
      EXPECT_NE(p.find(want), std::string::npos) << format << ": " << want << " missing in\n" << p;
  }
}

// A BWF file keeps its bext chunk (time reference, originator), its cue
// points and its loop; a 5.1 file in WAV, float or 24-bit, comes out as
// WAVE_FORMAT_EXTENSIBLE with its channel mask; an iXML chunk, which
// libsndfile cannot write, is named in a note.
TEST(Metadata, BextCuesLoopsAndChannelMasksInWav) {
  TempDir dir;
  const std::string in = dir / "bwf.wav", out = dir / "bwf-out.wav";
  writeWith(in, kWav24, 2, 48000, material(2, 48000, 1.0, 0.5), [](SNDFILE* f) {
    SF_BROADCAST_INFO b{};
    std::snprintf(b.description, sizeof b.description, "scene 4 take 2");
    std::snprintf(b.originator, sizeof b.originator, "field recorder");
    b.time_reference_low = 172800000;  // 1 h at 48 kHz
    b.version = 1;
    ASSERT_EQ(sf_command(f, SFC_SET_BROADCAST_INFO, &b, sizeof b), SF_TRUE);
    SF_CUES_VAR(2) cues{};
    cues.cue_count = 2;
    for (int i = 0; i < 2; ++i) {
      cues.cue_points[i].indx = i + 1;
      cues.cue_points[i].position = 12000 * (i + 1);
      std::memcpy(&cues.cue_points[i].fcc_chunk, "data", 4);
      cues.cue_points[i].sample_offset = 12000 * (i + 1);
    }
    ASSERT_EQ(sf_command(f, SFC_SET_CUE, &cues, sizeof cues), SF_TRUE);
    SF_INSTRUMENT inst{};
    inst.basenote = 60;
    inst.velocity_hi = inst.key_hi = 127;
    inst.loop_count = 1;
    inst.loops[0].mode = SF_LOOP_FORWARD;
    inst.loops[0].start = 4800;
    inst.loops[0].end = 43200;
    ASSERT_EQ(sf_command(f, SFC_SET_INSTRUMENT, &inst, sizeof inst), SF_TRUE);
  });
  Outcome r = tool({"process", in, "-o", out, "-q", "--json"});
  ASSERT_EQ(r.code, 0) << r.err;
  SF_INFO info{};
  SNDFILE* f = sf_open(out.c_str(), SFM_READ, &info);
  ASSERT_NE(f, nullptr);
  SF_BROADCAST_INFO b{};
  ASSERT_EQ(sf_command(f, SFC_GET_BROADCAST_INFO, &b, sizeof b), SF_TRUE);
  EXPECT_STREQ(b.originator, "field recorder");
  EXPECT_EQ(b.time_reference_low, 172800000u);
  SF_CUES_VAR(4) cues{};
  ASSERT_EQ(sf_command(f, SFC_GET_CUE, &cues, sizeof cues), SF_TRUE);
  ASSERT_EQ(cues.cue_count, 2u);
  EXPECT_EQ(cues.cue_points[1].position, 24000u);
  SF_INSTRUMENT inst{};
  ASSERT_EQ(sf_command(f, SFC_GET_INSTRUMENT, &inst, sizeof inst), SF_TRUE);
  ASSERT_EQ(inst.loop_count, 1);
  EXPECT_EQ(inst.loops[0].start, 4800u);
  EXPECT_EQ(inst.loops[0].end, 43200u);
  sf_close(f);
  const std::string p = probe(out);
  if (!p.empty()) {
    EXPECT_NE(p.find("field recorder"), std::string::npos) << p;
    EXPECT_NE(p.find("172800000"), std::string::npos) << p;
  }

  for (int format : {kWavF, kWav24}) {
    const std::string s = dir / "surround.wav", so = dir / "surround-out.wav";
    writeAudio(s, format, 6, 48000, material(6, 48000, 0.5, 0.5));
    Outcome rs = tool({"process", s, "-o", so, "-q", "--force"});
    ASSERT_EQ(rs.code, 0) << rs.err;
    SF_INFO si{};
    SNDFILE* g = sf_open(so.c_str(), SFM_READ, &si);
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(si.format, SF_FORMAT_WAVEX | (format & SF_FORMAT_SUBMASK));
    std::vector<int> map(6);
    EXPECT_EQ(sf_command(g, SFC_GET_CHANNEL_MAP_INFO, map.data(), int(map.size() * sizeof(int))), SF_TRUE);
    sf_close(g);
    const std::string ps = probe(so);
    if (!ps.empty()) {
      EXPECT_NE(ps.find("\"channel_layout\": \"5.1\""), std::string::npos) << ps;
    }
  }

  // RIFF with an iXML chunk between fmt and data.
  const std::string ixml = dir / "ixml.wav";
  {
    const std::string xml = "<?xml version=\"1.0\"?><BWFXML><PROJECT>x</PROJECT></BWFXML>";
    std::string fmt(16, '\0'), data(9600, '\0');
    const std::uint16_t f16[] = {1, 1};
    const std::uint32_t f32[] = {48000, 96000};
    const std::uint16_t g16[] = {2, 16};
    std::memcpy(&fmt[0], f16, 4);
    std::memcpy(&fmt[4], f32, 8);
    std::memcpy(&fmt[12], g16, 4);
    auto chunk = [](const char* id, const std::string& body) {
      const std::uint32_t n = std::uint32_t(body.size());
      return std::string(id, 4) + std::string(reinterpret_cast<const char*>(&n), 4) + body;
    };
    const std::string body = "WAVE" + chunk("fmt ", fmt) + chunk("iXML", xml) + chunk("data", data);
    std::ofstream(ixml, std::ios::binary) << chunk("RIFF", body);
  }
  Outcome ri = tool({"process", ixml, "-o", dir / "ixml-out.wav", "-q", "--json"});
  ASSERT_EQ(ri.code, 0) << ri.err;
  EXPECT_NE(ri.out.find("iXML chunk is not carried"), std::string::npos) << ri.out;
}

// ---- measuring any layout

// analyze takes any channel count: with a channel map the BS.1770 weights
// apply (in 7.1 the side pair at 90 degrees weighs 1.41, the rear pair at
// 135 degrees 1, the LFE nothing), without one every channel weighs 1;
// --dual-mono counts a mono channel twice (+3 dB). process refuses what the
// plug-in has no layout for.
TEST(Analyze, AnyChannelCountWithBs1770Weights) {
  TempDir dir;
  const int rate = 48000;
  auto lufsWithToneOn = [&](int channels, int format, int ch, const std::vector<int>& map,
                            std::vector<std::string> extra = {}) {
    std::vector<float> x(std::size_t(rate) * channels, 0.0f);
    for (int i = 0; i < rate; ++i)
      x[std::size_t(i) * channels + ch] = float(0.25 * std::sin(2 * M_PI * 1000.0 * i / rate));
    const std::string f = dir / ("t" + std::to_string(channels) + "-" + std::to_string(ch) + ".wav");
    writeAudio(f, format, channels, rate, x, map);
    std::vector<std::string> args = {"analyze", "--json", f};
    args.insert(args.end(), extra.begin(), extra.end());
    Outcome r = tool(args);
    EXPECT_EQ(r.code, 0) << r.err;
    return std::make_pair(jsonNumber(r.out, "lufs"), r.out);
  };
  const std::vector<int> map71 = {SF_CHANNEL_MAP_LEFT,      SF_CHANNEL_MAP_RIGHT,     SF_CHANNEL_MAP_CENTER,
                                  SF_CHANNEL_MAP_LFE,       SF_CHANNEL_MAP_REAR_LEFT, SF_CHANNEL_MAP_REAR_RIGHT,
                                  SF_CHANNEL_MAP_SIDE_LEFT, SF_CHANNEL_MAP_SIDE_RIGHT};
  const int wavex = SF_FORMAT_WAVEX | SF_FORMAT_FLOAT;
  const double front = lufsWithToneOn(8, wavex, 0, map71).first;
  EXPECT_NEAR(lufsWithToneOn(8, wavex, 6, map71).first - front, 10 * std::log10(1.41), 0.02);
  EXPECT_NEAR(lufsWithToneOn(8, wavex, 4, map71).first, front, 0.02);
  EXPECT_TRUE(std::isnan(lufsWithToneOn(8, wavex, 3, map71).first));  // LFE alone: silence
  const auto plain = lufsWithToneOn(4, kWavF, 3, {});
  EXPECT_NEAR(plain.first, front, 0.02);
  EXPECT_NE(plain.second.find("no channel layout"), std::string::npos) << plain.second;
  const double mono = lufsWithToneOn(1, kWavF, 0, {}).first;
  EXPECT_NEAR(mono, front, 0.02);
  EXPECT_NEAR(lufsWithToneOn(1, kWavF, 0, {}, {"--dual-mono"}).first - mono, 3.01, 0.02);
  Outcome p = tool({"process", dir / "t4-3.wav", "-o", dir / "out.wav", "-q"});
  EXPECT_EQ(p.code, 1);
  EXPECT_NE(p.err.find("unsupported channel count 4"), std::string::npos) << p.err;
}

// ---- dry runs and pipes

// --dry-run writes nothing (no file, no plot) and reports what the run
// would do: the same settings and figures as the run that writes.
TEST(DryRun, ReportsTheSettingsOfTheRealRunAndWritesNothing) {
  TempDir dir;
  const std::string in = dir / "in.wav", out = dir / "out.wav";
  writeAudio(in, kWav24, 2, 48000, material(2, 48000, 2.0, 0.8, 9));
  Outcome dry =
      tool({"process", in, "-o", out, "--plot", dir / "p.png", "-q", "--json", "--dry-run", "--target-lufs", "-16"});
  ASSERT_EQ(dry.code, 0) << dry.err;
  EXPECT_NE(dry.out.find("\"dry_run\": true"), std::string::npos) << dry.out;
  EXPECT_FALSE(fs::exists(out));
  EXPECT_FALSE(fs::exists(dir / "p.png"));
  Outcome real = tool({"process", in, "-o", out, "-q", "--json", "--target-lufs", "-16"});
  ASSERT_EQ(real.code, 0) << real.err;
  for (const char* key : {"threshold_db", "output_db"})
    EXPECT_EQ(jsonNumber(dry.out, key), jsonNumber(real.out, key)) << key;
  const std::string dryAfter = dry.out.substr(dry.out.find("\"after\"")),
                    realAfter = real.out.substr(real.out.find("\"after\""));
  for (const char* key : {"lufs", "true_peak_dbtp", "max_gain_reduction_db"})
    EXPECT_EQ(jsonNumber(dryAfter, key), jsonNumber(realAfter, key)) << key;
  Outcome table = tool({"process", in, "-o", out, "--force", "--dry-run", "-q", "--threshold", "-3"});
  EXPECT_NE(table.out.find("dry run: not written"), std::string::npos) << table.out;
}

// "-" reads standard input and writes standard output (the report then
// goes to standard error): WAV through a pipe is the file written directly,
// byte for byte; FLAC from ffmpeg (no length in its header) to ffmpeg; raw
// float samples for any reader.
TEST(Pipes, StandardInputAndOutput) {
  TempDir dir;
  const std::string in = dir / "in.wav", direct = dir / "direct.wav";
  writeAudio(in, kWav16, 2, 44100, material(2, 44100, 1.0, 0.9));
  ASSERT_EQ(tool({"process", in, "-o", direct, "-q", "--threshold", "-6"}).code, 0);
  const std::string z = std::string("'") + ZENTIQ_CLI + "' process - -o - -q --plugin='" + ZENTIQ_PLUGIN + "' ";
  Outcome wav = run({"sh", "-c", "cat '" + in + "' | " + z + "--threshold -6 > '" + (dir / "piped.wav") + "'"});
  ASSERT_EQ(wav.code, 0) << wav.err;
  EXPECT_EQ(slurp(dir / "piped.wav"), slurp(direct));
  EXPECT_NE(wav.err.find("- -> -"), std::string::npos) << wav.err;  // the table, on stderr

  Outcome raw =
      run({"sh", "-c",
           "cat '" + in + "' | " + z + "--threshold -6 --format raw --bits float > '" + (dir / "piped.raw") + "'"});
  ASSERT_EQ(raw.code, 0) << raw.err;
  const std::string bytes = slurp(dir / "piped.raw");
  std::vector<float> samples(bytes.size() / 4);
  std::memcpy(samples.data(), bytes.data(), samples.size() * 4);
  ASSERT_EQ(tool({"process", in, "-o", dir / "direct-float.wav", "-q", "--threshold", "-6", "--bits", "float"}).code,
            0);
  EXPECT_TRUE(samples == readAudio(dir / "direct-float.wav").samples);

  if (toolAvailable("ffmpeg")) {
    Outcome flac = run({"sh", "-c",
                        "ffmpeg -v error -i '" + in + "' -f flac - | " + z + "--format flac --json 2>'" +
                            (dir / "report.json") + "' | ffmpeg -v error -i - -f f32le - | wc -c"});
    ASSERT_EQ(flac.code, 0) << flac.err;
    EXPECT_EQ(std::stol(flac.out), 44100L * 2 * 4) << flac.out;
    EXPECT_EQ(jsonNumber(slurp(dir / "report.json"), "frames"), 44100.0);
  }
  EXPECT_EQ(tool({"process", "-", "-", "-o", dir / "x.wav"}).code, 2);
  EXPECT_EQ(tool({"process", "-"}).code, 2);
}

// --bitrate and --quality reach the encoder: the bitrates ffprobe reads
// back, the sizes of two Vorbis qualities; lossless outputs refuse them.
TEST(Encoded, BitrateAndQuality) {
  if (!toolAvailable("ffprobe")) GTEST_SKIP() << "ffprobe not installed";
  TempDir dir;
  const std::string in = dir / "in.wav";
  writeAudio(in, kWav16, 2, 48000, material(2, 48000, 3.0, 0.5));
  auto bitrate = [&](const std::string& out) {
    const std::string r =
        run({"ffprobe", "-v", "error", "-show_entries", "format=bit_rate", "-of", "default=nw=1:nk=1", out}).out;
    return r.empty() ? 0.0 : std::stod(r) / 1000.0;
  };
  for (const auto& [format, kbps] : {std::pair<std::string, int>{"mp3", 128}, {"mp3", 256}, {"opus", 64}}) {
    const std::string out = dir / ("out-" + std::to_string(kbps) + "." + format);
    Outcome r = tool({"process", in, "-o", out, "--format", format, "--bitrate", std::to_string(kbps), "-q"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_NEAR(bitrate(out), kbps, format == "mp3" ? 3.0 : kbps * 0.15) << format << " " << kbps;
  }
  for (const char* q : {"2", "8"})
    ASSERT_EQ(
        tool({"process", in, "-o", dir / ("q" + std::string(q) + ".ogg"), "--format", "ogg", "--quality", q, "-q"})
            .code,
        0);
  EXPECT_LT(fs::file_size(dir / "q2.ogg") * 1.5, fs::file_size(dir / "q8.ogg"));
  Outcome flac = tool({"process", in, "-o", dir / "x.flac", "--format", "flac", "--quality", "5", "-q"});
  EXPECT_EQ(flac.code, 1);
  EXPECT_NE(flac.err.find("lossy outputs"), std::string::npos) << flac.err;
  EXPECT_EQ(tool({"process", in, "-o", dir / "x.mp3", "--format", "mp3", "--quality", "5", "--bitrate", "128"}).code,
            2);
}

// ---- a new rate

// --rate resamples the input before the limiter: the output has the new
// rate and the input's duration, and a tone under the threshold comes out
// as the same tone at the new rate, in time with the input from its first
// sample to its last (the resampler's delay taken out), raised by the
// make-up gain. A codec's refusal of the input's rate names --rate.
TEST(Rate, ResamplesInTimeWithTheInput) {
  TempDir dir;
  const std::string in = dir / "in.wav", out = dir / "out.wav";
  const int from = 44100, to = 48000, n = from;
  std::vector<float> x(n);
  for (int i = 0; i < n; ++i) x[i] = float(0.1 * std::sin(2 * M_PI * 997.0 * i / from + 0.3));
  writeAudio(in, kWavF, 1, from, x);
  Outcome r = tool({"process", in, "-o", out, "--rate", "48000", "-q", "--json", "--ceiling", "-2"});
  ASSERT_EQ(r.code, 0) << r.err;
  Audio y = readAudio(out);
  EXPECT_EQ(y.info.samplerate, to);
  ASSERT_EQ(y.frames(), std::int64_t(n) * to / from);
  const double g = std::pow(10.0, -2.0 / 20.0);
  double worst = 0;
  for (std::int64_t i = 200; i + 200 < y.frames(); ++i)
    worst = std::max(worst, std::fabs(y.samples[i] - g * 0.1 * std::sin(2 * M_PI * 997.0 * double(i) / to + 0.3)));
  EXPECT_LT(worst, 1e-3) << "not the input's tone in time at the new rate";
  Outcome opus = tool({"process", in, "-o", dir / "x.opus", "--format", "opus", "-q"});
  EXPECT_EQ(opus.code, 1);
  EXPECT_NE(opus.err.find("--rate resamples"), std::string::npos) << opus.err;
}

}  // namespace
