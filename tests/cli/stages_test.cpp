// The tool's staged runs (--stages): instances of the plug-in in series. The
// output against the instances run in series by the shared test host and by
// ecasound at the stage controls the report gives, with the delay and the
// pre-roll it reports; one stage as the run without the option; the choice
// of --stages auto; album mode and dry runs with stages.

#include <nlohmann/json.hpp>

#include "support.h"

using namespace clitest;
using json = nlohmann::json;

namespace {

constexpr int kWavF = SF_FORMAT_WAV | SF_FORMAT_FLOAT;

struct Stage {
  float threshold, output;
  bool isp;
};

// The first file of a report, checked for success.
json fileRecord(const Outcome& r) {
  const json doc = json::parse(r.out);
  EXPECT_TRUE(doc["files"][0]["ok"].get<bool>()) << r.out;
  return doc["files"][0];
}

std::vector<Stage> stagesOf(const json& record) {
  std::vector<Stage> s;
  for (const json& k : record["stages"])
    s.push_back({k["threshold_db"].get<float>(), k["output_db"].get<float>(), k["inter_sample_peaks"].get<int>() == 1});
  return s;
}

// The instances in series through the shared host (ports by kind): `preroll`
// frames of silence, the input and `delay` frames of silence run through the
// first instance, its whole output through the next, and so on, each in
// blocks of odd sizes; the output of the pre-roll and the first `delay`
// frames dropped.
std::vector<float> inSeries(const Audio& in, const std::vector<Stage>& stages, int link, std::int64_t preroll,
                            std::int64_t delay) {
  const int ch = in.info.channels;
  zentiq::test::Library lib(ZENTIQ_PLUGIN);
  EXPECT_TRUE(lib.ok()) << lib.error();
  const std::int64_t n = in.frames();
  zentiq::test::Planar stream(ch, std::vector<float>(static_cast<std::size_t>(preroll + n + delay), 0.0f));
  for (std::int64_t i = 0; i < n; ++i)
    for (int c = 0; c < ch; ++c) stream[c][preroll + i] = in.samples[i * ch + c];
  for (const Stage& k : stages) {
    const float sw = k.isp ? 1.0f : 0.0f;
    zentiq::test::Host host(lib.descriptor(ch == 1 ? 0 : ch == 2 ? 1 : 2), in.info.samplerate);
    if (ch == 6)
      host.setControls({k.threshold, k.output, k.threshold, k.output, k.threshold, k.output, float(link), sw});
    else
      host.setControls({k.threshold, k.output, sw});
    stream = host.process(stream, {997, 61, 4096, 1}, zentiq::test::Buffers::scratch);
    EXPECT_EQ(host.damage(), "");
  }
  for (auto& channel : stream) channel.erase(channel.begin(), channel.begin() + preroll + delay);
  return zentiq::test::interleave(stream);
}

struct StageCase {
  const char* name;
  int channels, rate;
  double peak;  // largest input sample
  std::vector<std::string> args;
  std::size_t stages;  // instances expected in the report
  bool isp;
  int link;
};

void PrintTo(const StageCase& c, std::ostream* os) { *os << c.name; }

class StagedRun : public ::testing::TestWithParam<StageCase> {};

// The report gives one entry per instance, in order, the delay of the chain
// and the pre-roll; those settings run in series in another host give the
// file written, bit for bit; the ceiling holds.
TEST_P(StagedRun, ReportedStagesInSeriesGiveTheOutput) {
  const StageCase& c = GetParam();
  TempDir dir;
  const std::string in = dir / "in.wav", out = dir / "out.wav";
  writeAudio(in, kWavF, c.channels, c.rate, material(c.channels, c.rate, 1.5, c.peak));
  std::vector<std::string> args = {"process", in, "-o", out, "-q", "--json"};
  args.insert(args.end(), c.args.begin(), c.args.end());
  const Outcome r = tool(args);
  ASSERT_EQ(r.code, 0) << r.err;
  const json file = fileRecord(r), plugin = file["plugin"];
  const std::vector<Stage> stages = stagesOf(plugin);
  ASSERT_EQ(stages.size(), c.stages) << plugin.dump();
  // The last stage's output control and detection are the ones the report
  // names; the delay is the sum of the stages', each with its detection.
  EXPECT_EQ(stages.back().output, plugin["output_db"].get<float>()) << plugin.dump();
  EXPECT_EQ(stages.back().isp, c.isp) << plugin.dump();
  const std::int64_t delay = plugin["delay_frames"].get<std::int64_t>();
  std::int64_t sum = 0;
  for (const Stage& k : stages) sum += pluginDelay(c.rate, k.isp);
  EXPECT_EQ(delay, sum);
  const std::int64_t preroll = plugin["preroll_silence_frames"].get<std::int64_t>();
  EXPECT_EQ(preroll, std::int64_t(kPrerollSeconds) * c.rate);

  const Audio src = readAudio(in), got = readAudio(out);
  ASSERT_EQ(got.frames(), src.frames());
  EXPECT_TRUE(got.samples == inSeries(src, stages, c.link, preroll, delay))
      << "not the instances in series at " << plugin.dump();
  if (c.isp) {
    EXPECT_TRUE(file["ceiling_held"].get<bool>()) << file.dump();
    EXPECT_LE(measure(got).truePeakDb, file["ceiling_db"].get<double>());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Fixtures, StagedRun,
    ::testing::Values(
        StageCase{"mono_44k_two_stages", 1, 44100, 1.4, {"--threshold", "-14", "--stages", "2"}, 2, true, 1},
        StageCase{
            "stereo_48k_three_stages_target", 2, 48000, 0.5, {"--target-lufs", "-8", "--stages", "3"}, 3, true, 1},
        StageCase{"surround_48k_four_stages_link_all",
                  6,
                  48000,
                  1.4,
                  {"--threshold", "-10", "--stages", "4", "--link", "all"},
                  4,
                  true,
                  0},
        StageCase{"stereo_96k_three_stages_no_isp",
                  2,
                  96000,
                  1.4,
                  {"--threshold", "-9", "--stages", "3", "--no-isp"},
                  3,
                  false,
                  1},
        // The threshold above the ceiling: an attenuation, one stage whatever
        // the count asked for.
        StageCase{"stereo_44k_attenuation", 2, 44100, 1.4, {"--ceiling", "-6", "--stages", "2"}, 1, true, 1},
        StageCase{"stereo_48k_auto_target", 2, 48000, 0.5, {"--target-lufs", "-8", "--stages", "auto"}, 3, true, 1}),
    [](const auto& info) { return std::string(info.param.name); });

// The report of a run without its wall time, which differs from run to run.
json timeless(const Outcome& r) {
  json doc = json::parse(r.out);
  doc["summary"].erase("wall_seconds");
  doc["summary"].erase("realtime_factor");
  return doc;
}

// --stages 1, and --stages auto where the drive stays at 6 dB or less, are
// the run without the option: the same samples and, but for auto's note, the
// same report, whose stages entry is the one instance's controls. auto past
// 6 dB is --stages 3.
TEST(Stages, OneStageAndAutoAsTheRunsTheyStandFor) {
  TempDir dir;
  const std::string in = dir / "in.wav";
  writeAudio(in, kWavF, 2, 48000, material(2, 48000, 1.5, 1.4));
  struct Row {
    std::vector<std::string> args, same;  // same: the run these stand for
    std::size_t stages;
    const char* note;  // from auto
  };
  const Row rows[] = {
      {{"--stages", "1"}, {}, 1, nullptr},
      {{"--stages", "1", "--target-lufs", "-16"}, {"--target-lufs", "-16"}, 1, nullptr},
      {{"--stages", "auto", "--threshold", "-3"}, {"--threshold", "-3"}, 1, "one instance"},
      {{"--stages", "auto", "--threshold", "-12"}, {"--threshold", "-12", "--stages", "3"}, 3, "3 instances"},
      // The edge: 6 dB of drive is one stage's, a tenth more three stages'.
      {{"--stages", "auto", "--threshold", "-7"}, {"--threshold", "-7"}, 1, "one instance"},
      {{"--stages", "auto", "--threshold", "-7.1"}, {"--threshold", "-7.1", "--stages", "3"}, 3, "3 instances"},
      {{"--stages", "auto", "--target-lufs", "-18"}, {"--target-lufs", "-18"}, 1, "one instance"},
  };
  int i = 0;
  for (const Row& row : rows) {
    const std::string a = dir / ("a" + std::to_string(i) + ".wav"), b = dir / ("b" + std::to_string(i) + ".wav");
    ++i;
    std::vector<std::string> withOption = {"process", in, "-o", a, "-q", "--json"}, without = withOption;
    without[3] = b;
    withOption.insert(withOption.end(), row.args.begin(), row.args.end());
    without.insert(without.end(), row.same.begin(), row.same.end());
    const Outcome x = tool(withOption), y = tool(without);
    ASSERT_EQ(x.code, 0) << x.err;
    ASSERT_EQ(y.code, 0) << y.err;
    EXPECT_TRUE(readAudio(a).samples == readAudio(b).samples) << row.args[1];
    json rx = timeless(x), ry = timeless(y);
    const json plugin = rx["files"][0]["plugin"];
    ASSERT_EQ(plugin["stages"].size(), row.stages) << plugin.dump();
    if (row.stages == 1) {
      EXPECT_EQ(plugin["stages"][0]["threshold_db"], plugin["threshold_db"]);
      EXPECT_EQ(plugin["stages"][0]["output_db"], plugin["output_db"]);
    }
    json& notes = rx["files"][0]["notes"];
    if (row.note) {
      const std::string want = std::string("--stages auto: ") + row.note;
      auto it = std::find_if(notes.begin(), notes.end(),
                             [&](const json& n) { return n.get<std::string>().rfind(want, 0) == 0; });
      ASSERT_NE(it, notes.end()) << want << " in " << notes.dump();
      notes.erase(it);
    }
    for (json* doc : {&rx, &ry}) {
      (*doc)["files"][0].erase("output");
      (*doc)["files"][0].erase("passes");  // auto's search of one stage first
    }
    EXPECT_EQ(rx, ry) << row.args[1];
  }
}

// The gain reduction of a chain is measured against the chain's gain at rest
// (the product of the stages'): signal below every stage's threshold reads
// none; the same signal driven into the stages reads some.
TEST(Stages, GainReductionOfTheChain) {
  TempDir dir;
  const int rate = 48000;
  std::vector<float> quiet(2 * rate);
  for (std::size_t i = 0; i < quiet.size(); ++i) quiet[i] = float(0.1 * std::sin(0.05 * double(i / 2)));
  const std::string in = dir / "q.wav";
  writeAudio(in, kWavF, 2, rate, quiet);
  const Outcome r = tool({"process", in, "-o", dir / "o.wav", "-q", "--json", "--threshold", "-12", "--stages", "3"});
  ASSERT_EQ(r.code, 0) << r.err;
  const json file = fileRecord(r);
  EXPECT_EQ(file["max_gain_reduction_db"].get<double>(), 0.0) << file.dump();
  EXPECT_EQ(file["limiting_percent"].get<double>(), 0.0) << file.dump();
  const Outcome loud =
      tool({"process", in, "-o", dir / "l.wav", "-q", "--json", "--threshold", "-30", "--stages", "3"});
  ASSERT_EQ(loud.code, 0) << loud.err;
  EXPECT_GT(fileRecord(loud)["max_gain_reduction_db"].get<double>(), 3.0) << loud.out;
}

// An album with stages: one chain of settings for every track, in the album
// record and in each track's; each track is those instances in series. A
// dry run of a file reports the stages that the real run writes with.
TEST(Stages, AlbumAndDryRun) {
  TempDir dir;
  const std::string a = dir / "a.wav", b = dir / "b.wav";
  writeAudio(a, kWavF, 2, 44100, material(2, 44100, 1.5, 1.4, 1));
  writeAudio(b, kWavF, 2, 44100, material(2, 44100, 1.0, 0.7, 2));
  const Outcome r =
      tool({"process", a, b, "-d", dir / "out", "-q", "--json", "--album", "--target-lufs", "-8", "--stages", "3"});
  ASSERT_EQ(r.code, 0) << r.err;
  const json doc = json::parse(r.out);
  const json& albumStages = doc["album"]["stages"];
  ASSERT_EQ(albumStages.size(), 3u) << doc["album"].dump();
  for (int t = 0; t < 2; ++t) {
    const json& plugin = doc["files"][t]["plugin"];
    EXPECT_EQ(plugin["stages"], albumStages);
    const std::string name = t ? "b" : "a";
    const Audio src = readAudio(dir / (name + ".wav")), got = readAudio(dir / ("out/" + name + ".wav"));
    EXPECT_TRUE(got.samples ==
                inSeries(src, stagesOf(plugin), 1, plugin["preroll_silence_frames"], plugin["delay_frames"]))
        << name;
  }

  // The dry run, as JSON and as the table with a line per stage.
  const std::string out = dir / "dry.wav";
  const std::vector<std::string> args = {"process", a, "-o", out, "-q", "--target-lufs", "-8", "--stages", "2"};
  std::vector<std::string> dryArgs = args, jsonArgs = args;
  dryArgs.push_back("--dry-run");
  jsonArgs.push_back("--json");
  const Outcome table = tool(dryArgs);
  dryArgs.push_back("--json");
  const Outcome dry = tool(dryArgs);
  ASSERT_EQ(dry.code, 0) << dry.err;
  EXPECT_FALSE(fs::exists(out));
  const Outcome real = tool(jsonArgs);
  ASSERT_EQ(real.code, 0) << real.err;
  const json plugin = fileRecord(real)["plugin"];
  EXPECT_EQ(fileRecord(dry)["plugin"], plugin);
  const std::vector<Stage> stages = stagesOf(plugin);
  ASSERT_EQ(stages.size(), 2u);
  ASSERT_EQ(table.code, 0) << table.err;
  for (std::size_t k = 0; k < stages.size(); ++k) {
    char line[128];
    std::snprintf(line, sizeof line, "stage %zu: threshold %.1f dB, output %.1f dB, inter-sample peaks %s\n", k + 1,
                  stages[k].threshold, stages[k].output, stages[k].isp ? "on" : "off");
    EXPECT_NE(table.out.find(line), std::string::npos) << line << table.out;
  }
  EXPECT_NE(table.out.find("2 instances in series"), std::string::npos) << table.out;
}

// ecasound, another LADSPA host, with one zentiq element per reported stage
// on raw float samples (bit-transparent): fed the reported pre-roll of
// silence, the input and the reported delay of silence, and its output cut
// by the pre-roll and the delay, it gives the tool's output bit for bit.
TEST(StagesEcasound, ReportedStagesAsAChainOfElements) {
  if (!toolAvailable("ecasound")) GTEST_SKIP() << "ecasound not installed";
  struct Row {
    int channels, rate;
    std::vector<std::string> args;
  };
  const Row rows[] = {{2, 44100, {"--target-lufs", "-10", "--stages", "3"}},
                      {6, 48000, {"--threshold", "-12", "--stages", "2", "--link", "center-to-quad"}}};
  for (const Row& row : rows) {
    TempDir dir;
    const std::string in = dir / "in.wav", out = dir / "out.wav";
    writeAudio(in, kWavF, row.channels, row.rate, material(row.channels, row.rate, 1.0, 1.4));
    std::vector<std::string> args = {"process", in, "-o", out, "-q", "--json"};
    args.insert(args.end(), row.args.begin(), row.args.end());
    const Outcome r = tool(args);
    ASSERT_EQ(r.code, 0) << r.err;
    const json plugin = fileRecord(r)["plugin"];
    const std::int64_t preroll = plugin["preroll_silence_frames"], delay = plugin["delay_frames"];
    const int ch = row.channels;
    const Audio src = readAudio(in), got = readAudio(out);
    std::vector<float> raw(std::size_t(preroll) * ch, 0.0f);
    raw.insert(raw.end(), src.samples.begin(), src.samples.end());
    raw.resize(raw.size() + std::size_t(delay) * ch, 0.0f);
    const std::string rawIn = dir / "in.raw", rawOut = dir / "out.raw";
    std::ofstream(rawIn, std::ios::binary)
        .write(reinterpret_cast<const char*>(raw.data()), std::streamsize(raw.size() * sizeof(float)));
    const std::string format = "-f:f32_le," + std::to_string(ch) + "," + std::to_string(row.rate);
    std::vector<std::string> eca = {"env",      "LADSPA_PATH=" + fs::path(ZENTIQ_PLUGIN).parent_path().string(),
                                    "ecasound", "-q",
                                    format,     "-i",
                                    rawIn,      "-o",
                                    rawOut};
    for (const Stage& k : stagesOf(plugin)) {
      std::ostringstream el;
      el << (ch == 6 ? "-el:zntq_5dot1," : "-el:zntq_stereo,");
      for (int g = 0; g < (ch == 6 ? 3 : 1); ++g) el << k.threshold << "," << k.output << ",";
      if (ch == 6) el << plugin["link_mode"].get<int>() << ",";
      el << (k.isp ? 1 : 0);
      eca.push_back(el.str());
    }
    const Outcome e = run(eca);
    ASSERT_EQ(e.code, 0) << e.err;
    const std::string bytes = slurp(rawOut);
    ASSERT_EQ(bytes.size(), raw.size() * sizeof(float));
    std::vector<float> chained(raw.size());
    std::memcpy(chained.data(), bytes.data(), bytes.size());
    chained.erase(chained.begin(), chained.begin() + std::ptrdiff_t((preroll + delay) * ch));
    EXPECT_TRUE(chained == got.samples) << plugin.dump();
  }
}

}  // namespace
