// The tool against hostile paths and files: outputs that are devices, FIFOs,
// links or taken names, names at the length limit, files without a length
// or with damage, batches of refused files, signals and folders that vanish
// mid-run. Nothing may be replaced that should not be, nothing left behind,
// and every failure must say its own cause.

#include "support.h"

#include <sys/file.h>

using namespace clitest;

namespace {

// Inputs of this format make "extension_picks_the_container" expect 16-bit samples inside its
// FLAC: the name picks the container, the input the sample format.
constexpr int kWav16 = SF_FORMAT_WAV | SF_FORMAT_PCM_16;

// ---- paths

struct PathCase {
  // Also becomes the test's suffix through the lambda at the end of the table, so it must be
  // unique and hold just letters, digits and underscores.
  const char* name;
  // Makes what the case needs in dir; returns the arguments after the input.
  std::function<std::vector<std::string>(const TempDir&)> setup;
  // In this table 2 goes with an empty name and with a --format that contradicts the extension, 1
  // with the other refusals and 0 with a written output.
  int code;
  // An empty string is found in whatever stderr holds, so it switches this test off for the cases
  // that succeed.
  const char* message;  // part of stderr
  // May be null when the exit code and message say enough; the test asks before it calls.
  std::function<void(const TempDir&)> check;
};

// googletest finds this by argument-dependent lookup, so it has to stay in PathCase's namespace;
// without it a failure would print the struct's raw bytes.
void PrintTo(const PathCase& c, std::ostream* os) { *os << c.name; }

class HostilePaths : public ::testing::TestWithParam<PathCase> {};

// Builds the input first, then the case's obstacle, then runs the tool, so the obstacle is in
// place when the tool starts. The input's bytes are compared at the end because a refusal that
// damaged the source would still show the right exit code.
TEST_P(HostilePaths, RefusedOrWrittenWithNothingLostOrLeft) {
  const PathCase& c = GetParam();
  TempDir dir;
  const std::string in = dir / "in.wav";
  writeAudio(in, kWav16, 2, 44100, material(2, 44100, 0.5, 0.9));
  const std::string before = slurp(in);
  std::vector<std::string> args = {"process", in, "-q"};
  const std::vector<std::string> extra = c.setup(dir);
  args.insert(args.end(), extra.begin(), extra.end());
  const Outcome r = tool(args);
  EXPECT_EQ(r.code, c.code) << r.err;
  EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
  EXPECT_TRUE(leftovers(dir.path).empty());
  EXPECT_EQ(slurp(in), before);
  if (c.check) c.check(dir);
}

// With the usual NAME_MAX of 255 just 4 bytes are free, so a temporary name made by adding a
// longer suffix to this one would fail with "File name too long".
const std::string kLongName = std::string(247, 'n') + ".wav";  // 251 bytes, under NAME_MAX

INSTANTIATE_TEST_SUITE_P(
    Cases, HostilePaths,
    ::testing::Values(
        PathCase{"force_onto_fifo",
                 [](const TempDir& d) {
                   mkfifo((d / "out.wav").c_str(), 0644);
                   return std::vector<std::string>{"-o", d / "out.wav", "--force"};
                 },
                 1, "not a regular file", [](const TempDir& d) { EXPECT_TRUE(fs::is_fifo(d / "out.wav")); }},
        PathCase{"force_onto_symlink",
                 [](const TempDir& d) {
                   std::ofstream(d / "target.wav") << "keep";
                   fs::create_symlink(d / "target.wav", d / "out.wav");
                   return std::vector<std::string>{"-o", d / "out.wav", "--force"};
                 },
                 1, "not a regular file",
                 [](const TempDir& d) {
                   EXPECT_TRUE(fs::is_symlink(d / "out.wav"));
                   EXPECT_EQ(slurp(d / "target.wav"), "keep");
                 }},
        PathCase{"force_onto_device",
                 [](const TempDir&) {
                   return std::vector<std::string>{"-o", "/dev/null", "--force"};
                 },
                 1, "not a regular file", [](const TempDir&) { EXPECT_TRUE(fs::is_character_file("/dev/null")); }},
        PathCase{"longest_name",
                 [](const TempDir& d) {
                   return std::vector<std::string>{"-o", d / kLongName};
                 },
                 0, "", [](const TempDir& d) { EXPECT_EQ(readAudio(d / kLongName).frames(), 22050); }},
        PathCase{"extension_picks_the_container",
                 [](const TempDir& d) {
                   return std::vector<std::string>{"-o", d / "out.flac"};
                 },
                 0, "",
                 [](const TempDir& d) {
                   EXPECT_EQ(readAudio(d / "out.flac").info.format, SF_FORMAT_FLAC | SF_FORMAT_PCM_16);
                 }},
        PathCase{"format_against_the_extension",
                 [](const TempDir& d) {
                   return std::vector<std::string>{"-o", d / "out.flac", "--format", "wav"};
                 },
                 2, "does not fit the name", [](const TempDir& d) { EXPECT_FALSE(fs::exists(d / "out.flac")); }},
        PathCase{"empty_output",
                 [](const TempDir&) {
                   return std::vector<std::string>{"-o", ""};
                 },
                 2, "-o needs", nullptr},
        PathCase{"empty_dir",
                 [](const TempDir&) {
                   return std::vector<std::string>{"-d", ""};
                 },
                 2, "-d needs", nullptr},
        PathCase{"dir_made_with_its_parents",
                 [](const TempDir& d) {
                   return std::vector<std::string>{"-d", d / "new/deeper/"};
                 },
                 0, "", [](const TempDir& d) { EXPECT_EQ(readAudio(d / "new/deeper/in.wav").frames(), 22050); }},
        PathCase{"dir_under_a_file",
                 [](const TempDir& d) {
                   std::ofstream(d / "plain") << "keep";
                   return std::vector<std::string>{"-d", d / "plain/sub"};
                 },
                 1, "plain: a file of that name is in the way",
                 [](const TempDir& d) { EXPECT_EQ(slurp(d / "plain"), "keep"); }},
        PathCase{"dir_is_a_file",
                 [](const TempDir& d) {
                   std::ofstream(d / "plain") << "keep";
                   return std::vector<std::string>{"-d", d / "plain"};
                 },
                 2, "not a folder", [](const TempDir& d) { EXPECT_EQ(slurp(d / "plain"), "keep"); }},
        PathCase{"plot_onto_its_own_audio",
                 [](const TempDir& d) {
                   return std::vector<std::string>{"-o", d / "res.png", "--plot", d / "res.png", "--force"};
                 },
                 1, "is also the output", [](const TempDir& d) { EXPECT_FALSE(fs::exists(d / "res.png")); }},
        PathCase{"existing_plot_checked_before_the_work",
                 [](const TempDir& d) {
                   std::ofstream(d / "p.png") << "keep";
                   return std::vector<std::string>{"-o", d / "out.wav", "--plot", d / "p.png"};
                 },
                 1, "--force",
                 [](const TempDir& d) {
                   EXPECT_FALSE(fs::exists(d / "out.wav"));
                   EXPECT_EQ(slurp(d / "p.png"), "keep");
                 }},
        PathCase{"plot_onto_a_fifo_forced",
                 [](const TempDir& d) {
                   mkfifo((d / "p.png").c_str(), 0644);
                   return std::vector<std::string>{"-o", d / "out.wav", "--plot", d / "p.png", "--force"};
                 },
                 1, "not a regular file", [](const TempDir& d) { EXPECT_FALSE(fs::exists(d / "out.wav")); }}),
    [](const auto& info) { return std::string(info.param.name); });

// Two inputs of one stem in different folders with one plot name: the
// second is refused before any work, the first is written whole.
TEST(HostilePathsBatch, CollidingPlotsRefuseTheLaterTaskBeforeAnyWork) {
  // Both inputs lead to the same names, out/a.wav and out/p-a.png, the plot's being p.png with the
  // stem added. --force covers files from before the run, not the result of an earlier task in the
  // same batch. The exit code is 1 although the first task succeeds.
  TempDir dir;
  for (const char* sub : {"d1", "d2", "out"}) fs::create_directory(dir.path / sub);
  writeAudio(dir / "d1/a.wav", kWav16, 1, 44100, material(1, 44100, 0.3, 0.9, 1));
  writeAudio(dir / "d2/a.wav", kWav16, 1, 44100, material(1, 44100, 0.3, 0.9, 2));
  const Outcome r = tool({"process", dir / "d1/a.wav", dir / "d2/a.wav", "-d", dir / "out", "--plot", dir / "out/p.png",
                          "--force", "-q", "--json"});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("is also the output of"), std::string::npos) << r.err;
  EXPECT_TRUE(fs::exists(dir.path / "out/a.wav"));
  EXPECT_TRUE(fs::exists(dir.path / "out/p-a.png"));
  // Exactly the first task's audio and plot: a third entry would be a result of the refused task
  // or a forgotten temporary file.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path / "out"), fs::directory_iterator()), 2);
}

// ---- files written by hand

std::string le32(std::uint32_t v) {
  std::string b(4, '\0');
  for (int i = 0; i < 4; ++i) b[i] = static_cast<char>(v >> (8 * i));
  return b;
}

std::string riffChunk(const std::string& id, std::string data) {
  const std::uint32_t size = static_cast<std::uint32_t>(data.size());
  if (data.size() % 2) data += '\0';
  return id + le32(size) + data;
}

// A mono 16-bit WAV of 4410 frames of silence with the given chunks before
// its data, its header giving `rate`.
void writeWavWith(const std::string& path, const std::vector<std::string>& chunks, std::uint32_t rate = 44100) {
  std::string body = "WAVE" + riffChunk("fmt ", std::string("\x01\x00\x01\x00", 4) + le32(rate) + le32(rate * 2) +
                                                    std::string("\x02\x00\x10\x00", 4));
  for (const std::string& c : chunks) body += c;
  body += riffChunk("data", std::string(8820, '\0'));
  std::ofstream(path, std::ios::binary) << "RIFF" << le32(static_cast<std::uint32_t>(body.size())) << body;
}

// ---- files: process and analyze agree on each

// The frames of a FLAC written to a pipe: STREAMINFO's total is 0.
void clearFlacLength(const std::string& path) {
  // Opening for both reading and writing keeps the rest of the file; an output stream alone would
  // truncate it.
  std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
  char b[26];
  f.read(b, 26);
  // In a helper, ASSERT leaves just the helper: the test is marked as failed but its caller
  // carries on.
  ASSERT_EQ(std::string(b, 4), "fLaC");
  // The total is 36 bits wide: the low half of byte 21 and bytes 22 to 25. The high half of byte
  // 21 belongs to the sample width and must stay. For 30870 frames, 0x7896, bytes 24 and 25 hold
  // 0x78 and 0x96 before they are cleared.
  b[21] = static_cast<char>(b[21] & 0xF0);
  b[22] = b[23] = b[24] = b[25] = 0;
  // A file stream has one position for reading and writing, and a seek is required between the
  // two. This one also returns to the start, so the 26 bytes land where they came from.
  f.seekp(0);
  f.write(b, 26);
}

// An Ogg file of 4 s written whole, then cut: in half, 777 bytes short, or
// exactly before its last page (the one that ends the stream).
enum class CutAt { half, short777, lastPage };
std::string cutOgg(const std::string& path, int codec, CutAt at) {
  writeAudio(path, SF_FORMAT_OGG | codec, 2, 48000, material(2, 48000, 4.0, 0.9));
  const std::string b = slurp(path);
  std::size_t keep = b.size() / 2;
  if (at == CutAt::short777) keep = b.size() - 777;
  if (at == CutAt::lastPage) keep = b.rfind("OggS");
  EXPECT_GT(keep, 0u);
  fs::resize_file(path, keep);
  return path;
}

struct FileCase {
  const char* name;
  // The path must be the very string passed to the tool, since causeOf searches stderr for it byte
  // by byte.
  std::function<std::string(const TempDir&)> make;  // returns the input's path
  int code;                                         // of both commands
  // Left empty where the wording is the decoder's own; the two commands must still agree on it.
  const char* message;                              // part of the cause, for failures
};

void PrintTo(const FileCase& c, std::ostream* os) { *os << c.name; }

class HostileFiles : public ::testing::TestWithParam<FileCase> {};

// The cause after "zentiq: PATH: " on stderr.
std::string causeOf(const std::string& err, const std::string& path) {
  // For "zentiq: /t/c.wav: truncated" and a newline this returns "truncated". An empty result
  // means no line names this path. Without a closing newline the count becomes huge and substr
  // cuts it at the end of the text.
  const std::string lead = "zentiq: " + path + ": ";
  const auto at = err.find(lead);
  if (at == std::string::npos) return "";
  const auto end = err.find('\n', at);
  return err.substr(at + lead.size(), end - at - lead.size());
}

TEST_P(HostileFiles, ProcessAndAnalyzeGiveTheSameCause) {
  const FileCase& c = GetParam();
  TempDir dir;
  const std::string in = c.make(dir);
  const Outcome p = tool({"process", in, "-o", dir / "out.wav", "-q", "--json"});
  const Outcome a = tool({"analyze", in, "-q", "--json"});
  EXPECT_EQ(p.code, c.code) << p.err;
  EXPECT_EQ(a.code, c.code) << a.err;
  EXPECT_TRUE(leftovers(dir.path).empty());
  if (c.code != 0) {
    EXPECT_NE(causeOf(p.err, in).find(c.message), std::string::npos) << p.err;
    EXPECT_EQ(causeOf(p.err, in), causeOf(a.err, in));
    EXPECT_FALSE(fs::exists(dir.path / "out.wav"));
    // What follows reads numbers from the JSON and opens the output, which only a successful run
    // provides.
    return;
  }
  // What was read is what is reported, and the output has it all.
  const double frames = jsonNumber(a.out, "frames");
  EXPECT_EQ(jsonNumber(p.out, "frames"), frames) << p.out;
  EXPECT_EQ(double(readAudio(dir / "out.wav").frames()), frames);
  // The fixed rate means that a case expected to succeed must be made at 44100 Hz. One frame lasts
  // about 2.3e-5 s, so the tolerance catches a length that is off by a single frame.
  EXPECT_NEAR(jsonNumber(p.out, "duration_s"), frames / 44100.0, 1e-6);
  // A real parser notices what the number lookups above pass over, such as an unescaped quote or
  // control byte in a reported path. It is optional, so the test still runs on machines without
  // Python.
  if (toolAvailable("python3")) {
    std::ofstream(dir / "p.json") << p.out;
    std::ofstream(dir / "a.json") << a.out;
    for (const char* j : {"p.json", "a.json"}) {
      const Outcome parsed = run({"python3", "-c", "import json,sys; json.load(open(sys.argv[1]))", dir / j});
      EXPECT_EQ(parsed.code, 0) << j << ": " << parsed.err;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HostileFiles,
    ::testing::Values(
        FileCase{"flac_without_length",
                 [](const TempDir& d) {
                   writeAudio(d / "s.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 2, 44100, material(2, 44100, 0.7, 0.9));
                   clearFlacLength(d / "s.flac");
                   return d / "s.flac";
                 },
                 0, ""},
        FileCase{"name_not_utf8",
                 [](const TempDir& d) {
                   const std::string p = d / "caf\xe9 \x01\"q\".wav";
                   writeAudio(p, kWav16, 2, 44100, material(2, 44100, 0.5, 0.9));
                   return p;
                 },
                 0, ""},
        FileCase{"flac_header_only",
                 [](const TempDir& d) {
                   writeAudio(d / "h.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 2, 44100, material(2, 44100, 1.0, 0.9));
                   fs::resize_file(d / "h.flac", 42);  // "fLaC" and STREAMINFO
                   return d / "h.flac";
                 },
                 1, ""},
        FileCase{"flac_bit_flipped",
                 [](const TempDir& d) {
                   writeAudio(d / "f.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 2, 44100, material(2, 44100, 1.0, 0.9));
                   std::string b = slurp(d / "f.flac");
                   for (std::size_t i = 3000; i < b.size(); i += 97) b[i] = static_cast<char>(b[i] ^ 0x5a);
                   std::ofstream(d / "f.flac", std::ios::binary) << b;
                   return d / "f.flac";
                 },
                 1, ""},
        FileCase{"rate_too_low",
                 [](const TempDir& d) {
                   writeAudio(d / "t.wav", kWav16, 1, 1000, material(1, 1000, 0.2, 0.5));
                   return d / "t.wav";
                 },
                 1, "sample rate 1000 Hz is outside"},
        FileCase{"vorbis_cut_in_half",
                 [](const TempDir& d) { return cutOgg(d / "c.ogg", SF_FORMAT_VORBIS, CutAt::half); }, 1, "truncated"},
        FileCase{"opus_777_bytes_short",
                 [](const TempDir& d) { return cutOgg(d / "c.opus", SF_FORMAT_OPUS, CutAt::short777); }, 1,
                 "truncated"},
        FileCase{"vorbis_without_its_last_page",
                 [](const TempDir& d) { return cutOgg(d / "c.ogg", SF_FORMAT_VORBIS, CutAt::lastPage); }, 1,
                 "truncated"},
        FileCase{"opus_without_its_last_page",
                 [](const TempDir& d) { return cutOgg(d / "c.opus", SF_FORMAT_OPUS, CutAt::lastPage); }, 1,
                 "truncated"},
        FileCase{"rate_0_in_the_header",
                 [](const TempDir& d) {
                   writeWavWith(d / "r.wav", {}, 0);
                   return d / "r.wav";
                 },
                 1, "the header gives a sample rate of 0 Hz"},
        FileCase{"inf_sample",
                 [](const TempDir& d) {
                   std::vector<float> v = material(2, 44100, 0.5, 0.5);
                   v[2 * 1000 + 1] = INFINITY;
                   writeWith(d / "i.wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT, 2, 44100, v, [](SNDFILE*) {});
                   return d / "i.wav";
                 },
                 1, "holds a sample that is not a number (inf) at frame 1000"},
        FileCase{"empty_file",
                 [](const TempDir& d) {
                   std::ofstream(d / "e.wav");
                   return d / "e.wav";
                 },
                 1, "the file is empty (0 bytes)"},
        FileCase{"cut_in_half",
                 [](const TempDir& d) {
                   writeAudio(d / "c.wav", kWav16, 2, 44100, material(2, 44100, 0.5, 0.5));
                   fs::resize_file(d / "c.wav", fs::file_size(d / "c.wav") / 2);
                   return d / "c.wav";
                 },
                 1, "truncated"}),
    [](const auto& info) { return std::string(info.param.name); });

// A FIFO: process refuses it at once (it reads its input several times)
// instead of waiting for a writer; analyze reads what a writer sends.
TEST(HostileFilesStreams, FifoInput) {
  // The order matters. Process runs while no writer exists, so waiting for one would hang the
  // test. The writer is then started first, because its shell blocks on opening the FIFO until
  // analyze opens the other end.
  TempDir dir;
  writeAudio(dir / "in.wav", kWav16, 2, 44100, material(2, 44100, 0.5, 0.9));
  ASSERT_EQ(mkfifo((dir / "in.fifo").c_str(), 0644), 0);
  const Outcome p = tool({"process", dir / "in.fifo", "-o", dir / "out.wav", "-q"});
  EXPECT_EQ(p.code, 1);
  EXPECT_NE(p.err.find("pipe"), std::string::npos) << p.err;
  Running writer = start({"sh", "-c", "cat '" + (dir / "in.wav") + "' > '" + (dir / "in.fifo") + "'"});
  const Outcome a = tool({"analyze", dir / "in.fifo", "-q", "--json"});
  EXPECT_EQ(writer.wait().code, 0);
  EXPECT_EQ(a.code, 0) << a.err;
  EXPECT_EQ(jsonNumber(a.out, "frames"), 22050.0) << a.out;
}

// Empty standard input is said as such, for both commands.
TEST(HostileFilesStreams, EmptyStandardInput) {
  TempDir dir;
  for (const std::string& cmd :
       {"process - -o '" + (dir / "out.wav") + "' --plugin='" ZENTIQ_PLUGIN "'", std::string("analyze -")}) {
    const Outcome r = run({"sh", "-c", "exec '" ZENTIQ_CLI "' " + cmd + " -q < /dev/null"});
    EXPECT_EQ(r.code, 1) << cmd;
    EXPECT_NE(r.err.find("zentiq: -: standard input is empty"), std::string::npos) << cmd << ": " << r.err;
  }
  EXPECT_TRUE(fs::is_empty(dir.path));
}

// Each refused input is closed: with 64 descriptors, 80 refused files do
// not starve the good one after them.
TEST(HostileFilesStreams, RefusedFilesAreClosed) {
  TempDir dir;
  std::string list;
  for (int i = 0; i < 80; ++i) {
    const std::string p = dir / ("bad" + std::to_string(i) + ".wav");
    writeAudio(p, kWav16, 1, 1000, std::vector<float>(80, 0.1f));
    // The single quotes carry each path through the shell as one word; a path with a single quote
    // in it would break the command.
    list += " '" + p + "'";
  }
  // Last in the list, so it is reached after 80 refusals, more than the 64 descriptors allow if
  // each one kept its file open.
  writeAudio(dir / "good.wav", kWav16, 1, 44100, material(1, 44100, 0.2, 0.5));
  fs::create_directory(dir.path / "out");
  for (const std::string& cmd :
       {"process -d '" + (dir / "out") + "' --plugin='" ZENTIQ_PLUGIN "'", std::string("analyze")}) {
    // The limit is set in a child shell and leaves the test program's own alone. exec hands it on
    // to the tool and makes the tool's exit code the one seen here.
    const Outcome r = run(
        {"sh", "-c",
         "ulimit -n 64 && exec '" ZENTIQ_CLI "' " + cmd + " -q -j 1 --json" + list + " '" + (dir / "good.wav") + "'"});
    EXPECT_EQ(r.code, 1) << cmd;
    EXPECT_EQ(r.err.find("Too many open files"), std::string::npos) << cmd << ": " << r.err;
    // Matches the exact order and spacing of the JSON fields. Only process reports an output, so
    // that field is expected just for the command starting with 'p'.
    EXPECT_NE(r.out.find("\"input\": \"" + (dir / "good.wav") + "\", " +
                         (cmd[0] == 'p' ? "\"output\": \"" + (dir / "out/good.wav") + "\", " : std::string()) +
                         "\"ok\": true"),
              std::string::npos)
        << cmd << ": " << r.out;
  }
  EXPECT_TRUE(fs::exists(dir.path / "out/good.wav"));
}

// ---- metadata beyond what libsndfile reads or writes

constexpr std::uint32_t kTimeReference = 123456789;

// A bext chunk: its 602 bytes of fixed fields, then the coding history.
std::string bextChunk(std::size_t history) {
  std::string b = std::string("desc").append(252, '\0') + std::string(64 + 18, '\0') + le32(kTimeReference) + le32(0) +
                  std::string("\x01\x00", 2) + std::string(64 + 10 + 180, '\0');
  return riffChunk("bext", b + std::string(history, 'h'));
}

std::string infoChunk(const std::vector<std::pair<std::string, std::string>>& texts) {
  std::string d = "INFO";
  for (const auto& [id, text] : texts) d += riffChunk(id, text + '\0');
  return riffChunk("LIST", d);
}

std::string cueChunk(std::uint32_t count) {
  std::string d = le32(count);
  for (std::uint32_t i = 0; i < count; ++i) d += le32(i) + le32(i) + "data" + le32(0) + le32(0) + le32(i);
  return riffChunk("cue ", d);
}

// What libsndfile does not read (a chunk or text over its sizes) or would
// write unreadably (a bext coding history that its own line takes past the
// size it reads) is named in a note; the rest is carried.
TEST(HostileMetadata, WhatIsCutOrDroppedIsNamed) {
  struct Case {
    const char* name;
    std::vector<std::string> chunks;
    const char* note;
    bool bextKept;  // the output has a readable bext with the time reference
  };
  const Case cases[] = {
      {"coding_history_of_9600_bytes", {bextChunk(9600)}, "the bext coding history is cut from 9600 to", true},
      {"bext_of_20000_bytes",
       {bextChunk(20000 - 602)},
       "bext chunk (20000 bytes) is larger than libsndfile reads",
       false},
      {"comment_of_3_mb_before_the_title",
       {infoChunk({{"ICMT", std::string(2999999, 'c')}, {"INAM", "Title"}})},
       "INFO text comment (ICMT) (3000000 bytes) is larger than libsndfile reads; it is not carried, nor the INFO "
       "texts after it",
       false},
      {"5000_cue_points", {cueChunk(5000)}, "the input's 5000 cue points are more than libsndfile reads", false},
  };
  TempDir dir;
  for (const Case& c : cases) {
    writeWavWith(dir / "in.wav", c.chunks);
    const Outcome r = tool({"process", dir / "in.wav", "-o", dir / "out.wav", "--force", "-q", "--json"});
    EXPECT_EQ(r.code, 0) << c.name << ": " << r.err;
    EXPECT_NE(r.out.find(c.note), std::string::npos) << c.name << ": " << r.out;
    SF_INFO info{};
    SNDFILE* f = sf_open((dir / "out.wav").c_str(), SFM_READ, &info);
    ASSERT_NE(f, nullptr) << c.name;
    SF_BROADCAST_INFO_VAR(16384) bext{};
    const bool hasBext = sf_command(f, SFC_GET_BROADCAST_INFO, &bext, sizeof bext) == SF_TRUE;
    sf_close(f);
    EXPECT_EQ(hasBext, c.bextKept) << c.name;
    if (c.bextKept) {
      EXPECT_EQ(bext.time_reference_low, kTimeReference) << c.name;
    }
  }
}

// ---- a disk that fills

// The output's last pages do not fit (the file size limit stands in for a
// full disk: writes past it fail with EFBIG): the run fails and names the
// output, and nothing is put in place, in every container, encoded or not.
TEST(HostileFullDisk, OutputCutInItsLastPagesIsAFailure) {
  TempDir dir;
  writeAudio(dir / "in.wav", kWav16, 2, 48000, material(2, 48000, 3.0, 0.9));
  for (const char* ext : {"ogg", "opus", "mp3", "flac", "wav"}) {
    const std::string full = dir / (std::string("full.") + ext), cut = dir / (std::string("cut.") + ext);
    ASSERT_EQ(tool({"process", dir / "in.wav", "-o", full, "-q"}).code, 0) << ext;
    const auto size = fs::file_size(full);
    ASSERT_GT(size, 4u * 4096) << ext;
    const std::string limit = std::to_string((size - 2 * 4096) / 512);  // ulimit -f counts 512-byte blocks
    const Outcome r = run({"sh", "-c", "trap '' XFSZ; ulimit -f " + limit + "; exec \"$0\" \"$@\"", ZENTIQ_CLI,
                           "process", dir / "in.wav", "-o", cut, "-q", "--plugin=" ZENTIQ_PLUGIN});
    EXPECT_EQ(r.code, 1) << ext << ": " << r.err;
    EXPECT_NE(r.err.find("output " + cut + ": "), std::string::npos) << ext << ": " << r.err;
    EXPECT_FALSE(fs::exists(cut)) << ext;
    EXPECT_TRUE(leftovers(dir.path).empty()) << ext;
  }
}

// A disk that really fills in the output's last pages: a tmpfs two pages
// smaller than the whole output, in a private mount namespace (skipped where
// there are none). The failure names the output and the full disk.
TEST(HostileFullDisk, TmpfsFullInTheLastPages) {
  if (run({"unshare", "-rm", "true"}).code != 0) GTEST_SKIP() << "no mount namespaces here";
  TempDir dir;
  writeAudio(dir / "in.wav", kWav16, 2, 48000, material(2, 48000, 3.0, 0.9));
  fs::create_directory(dir.path / "small");
  for (const char* ext : {"opus", "ogg", "mp3", "flac"}) {
    const std::string full = dir / (std::string("full.") + ext), cut = dir / (std::string("small/o.") + ext);
    ASSERT_EQ(tool({"process", dir / "in.wav", "-o", full, "-q"}).code, 0) << ext;
    const auto pages = fs::file_size(full) / 4096;
    ASSERT_GT(pages, 4u) << ext;
    const std::string script = "mount -t tmpfs -o size=" + std::to_string((pages - 2) * 4096) + " tmpfs '" +
                               (dir / "small") + "' || exit 99; '" ZENTIQ_CLI "' process '" + (dir / "in.wav") +
                               "' -o '" + cut + "' -q --plugin='" ZENTIQ_PLUGIN "'; rc=$?; ls -A '" + (dir / "small") +
                               "'; exit $rc";
    const Outcome r = run({"unshare", "-rm", "sh", "-c", script});
    if (r.code == 99) GTEST_SKIP() << "cannot mount tmpfs";
    EXPECT_EQ(r.code, 1) << ext << ": " << r.err;
    EXPECT_NE(r.err.find("output " + cut + ": "), std::string::npos) << ext << ": " << r.err;
    EXPECT_TRUE(r.err.find("No space left on device") != std::string::npos ||
                r.err.find("(the disk is full)") != std::string::npos)
        << ext << ": " << r.err;
    EXPECT_EQ(r.out, "") << ext << ": files left on the full disk";
  }
}

// ---- mid-run: signals and vanishing folders

std::vector<std::string> slowRun(const TempDir& dir, const std::string& outDir) {
  // A whole command line, program first, because the caller needs the process id of the tool
  // itself. The caller must have written long.wav into dir; its 20 seconds give time to catch the
  // tool at work.
  return {ZENTIQ_CLI,      "process", dir / "long.wav",         "-d", outDir, "-q",
          "--target-lufs", "-10",     "--plugin=" ZENTIQ_PLUGIN};
}

// Whatever ends the tool, no temporary file stays: SIGKILL included (the
// output has no name until it is complete), and the signals it catches.
TEST(HostileMidRun, NothingLeftAfterAnySignal) {
  TempDir dir;
  writeAudio(dir / "long.wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT, 2, 48000, material(2, 48000, 20.0, 0.8));
  fs::create_directory(dir.path / "out");
  for (int sig : {SIGKILL, SIGUSR1, SIGPIPE, SIGTERM}) {
    Running r = start(slowRun(dir, dir / "out"));
    std::string target;
    // The signal must arrive while the output is open, or an empty folder would prove nothing.
    ASSERT_TRUE(waitUntil([&] { return writingInto(r.pid, dir.path / "out", &target); })) << "never started";
    // Linux shows an open file without a name as "(deleted)". Where that is absent, SIGKILL would
    // leave a visible file that no handler can remove, so the test is skipped, after ending and
    // reaping the tool.
    if (target.find("(deleted)") == std::string::npos) {
      kill(r.pid, SIGKILL);
      r.wait();
      GTEST_SKIP() << "this filesystem has no unnamed temporary files: " << target;
    }
    kill(r.pid, sig);
    const Outcome o = r.wait();
    // The shell's convention: SIGKILL, 9, gives 137 and SIGTERM, 15, gives 143.
    EXPECT_EQ(o.code, 128 + sig) << strsignal(sig) << ": " << o.err;
    EXPECT_TRUE(fs::is_empty(dir.path / "out")) << strsignal(sig);
  }
}

// The tool with the test shim preloaded: `fault` (ZENTIQ_SHIM_NO_TMPFILE or
// ZENTIQ_SHIM_NO_FCHMOD) makes the filesystem lack that call. The sanitizer
// runtime, where there is one, need not come first then.
std::vector<std::string> shimmed(const char* fault, const std::vector<std::string>& args) {
  const char* asan = std::getenv("ASAN_OPTIONS");
  std::vector<std::string> cmd = {"env", "LD_PRELOAD=" ZENTIQ_FSSHIM, std::string(fault) + "=1",
                                  "ASAN_OPTIONS=" + std::string(asan ? asan : "") + ":verify_asan_link_order=0"};
  cmd.insert(cmd.end(), args.begin(), args.end());
  return cmd;
}

// Waits until the run has written into a named temporary file in folder
// (a file that is still empty may be one whose run has not yet locked it,
// so a cleaner rightly leaves a young empty one); false (after stopping the
// run) where the shim did not take effect.
bool writingNamed(Running& r, const fs::path& folder) {
  std::string target;
  if (!waitUntil([&] { return writingInto(r.pid, folder, &target); })) ADD_FAILURE() << "never started";
  if (target.find(".zentiq-") != std::string::npos && target.find("(deleted)") == std::string::npos) {
    std::error_code ec;
    if (!waitUntil([&] { return fs::file_size(target, ec) > 0 && !ec; }))
      ADD_FAILURE() << "nothing was ever written into " << target;
    return true;
  }
  kill(r.pid, SIGKILL);
  r.wait();
  return false;
}

// Without unnamed temporary files, every named one is removed on a caught
// signal at any -j, even while other threads are making new ones: the
// signal comes as the first outputs are done and the next files start.
TEST(HostileMidRun, NamedTemporariesAllRemovedOnCaughtSignals) {
  TempDir dir;
  std::vector<std::string> args = {ZENTIQ_CLI, "process", "-d", dir / "out",
                                   "-q",       "-j",      "64", "--plugin=" ZENTIQ_PLUGIN};
  writeAudio(dir / "in.wav", kWav16, 2, 48000, material(2, 48000, 1.0, 0.8));
  for (int i = 0; i < 160; ++i) {
    const std::string p = dir / ("t" + std::to_string(i) + ".wav");
    fs::copy_file(dir / "in.wav", p);
    args.push_back(p);
  }
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
    fs::remove_all(dir.path / "out");
    fs::create_directory(dir.path / "out");
    Running r = start(shimmed("ZENTIQ_SHIM_NO_TMPFILE", args));
    bool named = false, done = false;
    ASSERT_TRUE(waitUntil([&] {
      std::error_code ec;
      for (auto& e : fs::directory_iterator(dir.path / "out", ec)) {
        const std::string n = e.path().filename().string();
        (n.rfind(".zentiq-", 0) == 0 ? named : done) = true;
      }
      return done;
    })) << "no output was ever finished";
    kill(r.pid, sig);
    const Outcome o = r.wait();
    if (!named) GTEST_SKIP() << "the shim did not take effect in this build";
    EXPECT_EQ(o.code, 128 + sig) << strsignal(sig) << ": " << o.err;
    EXPECT_TRUE(leftovers(dir.path / "out").empty()) << strsignal(sig);
  }
}

// SIGKILL leaves a named temporary file; the next run into the folder
// removes it and says so, and leaves alone what is not provably a dead
// run's: one a live process holds locked, other names, a FIFO.
TEST(HostileMidRun, TemporaryOfAKilledRunRemovedByTheNext) {
  TempDir dir;
  writeAudio(dir / "long.wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT, 2, 48000, material(2, 48000, 20.0, 0.8));
  fs::create_directory(dir.path / "out");
  Running r = start(shimmed("ZENTIQ_SHIM_NO_TMPFILE", slowRun(dir, dir / "out")));
  if (!writingNamed(r, dir.path / "out")) GTEST_SKIP() << "the shim did not take effect in this build";
  kill(r.pid, SIGKILL);
  r.wait();
  const std::vector<std::string> stale = leftovers(dir.path / "out");
  ASSERT_EQ(stale.size(), 1u);
  const std::vector<std::string> kept = {dir / "out/.zentiq-Live00", dir / "out/.zentiq-longer1",
                                         dir / "out/a.zentiq-abcdef", dir / "out/.zentiq-fifo00"};
  for (std::size_t i = 0; i < 3; ++i) std::ofstream(kept[i]) << "mine";
  ASSERT_EQ(mkfifo(kept[3].c_str(), 0600), 0);
  const int held = open(kept[0].c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_EQ(flock(held, LOCK_EX), 0);
  writeAudio(dir / "short.wav", kWav16, 2, 44100, material(2, 44100, 0.5, 0.8));
  const Outcome o = tool({"process", dir / "short.wav", "-d", dir / "out", "-q", "--json"});
  close(held);
  EXPECT_EQ(o.code, 0) << o.err;
  EXPECT_NE(o.out.find("removed " + stale[0] + ", a temporary file left by an earlier run"), std::string::npos)
      << o.out;
  EXPECT_FALSE(fs::exists(stale[0]));
  for (const std::string& k : kept) EXPECT_TRUE(fs::exists(k)) << k;
  EXPECT_TRUE(fs::exists(dir.path / "out/short.wav"));
}

// An album's targets are checked again when the tracks go into place: one
// that became a folder (with --force) or a file of someone else's (without)
// while the album ran stops every track, and every old file stays as it was.
TEST(HostileMidRun, AlbumTargetChangedDuringTheRunLeavesEveryOldFile) {
  struct Case {
    const char* name;
    bool force;
  };
  for (const Case& c : {Case{"became_a_folder", true}, Case{"foreign_file_appeared", false}}) {
    TempDir dir;
    fs::create_directory(dir.path / "out");
    std::vector<std::string> args = {ZENTIQ_CLI,
                                     "process",
                                     "-d",
                                     dir / "out",
                                     "-q",
                                     "-j",
                                     "1",
                                     "--album",
                                     "--target-lufs",
                                     "-10",
                                     "--plugin=" ZENTIQ_PLUGIN};
    std::vector<std::string> old;
    // With -j 1 the tracks are written in turn: c, the long one, is still
    // to come when the output of a opens.
    for (const char* t : {"a", "b", "c"}) {
      writeAudio(dir / (std::string(t) + ".wav"), SF_FORMAT_WAV | SF_FORMAT_FLOAT, 2, 48000,
                 material(2, 48000, t[0] == 'c' ? 10.0 : 1.0, 0.8, unsigned(t[0])));
      args.push_back(dir / (std::string(t) + ".wav"));
      if (!c.force) continue;  // without --force no output may be there yet
      writeAudio(dir / ("out/" + std::string(t) + ".wav"), kWav16, 2, 44100, material(2, 44100, 0.5, 0.5));
      old.push_back(slurp(dir / ("out/" + std::string(t) + ".wav")));
    }
    if (c.force) args.push_back("--force");
    Running r = start(args);
    ASSERT_TRUE(waitUntil([&] { return writingInto(r.pid, dir.path / "out"); })) << c.name << ": never started";
    if (c.force) {
      fs::remove(dir.path / "out/c.wav");
      fs::create_directory(dir.path / "out/c.wav");
    } else {
      std::ofstream(dir / "out/c.wav") << "theirs";
    }
    const Outcome o = r.wait();
    EXPECT_EQ(o.code, 1) << c.name << ": " << o.err;
    EXPECT_NE(o.err.find("out/c.wav"), std::string::npos) << c.name << ": " << o.err;
    if (c.force) {
      EXPECT_EQ(slurp(dir / "out/a.wav"), old[0]) << c.name;
      EXPECT_EQ(slurp(dir / "out/b.wav"), old[1]) << c.name;
      EXPECT_TRUE(fs::is_directory(dir.path / "out/c.wav")) << c.name;
    } else {
      EXPECT_EQ(slurp(dir / "out/c.wav"), "theirs") << c.name;
    }
    EXPECT_TRUE(leftovers(dir.path / "out").empty()) << c.name;
    // No new track beside the old files.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path / "out"), fs::directory_iterator()), c.force ? 3 : 1)
        << c.name;
  }
}

// One bad track stops an album: that track gives its own cause, the others
// name it, and nothing is written.
TEST(HostileAlbum, TheBadTrackCarriesTheCauseAndTheOthersNameIt) {
  TempDir dir;
  writeAudio(dir / "good.wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT, 2, 44100, material(2, 44100, 1.0, 0.5));
  std::vector<float> v = material(2, 44100, 1.0, 0.5, 2);
  v[2 * 30000] = NAN;
  writeWith(dir / "bad.wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT, 2, 44100, v, [](SNDFILE*) {});
  const Outcome r =
      tool({"process", dir / "good.wav", dir / "bad.wav", "-d", dir / "out", "-q", "--album", "--target-lufs", "-14"});
  EXPECT_EQ(r.code, 1) << r.err;
  EXPECT_NE(r.err.find("zentiq: " + (dir / "bad.wav") + ": holds a sample that is not a number (NaN) at frame 30000"),
            std::string::npos)
      << r.err;
  EXPECT_NE(
      r.err.find("zentiq: " + (dir / "good.wav") + ": album not written: its track " + (dir / "bad.wav") + " failed"),
      std::string::npos)
      << r.err;
  EXPECT_TRUE(fs::is_empty(dir.path / "out"));
}

// A filesystem without fchmod (some FUSE ones): the output keeps the mode
// the filesystem gives it and is written.
TEST(HostileFilesystems, WithoutFchmodTheOutputIsWritten) {
  TempDir dir;
  writeAudio(dir / "in.wav", kWav16, 2, 44100, material(2, 44100, 0.5, 0.9));
  const Outcome o = run(shimmed("ZENTIQ_SHIM_NO_FCHMOD", {ZENTIQ_CLI, "process", dir / "in.wav", "-o", dir / "out.wav",
                                                          "-q", "--plugin=" ZENTIQ_PLUGIN}));
  EXPECT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(readAudio(dir / "out.wav").frames(), 22050);
  EXPECT_TRUE(leftovers(dir.path).empty());
}

// No thread to be had (a limit on processes): files in parallel, a file's
// meters beside its passes and analyze all go on in the threads there are,
// to the same files and figures.
TEST(HostileLimits, WithoutNewThreadsTheRunGoesOnInTheThreadsThereAre) {
  TempDir dir;
  writeAudio(dir / "a.wav", kWav16, 2, 44100, material(2, 44100, 0.5, 0.9));
  writeAudio(dir / "b.wav", kWav16, 6, 48000, material(6, 48000, 0.3, 0.9));
  for (const char* sub : {"free", "shim"}) fs::create_directory(dir.path / sub);
  const auto both = [&](const std::vector<std::string>& args, const char* what) {
    std::vector<std::string> a = args, b = args;
    for (std::string& x : a) x = std::regex_replace(x, std::regex("@"), dir / "free");
    for (std::string& x : b) x = std::regex_replace(x, std::regex("@"), dir / "shim");
    const Outcome plain = run(a), shim = run(shimmed("ZENTIQ_SHIM_NO_THREADS", b));
    ASSERT_EQ(plain.code, 0) << what << ": " << plain.err;
    EXPECT_EQ(shim.code, 0) << what << ": " << shim.err;
    const auto figures = [](const std::string& json) {
      return std::regex_replace(json, std::regex(R"re("(wall_seconds|realtime_factor|output)": [^,}]*)re"), "");
    };
    EXPECT_EQ(figures(shim.out), figures(plain.out)) << what;
  };
  both({ZENTIQ_CLI, "process", "-j", "4", "-d", "@", "--json", "-q", "--plugin=" ZENTIQ_PLUGIN, dir / "a.wav",
        dir / "b.wav"},
       "two files at -j 4");
  for (const char* f : {"a.wav", "b.wav"})
    EXPECT_TRUE(slurp(dir / (std::string("shim/") + f)) == slurp(dir / (std::string("free/") + f))) << f;
  both({ZENTIQ_CLI, "process", dir / "a.wav", "-o", "@/one.wav", "--json", "-q", "--plugin=" ZENTIQ_PLUGIN},
       "one file");
  EXPECT_TRUE(slurp(dir / "shim/one.wav") == slurp(dir / "free/one.wav"));
  both({ZENTIQ_CLI, "analyze", "--json", dir / "b.wav"}, "analyze");
}

// The output folder renamed while the tool writes: the failure names the
// real cause, and nothing is left in the folder under its new name.
TEST(HostileMidRun, OutputFolderRenamed) {
  TempDir dir;
  writeAudio(dir / "long.wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT, 2, 48000, material(2, 48000, 20.0, 0.8));
  fs::create_directory(dir.path / "out");
  Running r = start(slowRun(dir, dir / "out"));
  ASSERT_TRUE(waitUntil([&] { return writingInto(r.pid, dir.path / "out"); })) << "never started";
  fs::rename(dir.path / "out", dir.path / "moved");
  const Outcome o = r.wait();
  EXPECT_EQ(o.code, 1) << o.err;
  // Named: the output (not only the input), and the cause.
  EXPECT_NE(o.err.find(dir / "out/long.wav"), std::string::npos) << o.err;
  EXPECT_NE(o.err.find("No such file or directory"), std::string::npos) << o.err;
  EXPECT_EQ(o.err.find("Success"), std::string::npos) << o.err;
  EXPECT_TRUE(fs::is_empty(dir.path / "moved"));
}

// ---- demo

TEST(HostileDemo, NeverReplacesFilesWithoutForce) {
  TempDir dir;
  fs::create_directory(dir.path / "demo");
  std::ofstream(dir / "demo/input.wav") << "mine";
  const Outcome r = tool({"demo", dir / "demo", "-q"});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("--force"), std::string::npos) << r.err;
  EXPECT_EQ(slurp(dir / "demo/input.wav"), "mine");
  // Still one entry: the taken name stops the demo before it adds any other file next to it.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path / "demo"), fs::directory_iterator()), 1);
  EXPECT_EQ(tool({"demo", "", "-q"}).code, 2);
}

}  // namespace
