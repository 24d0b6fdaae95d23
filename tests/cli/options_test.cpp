// The command lines as the tool reads them: options anywhere among the inputs,
// the last of a repeated option winning, flags that never take the next
// argument as their value, values attached or apart, the command's aliases,
// and help that fits the terminal.

#include <nlohmann/json.hpp>

#include <map>

#include "support.h"

using namespace clitest;

namespace {

constexpr int kWav16 = SF_FORMAT_WAV | SF_FORMAT_PCM_16;

struct Line {
  const char* name;
  std::vector<std::string> args;  // after the command; A and B are inputs, O an output, D a folder
  int code;
  // "key=value" pairs every record of the JSON report holds (dumped), or a
  // part of stderr for a refusal.
  std::vector<std::string> expect;
};

void PrintTo(const Line& l, std::ostream* os) { *os << l.name; }

class CommandLines : public ::testing::TestWithParam<Line> {};

TEST_P(CommandLines, ReadAsTheyWereMeant) {
  const Line& l = GetParam();
  TempDir dir;
  const std::string a = dir / "a.wav", b = dir / "b.wav";
  writeAudio(a, kWav16, 1, 44100, material(1, 44100, 0.4, 0.9, 1));
  writeAudio(b, kWav16, 1, 44100, material(1, 44100, 0.4, 0.5, 2));
  const std::map<std::string, std::string> names = {
      {"A", a}, {"B", b}, {"O", dir / "o.wav"}, {"-oO", "-o" + (dir / "o.wav")}, {"D", dir / "d"}};
  // The plug-in named first, so that it never becomes the value of an
  // option left without one.
  std::vector<std::string> args = {ZENTIQ_CLI, l.args[0]};
  if (l.args[0] == "process") args.push_back("--plugin=" ZENTIQ_PLUGIN);
  for (std::size_t i = 1; i < l.args.size(); ++i) {
    const auto it = names.find(l.args[i]);
    args.push_back(it == names.end() ? l.args[i] : it->second);
  }
  if (l.code == 0) args.insert(args.end(), {"-q", "--json"});
  const Outcome r = run(args);
  ASSERT_EQ(r.code, l.code) << r.err;
  if (l.code != 0) {
    for (const std::string& part : l.expect) EXPECT_NE(r.err.find(part), std::string::npos) << r.err;
    return;
  }
  const nlohmann::json report = nlohmann::json::parse(r.out);
  // One record for each input: no flag took an input as its value.
  const auto inputs =
      std::count_if(l.args.begin(), l.args.end(), [](const std::string& s) { return s == "A" || s == "B"; });
  ASSERT_EQ(report["files"].size(), std::size_t(inputs)) << r.out;
  for (const auto& file : report["files"])
    for (const std::string& kv : l.expect) {
      const auto eq = kv.find('=');
      const std::string key = kv.substr(0, eq);
      EXPECT_EQ(file.contains(key) ? file[key].dump() : "(none)", kv.substr(eq + 1)) << key << " in " << file.dump();
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CommandLines,
    ::testing::Values(
        // --album takes its value only after '=': the inputs after it stay inputs.
        Line{"album_flag_before_inputs",
             {"process", "--album", "A", "B", "--target-lufs", "-20", "-d", "D"},
             0,
             {"ok=true", "true_peak_guard=true"}},
        Line{"options_after_inputs", {"process", "A", "-o", "O", "--threshold", "-3"}, 0, {"threshold_db=-3.0"}},
        Line{"last_value_wins",
             {"process", "A", "--threshold", "-3", "-o", "O", "--threshold=-6"},
             0,
             {"threshold_db=-6.0"}},
        Line{"last_switch_wins_off", {"process", "A", "-o", "O", "--isp", "--no-isp"}, 0, {"isp=false"}},
        Line{"last_switch_wins_on", {"process", "A", "-o", "O", "--no-isp", "--isp"}, 0, {"isp=true"}},
        Line{"attached_short_value",
             {"process", "-j1", "A", "-oO", "--no-true-peak-guard"},
             0,
             {"true_peak_guard=false", "ceiling_held=null"}},
        Line{"analyse_alias", {"analyse", "A", "B"}, 0, {"ok=true", "channels=1"}},
        Line{"missing_value", {"process", "A", "-o"}, 2, {"--output"}},
        Line{"album_value_unknown", {"process", "A", "--album=all", "--target-lufs", "-14"}, 2, {"--album takes"}},
        Line{"jobs_not_whole", {"process", "A", "-j", "1.5"}, 2, {"--jobs needs a whole number"}},
        Line{"unknown_short_option", {"process", "A", "-x"}, 2, {"unknown option '-x'", "zentiq process --help"}},
        Line{"option_of_another_command", {"analyze", "A", "--force"}, 2, {"unknown option '--force'"}},
        Line{"command_after_a_stray_word", {"stray", "process", "A"}, 2, {"unknown command 'stray'"}}),
    [](const auto& info) { return std::string(info.param.name); });

// Every help page fits 78 columns, and "help COMMAND" is "COMMAND --help".
TEST(Help, PagesFitTheTerminalAndAgree) {
  for (const char* cmd : {"", "process", "analyze", "demo", "presets", "help"}) {
    const Outcome h = *cmd ? run({ZENTIQ_CLI, cmd, "--help"}) : run({ZENTIQ_CLI, "--help"});
    ASSERT_EQ(h.code, 0) << cmd << ": " << h.err;
    EXPECT_EQ(h.out.rfind(std::string("Usage: zentiq ") + cmd, 0), 0u) << h.out;
    std::istringstream lines(h.out);
    for (std::string line; std::getline(lines, line);) EXPECT_LE(line.size(), 78u) << cmd << ": " << line;
    EXPECT_EQ(run({ZENTIQ_CLI, "help", cmd}).out, h.out) << cmd;
  }
}

}  // namespace
