// The built library as the LADSPA SDK's listing tools show it: analyseplugin
// and listplugins find it through LADSPA_PATH and must print exactly these
// plug-ins, ports, hints, bounds and defaults.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// The status is the raw wait status that pclose gives, not an exit code: 0 means a normal exit
// with code 0, and -1 means that the pipe could not be opened or closed.
struct Output {
  int status;
  std::string text;
};

// Runs the command through the shell, so redirections and variable assignments in it work. Only
// standard output reaches the text; a caller that wants error messages too must add 2>&1 itself.
Output capture(const std::string& command) {
  Output out{-1, {}};
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return out;
  char buffer[4096];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.text.append(buffer, n);
  // Reading to end of file comes first: pclose waits for the child, which could block for ever on
  // a full pipe that nobody drains.
  out.status = pclose(pipe);
  return out;
}

bool haveTool(const char* name) { return capture(std::string("command -v ") + name + " >/dev/null 2>&1").status == 0; }

// Splits at newlines and drops them. A final newline adds no element, but a blank line does:
// "a\n\n" gives "a" and "".
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// A directory that holds only a link to the built library, so that the
// listing sees nothing else.
class SdkListingTools : public testing::Test {
 protected:
  // A skip or a failed assertion returns from here at once and the test body does not run, but
  // TearDown still does; an empty dir_ tells it that there is nothing to remove.
  void SetUp() override {
    if (sizeof(void*) == 4) {
      GTEST_SKIP() << "the SDK's tools are 64-bit and cannot load the 32-bit library";
    }
    if (!haveTool("analyseplugin") || !haveTool("listplugins")) {
      GTEST_SKIP() << "ladspa-sdk tools missing";
    }
    std::string pattern = (fs::temp_directory_path() / "zentiq-hosts-XXXXXX").string();
    // mkdtemp replaces the six X in place, so the string must be writable and holds the real
    // directory name afterwards.
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    // Set before the link is made, so that TearDown removes the directory even if create_symlink
    // throws.
    dir_ = pattern;
    // The target must be absolute, because a relative one would be resolved from the temporary
    // directory and not from the working directory.
    fs::create_symlink(fs::absolute(ZENTIQ_PLUGIN_PATH), dir_ / "zentiq.so");
  }
  void TearDown() override {
    // remove_all deletes the link itself and does not follow it, so the built library stays.
    if (!dir_.empty()) fs::remove_all(dir_);
  }
  // The assignment replaces LADSPA_PATH for this one command only. Error output is merged into the
  // text, so a stray diagnostic breaks the exact comparisons and shows in the failure message.
  Output run(const std::string& tool) { return capture("LADSPA_PATH='" + dir_.string() + "' " + tool + " 2>&1"); }
  fs::path dir_;
};

// What analyseplugin prints for each plug-in, one line each; the copyright
// line is checked separately because only its start is fixed.
const char* const kMonoListing[] = {
    "Plugin Name: \"Zentiq Mono\"",
    "Plugin Label: \"zntq_mono\"",
    "Plugin Unique ID: 5501",
    "Maker: \"Vantreel\"",
    "COPYRIGHT",
    "Must Run Real-Time: No",
    "Has activate() Function: Yes",
    "Has deactivate() Function: No",
    "Has run_adding() Function: No",
    "Environment: Normal or Hard Real-Time",
    "Ports:\t\"Threshold (dB)\" input, control, -30 to 0, default 0",
    "\t\"Output (dB)\" input, control, -30 to 0, default 0",
    "\t\"Inter-Sample Peaks\" input, control, toggled, default 0",
    "\t\"Input\" input, audio",
    "\t\"Output\" output, audio",
};

// The order is the port order: controls first, then each channel's input directly followed by its
// output. Only the first port shares a line with "Ports:"; the others start with a tab.
const char* const kStereoListing[] = {
    "Plugin Name: \"Zentiq Stereo\"",
    "Plugin Label: \"zntq_stereo\"",
    "Plugin Unique ID: 5502",
    "Maker: \"Vantreel\"",
    "COPYRIGHT",
    "Must Run Real-Time: No",
    "Has activate() Function: Yes",
    "Has deactivate() Function: No",
    "Has run_adding() Function: No",
    "Environment: Normal or Hard Real-Time",
    "Ports:\t\"Threshold (dB)\" input, control, -30 to 0, default 0",
    "\t\"Output (dB)\" input, control, -30 to 0, default 0",
    "\t\"Inter-Sample Peaks\" input, control, toggled, default 0",
    "\t\"Input (Left)\" input, audio",
    "\t\"Output (Left)\" output, audio",
    "\t\"Input (Right)\" input, audio",
    "\t\"Output (Right)\" output, audio",
};

const char* const kSurroundListing[] = {
    "Plugin Name: \"Zentiq 5.1\"",
    "Plugin Label: \"zntq_5dot1\"",
    "Plugin Unique ID: 5503",
    "Maker: \"Vantreel\"",
    "COPYRIGHT",
    "Must Run Real-Time: No",
    "Has activate() Function: Yes",
    "Has deactivate() Function: No",
    "Has run_adding() Function: No",
    "Environment: Normal or Hard Real-Time",
    "Ports:\t\"Threshold Quad (dB)\" input, control, -30 to 0, default 0",
    "\t\"Output Quad (dB)\" input, control, -30 to 0, default 0",
    "\t\"Threshold Center (dB)\" input, control, -30 to 0, default 0",
    "\t\"Output Center (dB)\" input, control, -30 to 0, default 0",
    "\t\"Threshold LFE (dB)\" input, control, -30 to 0, default 0",
    "\t\"Output LFE (dB)\" input, control, -30 to 0, default 0",
    "\t\"Link Mode\" input, control, 0 to 3, default 1, integer",
    "\t\"Inter-Sample Peaks\" input, control, toggled, default 0",
    "\t\"Input (Front Left)\" input, audio",
    "\t\"Output (Front Left)\" output, audio",
    "\t\"Input (Front Right)\" input, audio",
    "\t\"Output (Front Right)\" output, audio",
    "\t\"Input (Center)\" input, audio",
    "\t\"Output (Center)\" output, audio",
    "\t\"Input (LFE)\" input, audio",
    "\t\"Output (LFE)\" output, audio",
    "\t\"Input (Back Left)\" input, audio",
    "\t\"Output (Back Left)\" output, audio",
    "\t\"Input (Back Right)\" input, audio",
    "\t\"Output (Back Right)\" output, audio",
};

// N is deduced from the array, so rows can be added to a listing without keeping a count.
template <size_t N>
void appendListing(std::vector<std::string>& out, const char* const (&rows)[N]) {
  // The blank line that precedes each plug-in's listing.
  out.push_back("");
  out.insert(out.end(), rows, rows + N);
}

TEST_F(SdkListingTools, AnalysepluginShowsEveryPortExactly) {
  const Output out = run("analyseplugin zentiq");
  ASSERT_EQ(out.status, 0) << out.text;
  std::vector<std::string> expected;
  appendListing(expected, kMonoListing);
  appendListing(expected, kStereoListing);
  appendListing(expected, kSurroundListing);
  // One more blank line closes the output after the last plug-in.
  expected.push_back("");

  std::vector<std::string> got = lines(out.text);
  int copyrights = 0;
  for (auto& line : got) {
    // rfind with position 0 can match only at the start of the line, which makes it a prefix test.
    if (line.rfind("Copyright: ", 0) == 0) {
      EXPECT_EQ(line.rfind("Copyright: \"v1.26", 0), 0u) << line;
      // Replaced by the placeholder used in the tables, so that the whole output can be compared
      // in one step.
      line = "COPYRIGHT";
      ++copyrights;
    }
  }
  EXPECT_EQ(copyrights, 3);
  EXPECT_EQ(got, expected) << out.text;
}

TEST_F(SdkListingTools, AnalysepluginFindsEachLabel) {
  for (const char* label : {"zntq_mono", "zntq_stereo", "zntq_5dot1"}) {
    const Output out = run(std::string("analyseplugin zentiq ") + label);
    ASSERT_EQ(out.status, 0) << out.text;
    EXPECT_NE(out.text.find(std::string("Plugin Label: \"") + label + "\""), std::string::npos) << out.text;
    // The first and last occurrence coincide only if there is no second one, so a listing of
    // further plug-ins fails here.
    EXPECT_EQ(out.text.find("Plugin Name:"), out.text.rfind("Plugin Name:")) << "one plug-in only";
  }
}

TEST_F(SdkListingTools, ListpluginsListsTheThreePlugins) {
  const Output out = run("listplugins");
  ASSERT_EQ(out.status, 0) << out.text;
  // The heading is the library's path as found through LADSPA_PATH, hence built from dir_. The
  // vectors are compared whole, so order matters and an extra library or plug-in fails the test.
  const std::vector<std::string> expected = {
      (dir_ / "zentiq.so").string() + ":",
      "\tZentiq Mono (5501/zntq_mono)",
      "\tZentiq Stereo (5502/zntq_stereo)",
      "\tZentiq 5.1 (5503/zntq_5dot1)",
  };
  EXPECT_EQ(lines(out.text), expected) << out.text;
}

}  // namespace
