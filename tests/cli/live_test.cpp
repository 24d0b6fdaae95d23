// `zentiq live`'s building blocks: the files it writes only where its mark
// is (or nothing is), the quoting of names in PipeWire's syntax, and what it
// reads from a pw-dump of the graph. The commands themselves run against a
// private PipeWire in tests/hosts/run_live.sh.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "live.h"

namespace {

namespace fs = std::filesystem;

// A file that cannot be opened reads as an empty string, the same as an empty file, so tests that
// need to tell the two apart also check that the path exists.
std::string readAll(const fs::path& p) {
  std::ifstream in(p);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The temporary stream is destroyed at the end of the statement, which flushes and closes the file
// before the code under test opens it. An empty text still creates the file.
void writeAll(const fs::path& p, const std::string& text) { std::ofstream(p) << text; }

class LiveFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/zentiq-live-test.XXXXXX";
    // mkdtemp replaces the X's in place, so the template has to be a writable array, and dir_ can
    // take the name only after the call.
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

TEST_F(LiveFiles, WritesAndRemovesOnlyFilesWithItsMark) {
  const fs::path file = dir_ / "zentiq-limiter.conf";
  const std::string mine = std::string(zq::kLiveMark) + "\nfirst\n";
  // A missing file is reported by returning false, whereas a file without the mark throws, as the
  // next test shows.
  EXPECT_FALSE(zq::removeMarkedFile(file)) << "nothing there: nothing removed";
  zq::writeMarkedFile(file, mine);
  EXPECT_EQ(readAll(file), mine);
  zq::writeMarkedFile(file, std::string(zq::kLiveMark) + "\nsecond\n");  // its own file is replaced
  EXPECT_EQ(readAll(file), std::string(zq::kLiveMark) + "\nsecond\n");
  EXPECT_TRUE(zq::removeMarkedFile(file));
  EXPECT_FALSE(fs::exists(file));
}

TEST_F(LiveFiles, LeavesEveryOtherFileAlone) {
  const std::string users = "context.modules = [ ]\n";
  // The mark further down, or a link to a marked file, is not the mark.
  const fs::path marked = dir_ / "marked.conf";
  writeAll(marked, std::string(zq::kLiveMark) + "\n");
  struct Case {
    const char* what;
    fs::path path;
    std::string text;  // written at path unless empty
    bool link;         // path is a symbolic link to `marked`
  };
  const Case cases[] = {
      {"a file of the user's", dir_ / "a.conf", users, false},
      {"the mark on a later line", dir_ / "b.conf", "# mine\n" + std::string(zq::kLiveMark) + "\n", false},
      {"an empty file", dir_ / "c.conf", "", false},
      {"a link to a marked file", dir_ / "d.conf", "", true},
  };
  for (const Case& c : cases) {
    // The link flag alone picks the branch, so c.conf, whose text is empty, is still created with
    // zero bytes.
    if (c.link)
      fs::create_symlink(marked, c.path);
    else
      writeAll(c.path, c.text);
    EXPECT_THROW(zq::writeMarkedFile(c.path, std::string(zq::kLiveMark) + "\nnew\n"), zq::LiveError) << c.what;
    EXPECT_THROW(zq::removeMarkedFile(c.path), zq::LiveError) << c.what;
    // symlink_status looks at the link itself and not at what it points to, so for d.conf this
    // checks that the link is still there.
    EXPECT_TRUE(fs::exists(fs::symlink_status(c.path))) << c.what;
    // Reading the link would give the text of marked.conf, not the case's empty text; the target
    // is compared once after the loop.
    if (!c.link) {
      EXPECT_EQ(readAll(c.path), c.text) << c.what;
    }
  }
  EXPECT_EQ(readAll(marked), std::string(zq::kLiveMark) + "\n") << "the link's target is untouched";
  // The folder is empty, so a plain filesystem remove would succeed on it; the refusal has to come
  // from a check of what the path is.
  fs::create_directory(dir_ / "folder.conf");
  EXPECT_THROW(zq::writeMarkedFile(dir_ / "folder.conf", "x"), zq::LiveError);
  EXPECT_THROW(zq::removeMarkedFile(dir_ / "folder.conf"), zq::LiveError);
}

TEST(LiveChain, NamesAreQuotedSoThatNoneChangesTheConfiguration) {
  struct Row {
    const char* in;
    const char* out;
  };
  for (const Row r :
       {Row{"alsa_output.pci-0000_00_1f.3.analog-stereo", "\"alsa_output.pci-0000_00_1f.3.analog-stereo\""},
        Row{"a\"b", "\"a\\\"b\""}, Row{"a\\", "\"a\\\\\""},
        Row{"x\" } ]\n{ name = evil", "\"x\\\" } ]\\u000a{ name = evil\""}, Row{"", "\"\""}})
    EXPECT_EQ(zq::spaString(r.in), r.out) << r.in;
  zq::ChainPlan plan;
  plan.edition = zq::Edition::lv2;
  plan.plugin = "urn:zentiq:stereo";
  // Unescaped, the quote after "out" would end the string and turn the rest into a media.class
  // property of its own.
  plan.target = "out\" media.class = Audio/Source";
  plan.controls = zq::chainControls(zq::Edition::lv2, 2, -6, -1, true);
  const std::string args = zq::chainArguments(plan);
  EXPECT_NE(args.find("target.object = \"out\\\" media.class = Audio/Source\""), std::string::npos) << args;
  // Control names are quoted but values are bare numbers: -6 and -1 print without decimals, and
  // true becomes 1.
  EXPECT_NE(args.find("control = { \"threshold\" = -6 \"output\" = -1 \"isp\" = 1 }"), std::string::npos) << args;
}

TEST(LiveGraph, ReadsTheDefaultOutputTheSinkAndItsControlsFromPwDump) {
  // The raw string keeps the JSON's own escapes for the parser to undo. Several entries are
  // decoys: module 9 is a filter chain for another node, and metadata 29 has the right key under
  // the wrong metadata name.
  const std::string dump = R"([
    { "id": 2, "type": "PipeWire:Interface:Module",
      "info": { "name": "libpipewire-module-protocol-native",
                "filename": "/usr/lib/x86_64-linux-gnu/pipewire-0.3/libpipewire-module-protocol-native.so" } },
    { "id": 9, "type": "PipeWire:Interface:Module",
      "info": { "name": "libpipewire-module-filter-chain", "filename": "/x/libpipewire-module-filter-chain.so",
                "args": "{ capture.props = { node.name = \"other\" } }" } },
    { "id": 12, "type": "PipeWire:Interface:Module",
      "info": { "name": "libpipewire-module-filter-chain", "filename": "/x/libpipewire-module-filter-chain.so",
                "args": "{ capture.props = {\n        node.name = \"zentiq_limiter\"\n } }" } },
    { "id": 29, "type": "PipeWire:Interface:Metadata", "props": { "metadata.name": "settings" },
      "metadata": [ { "subject": 0, "key": "default.audio.sink", "type": "Spa:String:JSON", "value": { "name": "wrong" } } ] },
    { "id": 30, "type": "PipeWire:Interface:Metadata", "props": { "metadata.name": "default" },
      "metadata": [
        { "subject": 0, "key": "default.configured.audio.sink", "type": "Spa:String:JSON", "value": "{ \"name\": \"zentiq_limiter\" }" },
        { "subject": 0, "key": "default.audio.sink", "type": "Spa:String:JSON", "value": { "name": "alsa_output.usb" } },
        { "subject": 0, "key": "default.audio.source", "type": "Spa:String:JSON", "value": { "name": "mic" } } ] },
    { "id": 41, "type": "PipeWire:Interface:Node",
      "info": { "props": { "node.name": "zentiq_limiter", "client.id": 40, "media.class": "Audio/Sink" },
                "params": { "Props": [ { "volume": 1.0, "params": [ "monitor.channel-volumes", false, "resample.quality", 4 ] },
                                       { "params": [ "limiter:threshold", -6.0, "limiter:output", -1.0, "limiter:isp", true ] } ] } } },
    { "id": 42, "type": "PipeWire:Interface:Node",
      "info": { "props": { "node.name": "zentiq_limiter.output", "target.object": "alsa_output.usb" } } }
  ])";
  const zq::GraphState g = zq::parseGraph(dump);
  EXPECT_EQ(g.defaultSink, "alsa_output.usb");
  // This value is a string that itself holds JSON, while default.audio.sink is a plain object;
  // both forms must yield the name.
  EXPECT_EQ(g.configuredSink, "zentiq_limiter");
  EXPECT_TRUE(g.sinkExists);
  // The node's own id is 41; 40 is the client.id among its properties.
  EXPECT_EQ(g.sinkId, 41);
  EXPECT_EQ(g.sinkClient, 40);
  EXPECT_EQ(g.streamTarget, "alsa_output.usb");
  EXPECT_EQ(g.daemonModule, 12);
  // The directory comes from the protocol-native module's filename, not from the /x/ of the filter
  // chains.
  EXPECT_EQ(g.moduleDir, "/usr/lib/x86_64-linux-gnu/pipewire-0.3");
  // Only the three "limiter:" parameters count, with the prefix dropped; volume and the
  // resampler's entries are passed over. The assertion stops the test before the indexing below
  // could run past the end.
  ASSERT_EQ(g.controls.size(), 3u);
  EXPECT_EQ(g.controls[0].port, "threshold");
  EXPECT_EQ(g.controls[0].value, -6.0);
  EXPECT_EQ(g.controls[2].port, "isp");
  EXPECT_EQ(g.controls[2].value, 1.0);

  // A valid dump with no sink is not an error. The missing module reads as -1, since 0 is an id
  // that occurs, as here.
  const zq::GraphState empty = zq::parseGraph(R"([ { "id": 0, "type": "PipeWire:Interface:Core", "info": {} } ])");
  EXPECT_EQ(empty.defaultSink, "");
  EXPECT_FALSE(empty.sinkExists);
  EXPECT_EQ(empty.daemonModule, -1);
  // Text that is not JSON throws, so it cannot be taken for an empty graph.
  EXPECT_THROW(zq::parseGraph("can't connect: Host is down"), zq::LiveError);
}

}  // namespace
