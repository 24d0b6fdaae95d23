// Loudness delivery: named presets on generated programme, and album mode,
// whose one set of settings keeps the tracks' relative loudness.

#include "support.h"

using namespace clitest;

namespace {

// Chords of sines with a slow swell: a low crest factor, so that at the
// gains these tests need nothing reaches the threshold and the limiter only
// applies its make-up gain.
std::vector<float> tones(int channels, int rate, double seconds, double peak, double base) {
  const std::int64_t n = static_cast<std::int64_t>(seconds * rate);
  std::vector<double> v(static_cast<std::size_t>(n) * channels);
  for (std::int64_t i = 0; i < n; ++i) {
    const double t = double(i) / rate;
    const double swell = 0.7 + 0.3 * std::sin(2 * M_PI * 0.5 * t);
    for (int c = 0; c < channels; ++c)
      v[i * channels + c] = swell * (std::sin(2 * M_PI * base * t + c) + 0.5 * std::sin(2 * M_PI * base * 1.5 * t) +
                                     0.3 * std::sin(2 * M_PI * base * 2.01 * t + 2 * c));
  }
  double m = 0;
  for (double x : v) m = std::max(m, std::fabs(x));
  std::vector<float> out(v.size());
  for (std::size_t i = 0; i < v.size(); ++i) out[i] = static_cast<float>(v[i] * peak / m);
  return out;
}

// Each preset on programme quieter and louder than its target: the output
// meets both numbers, as an independent meter (libebur128 here) reads them,
// and the tool says so.
TEST(Presets, EachMeetsBothOfItsNumbers) {
  struct Row {
    const char* name;
    double lufs, ceiling;
  };
  const Row rows[] = {{"streaming", -14, -1}, {"podcast", -16, -1}, {"ebu-r128", -23, -1}, {"atsc-a85", -24, -2}};
  TempDir dir;
  const std::string quiet = dir / "quiet.wav", loud = dir / "loud.wav";
  writeAudio(quiet, SF_FORMAT_WAV | SF_FORMAT_PCM_24, 2, 48000, material(2, 48000, 3.0, 0.12, 5));
  writeAudio(loud, SF_FORMAT_WAV | SF_FORMAT_FLOAT, 2, 48000, material(2, 48000, 3.0, 3.0, 6));
  ASSERT_LT(measure(readAudio(quiet)).lufs, -25.0);  // below every target: the threshold moves
  ASSERT_GT(measure(readAudio(loud)).lufs, -9.0);    // above every target: the output control moves
  const Outcome list = run({ZENTIQ_CLI, "presets"});
  ASSERT_EQ(list.code, 0);
  for (const Row& r : rows) {
    EXPECT_NE(list.out.find(r.name), std::string::npos) << list.out;
    for (const std::string& in : {quiet, loud}) {
      const std::string out = dir / (std::string(r.name) + "-" + fs::path(in).filename().string());
      const Outcome o = tool({"process", in, "-o", out, "-q", "--json", "--preset", r.name});
      ASSERT_EQ(o.code, 0) << o.err;
      EXPECT_NE(o.out.find("\"meets_preset\": true"), std::string::npos) << o.out;
      EXPECT_NE(o.out.find(in == quiet ? "\"target_control\": \"threshold\"" : "\"target_control\": \"output\""),
                std::string::npos)
          << o.out;
      EXPECT_EQ(jsonNumber(o.out, "ceiling_db"), r.ceiling) << o.out;
      const Loudness l = measure(readAudio(out));
      EXPECT_LE(l.lufs, r.lufs) << r.name << " " << in;
      EXPECT_GT(l.lufs, r.lufs - 0.1 - 0.005) << r.name << " " << in;
      EXPECT_LE(l.truePeakDb, r.ceiling) << r.name << " " << in;
    }
  }
  // Both numbers come from the preset, and an unknown one is a usage error.
  EXPECT_EQ(tool({"process", quiet, "--preset", "podcast", "--ceiling", "-2"}).code, 2);
  EXPECT_EQ(tool({"process", quiet, "--preset", "loud"}).code, 2);
}

// Three tracks 6 dB apart: with --album they are raised by one gain, so
// their differences stay (within 0.1 LU), the album as a whole meets the
// target, and the settings are one; each run on its own would bring every
// track to the target. --album=loudest brings the loudest track there.
TEST(Album, KeepsTheTracksRelativeLoudness) {
  TempDir dir;
  std::vector<std::string> tracks;
  const double peaks[] = {0.2, 0.1, 0.05};
  for (int i = 0; i < 3; ++i) {
    tracks.push_back(dir / ("t" + std::to_string(i) + ".wav"));
    writeAudio(tracks.back(), SF_FORMAT_WAV | SF_FORMAT_FLOAT, 2, 44100,
               tones(2, 44100, 2.0, peaks[i], 110.0 * (i + 2)));
  }
  std::vector<double> before;
  for (const auto& t : tracks) before.push_back(measure(readAudio(t)).lufs);
  for (const char* mode : {"--album", "--album=loudest"}) {
    const std::string out = dir / (std::string(mode).size() > 7 ? "loudest" : "album");
    fs::create_directory(out);
    std::vector<std::string> args = {"process", "-d", out, "-q", "--json", "--target-lufs", "-18", mode};
    args.insert(args.end(), tracks.begin(), tracks.end());
    const Outcome o = tool(args);
    ASSERT_EQ(o.code, 0) << o.err;
    EXPECT_NE(o.out.find("\"album\": {"), std::string::npos) << o.out;
    EXPECT_NE(o.out.find("\"target_reached\": true"), std::string::npos) << o.out;
    std::vector<Audio> after;
    std::vector<double> lufs;
    for (int i = 0; i < 3; ++i) {
      after.push_back(readAudio(out + "/t" + std::to_string(i) + ".wav"));
      lufs.push_back(measure(after.back()).lufs);
    }
    for (int i = 1; i < 3; ++i) EXPECT_NEAR(lufs[0] - lufs[i], before[0] - before[i], 0.1) << mode << " track " << i;
    if (std::string(mode) == "--album") {
      // The album as one programme, as the meter takes several files.
      std::vector<ebur128_state*> st;
      for (const Audio& a : after) {
        st.push_back(ebur128_init(2, 44100, EBUR128_MODE_I));
        ebur128_add_frames_float(st.back(), a.samples.data(), a.frames());
      }
      double whole = 0;
      ebur128_loudness_global_multiple(st.data(), st.size(), &whole);
      for (auto* s : st) ebur128_destroy(&s);
      EXPECT_LE(whole, -18.0);
      EXPECT_GT(whole, -18.0 - 0.1 - 0.005);
    } else {
      EXPECT_LE(lufs[0], -18.0);
      EXPECT_GT(lufs[0], -18.0 - 0.1 - 0.005);
    }
    // One set of settings: every track is the plug-in's output at them.
    const double thr = jsonNumber(o.out, "threshold_db"), outDb = jsonNumber(o.out, "output_db");
    for (int i = 0; i < 3; ++i)
      EXPECT_TRUE(after[i].samples == reference(readAudio(tracks[i]), float(thr), float(outDb), true, 1))
          << mode << " track " << i;
  }
  // Per track, each comes to the target and the differences are gone.
  const Outcome single = tool({"process", tracks[2], "-o", dir / "alone.wav", "-q", "--target-lufs", "-18"});
  ASSERT_EQ(single.code, 0) << single.err;
  EXPECT_NEAR(measure(readAudio(dir / "alone.wav")).lufs, -18.0, 0.15);
  // An album needs a target; a track that cannot be read stops the album
  // before anything is written.
  EXPECT_EQ(tool({"process", tracks[0], tracks[1], "-d", dir.path.string(), "--album"}).code, 2);
  std::ofstream(dir / "bad.wav") << "not audio";
  fs::create_directory(dir.path / "none");
  const Outcome bad =
      tool({"process", tracks[0], dir / "bad.wav", "-d", dir / "none", "-q", "--album", "--target-lufs", "-18"});
  EXPECT_EQ(bad.code, 1);
  EXPECT_NE(bad.err.find("album not processed"), std::string::npos) << bad.err;
  EXPECT_TRUE(fs::is_empty(dir.path / "none"));
}

}  // namespace
