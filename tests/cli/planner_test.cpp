// The output planner: every path of a run settled and checked before any
// work. Folders only, no sound files.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "planner.h"

namespace fs = std::filesystem;

namespace {

// Each test gets its own new folder under the system's temp path, removed with all its contents
// when the object goes out of scope. Don't copy a Dir: the first copy to be destroyed would delete
// the folder the other still names.
struct Dir {
  fs::path path;
  Dir() {
    std::string t = (fs::temp_directory_path() / "zentiq-plan-XXXXXX").string();
    // mkdtemp overwrites the six X characters in place, so it needs a writable string, and path
    // can be taken from it only afterwards.
    if (!mkdtemp(t.data())) std::abort();
    path = t;
  }
  ~Dir() { fs::remove_all(path); }
  std::string operator/(const std::string& n) const { return (path / n).string(); }
};

TEST(Planner, NamesOutputsAndPlots) {
  Dir d;
  // The folder is there before planning, since the last case passes it as the output and expects
  // it to be recognised as a folder. The sound files are never created: these plans work from
  // names alone.
  fs::create_directory(d.path / "out");
  zq::PlanRequest one;
  one.inputs = {d / "song.flac"};
  one.plot = d / "p.png";
  auto t = zq::planOutputs(one);
  ASSERT_EQ(t.size(), 1u);
  // With neither output nor dir set, the result lands beside the input, with "-zentiq" put before
  // the extension.
  EXPECT_EQ(t[0].output, d / "song-zentiq.flac");
  EXPECT_EQ(t[0].plot, d / "p.png");
  EXPECT_EQ(t[0].error, "");

  zq::PlanRequest many;
  many.inputs = {d / "a.wav", d / "b.aiff"};
  many.dir = d / "out";
  many.plot = d / "out/p.svg";
  many.extension = "flac";
  t = zq::planOutputs(many);
  // The requested extension replaces each input's own, so a.wav and b.aiff both become .flac.
  EXPECT_EQ(t[0].output, d / "out/a.flac");
  EXPECT_EQ(t[1].output, d / "out/b.flac");
  // Two inputs can't share one plot file, so each stem is added to the name: p.svg becomes p-a.svg
  // and p-b.svg. The single input above kept p.png unchanged.
  EXPECT_EQ(t[0].plot, d / "out/p-a.svg");
  EXPECT_EQ(t[1].plot, d / "out/p-b.svg");
  for (const auto& x : t) EXPECT_EQ(x.error, "");

  // -o naming a folder acts as -d.
  zq::PlanRequest folder;
  folder.inputs = {d / "a.wav"};
  folder.output = d / "out";
  EXPECT_EQ(zq::planOutputs(folder)[0].output, d / "out/a.wav");
}

TEST(Planner, RefusesRequestsItCannotPlan) {
  Dir d;
  auto req = [&](std::vector<std::string> in, std::string o, std::string dir, std::string plot) {
    zq::PlanRequest r;
    r.inputs = std::move(in);
    r.output = std::move(o);
    r.dir = std::move(dir);
    r.plot = std::move(plot);
    return r;
  };
  // In order: output and dir given together, one output file for two inputs, a dir that is a
  // regular file, and a plot ending in .gif.
  EXPECT_THROW(zq::planOutputs(req({"a.wav"}, "x.wav", d.path.string(), "")), std::invalid_argument);
  EXPECT_THROW(zq::planOutputs(req({"a.wav", "b.wav"}, "x.wav", "", "")), std::invalid_argument);
  std::ofstream(d / "file") << "x";
  EXPECT_THROW(zq::planOutputs(req({"a.wav"}, "", d / "file", "")), std::invalid_argument);
  EXPECT_THROW(zq::planOutputs(req({"a.wav"}, "", "", d / "p.gif")), std::invalid_argument);
}

// Any two paths of a run that name one file: the later task does not run,
// and says which path it shares with whom; nothing writes over an input.
TEST(Planner, CollisionsAreRefusedBeforeAnyWork) {
  Dir d;
  for (const char* sub : {"d1", "d2", "out"}) fs::create_directory(d.path / sub);
  std::ofstream(d / "d1/a.wav") << "x";
  std::ofstream(d / "d2/a.wav") << "x";
  std::ofstream(d / "d1/b.png") << "x";
  // One entry in errors for each input, in the same order.
  struct Row {
    const char* name;
    std::vector<std::string> inputs;
    std::string output, dir, plot;
    std::vector<std::string> errors;  // part of each task's error, "" for none
  };
  // In the last row the first task's plot becomes out/p-a.png, and the second input, p-a.png,
  // would get that same path as its output. When two results clash the first task keeps its path;
  // when a result would land on an input, even the first task is refused.
  const Row rows[] = {
      {"same stem, two folders, one plot name",
       {d / "d1/a.wav", d / "d2/a.wav"},
       "",
       d / "out",
       d / "out/p.png",
       {"", "is also the output of"}},
      {"plot named as the audio", {d / "d1/a.wav"}, d / "res.png", "", d / "res.png", {"is also the output"}},
      {"plot onto the input", {d / "d1/b.png"}, d / "x.wav", "", d / "d1/b.png", {"it is an input"}},
      {"output onto the other input",
       {d / "d1/a.wav", d / "d2/a.wav"},
       "",
       d / "d2",
       "",
       {"it is an input", "it is an input"}},
      {"the same input twice",
       {d / "d1/a.wav", d / "d1/../d1/a.wav"},
       "",
       d / "out",
       "",
       {"", "is also the output of"}},
      {"output of one onto the plot of another",
       {d / "d1/a.wav", d / "d2/p-a.png"},
       "",
       d / "out",
       d / "out/p.png",
       {"", "is also the plot of"}},
  };
  for (const Row& r : rows) {
    zq::PlanRequest req;
    req.inputs = r.inputs;
    req.output = r.output;
    req.dir = r.dir;
    req.plot = r.plot;
    const auto tasks = zq::planOutputs(req);
    // This must stop the test on a mismatch, because the loop indexes errors by task number.
    ASSERT_EQ(tasks.size(), r.errors.size()) << r.name;
    for (std::size_t i = 0; i < tasks.size(); ++i) {
      // An empty expectation needs an exact comparison: find("") succeeds on any string, so a real
      // error would go unnoticed.
      if (std::string(r.errors[i]).empty())
        EXPECT_EQ(tasks[i].error, "") << r.name << ", task " << i;
      else
        EXPECT_NE(tasks[i].error.find(r.errors[i]), std::string::npos)
            << r.name << ", task " << i << ": " << tasks[i].error;
    }
  }
}

}  // namespace
