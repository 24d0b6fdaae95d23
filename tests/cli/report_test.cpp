// The --json reports of real runs against the tables of docs/report.md: every
// field a report holds is listed there for its kind of record, with the type it
// has, null only where the table allows it, the fields marked "always" in every
// record, and every listed field seen in some report.

#include <nlohmann/json.hpp>

#include <map>
#include <set>

#include "support.h"

using namespace clitest;
using nlohmann::json;

namespace {

constexpr int kWav16 = SF_FORMAT_WAV | SF_FORMAT_PCM_16;

struct Field {
  std::string type;
  bool always = false, nullable = false;
};

// kind of record ("document", "file", "plugin", ...) -> field -> how it is listed
using Schema = std::map<std::string, std::map<std::string, Field>>;

std::string trim(std::string s) {
  const auto b = s.find_first_not_of(" `"), e = s.find_last_not_of(" `");
  return b == std::string::npos ? "" : s.substr(b, e - b + 1);
}

// The tables of the page: a heading "## `kind`: ..." (or "## The document")
// names the kind of the rows | field | type | unit | present | null | below it.
Schema readSchema(const std::string& path) {
  std::ifstream in(path);
  Schema schema;
  std::string kind, line;
  while (std::getline(in, line)) {
    if (line.rfind("## ", 0) == 0) {
      const auto a = line.find('`'), b = line.find('`', a + 1);
      kind = line == "## The document" ? "document" : a == std::string::npos ? "" : line.substr(a + 1, b - a - 1);
      continue;
    }
    if (kind.empty() || line.rfind("| `", 0) != 0) continue;
    std::vector<std::string> cells;
    std::stringstream row(line.substr(1));
    for (std::string c; std::getline(row, c, '|');) cells.push_back(trim(c));
    if (cells.size() < 5) continue;
    schema[kind][cells[0]] = Field{cells[1], cells[3] == "always", cells[4] != "never"};
  }
  return schema;
}

// Checks value as a record of that kind; says what does not fit in faults and
// records each kind.field met in seen.
class Checker {
 public:
  explicit Checker(const Schema& schema) : schema_(schema) {}

  void record(const json& v, const std::string& kind, const std::string& where) {
    const auto k = schema_.find(kind);
    if (k == schema_.end() || !v.is_object()) {
      faults.push_back(where + ": not a " + kind + " record");
      return;
    }
    for (const auto& [name, value] : v.items()) {
      const auto f = k->second.find(name);
      const std::string at = where + "." + name;
      if (f == k->second.end()) {
        faults.push_back(at + ": not listed");
        continue;
      }
      seen.insert(kind + "." + name);
      if (value.is_null()) {
        if (!f->second.nullable) faults.push_back(at + ": null");
      } else {
        typed(value, f->second.type, at);
      }
    }
    for (const auto& [name, field] : k->second)
      if (field.always && !v.contains(name)) faults.push_back(where + "." + name + ": missing");
  }

  std::vector<std::string> faults;
  std::set<std::string> seen;

 private:
  void typed(const json& v, const std::string& type, const std::string& at) {
    const std::string arrayOf = "array of ";
    bool fits = true;
    if (type == "string")
      fits = v.is_string();
    else if (type == "boolean")
      fits = v.is_boolean();
    else if (type == "integer")
      fits = v.is_number_integer();
    else if (type == "number")
      fits = v.is_number();
    else if (type == "array of strings")
      fits = v.is_array() && std::all_of(v.begin(), v.end(), [](const json& s) { return s.is_string(); });
    else if (type.rfind(arrayOf, 0) == 0 && v.is_array())
      for (std::size_t i = 0; i < v.size(); ++i)
        record(v[i], type.substr(arrayOf.size()), at + "[" + std::to_string(i) + "]");
    else
      record(v, type, at);
    if (!fits) faults.push_back(at + ": not " + type);
  }

  const Schema& schema_;
};

std::string joined(const std::vector<std::string>& v) {
  std::string s;
  for (const auto& x : v) s += x + "\n";
  return s;
}

TEST(Report, EveryReportMatchesTheDocumentedFields) {
  const Schema schema = readSchema(ZENTIQ_REPORT_DOC);
  ASSERT_EQ(schema.size(), 7u) << "tables of document, file, plugin, stage, measurement, album, summary";
  TempDir dir;
  const std::string a = dir / "a.wav", b = dir / "b.wav", six = dir / "six.wav";
  writeAudio(a, kWav16, 2, 44100, material(2, 44100, 0.6, 0.9, 1));
  writeAudio(b, kWav16, 2, 44100, material(2, 44100, 0.6, 0.5, 2));
  writeAudio(six, kWav16, 6, 48000, material(6, 48000, 0.6, 0.9, 3));
  const std::string missing = dir / "missing.wav", silent = dir / "silent.wav";
  writeAudio(silent, kWav16, 1, 44100, std::vector<float>(22050, 0.0f));
  fs::create_directory(dir.path / "out");
  const std::string out = dir / "out";
  // What each run adds: a preset with its target; an encoded 5.1 output with
  // a failed file beside it; an album; an album that fails; a dry run;
  // instances in series; analyze with digital silence and a failure.
  const std::vector<std::vector<std::string>> runs = {
      {"process", a, "-o", dir / "a-out.wav", "--preset", "streaming"},
      {"process", six, missing, "-d", out, "--format", "ogg", "--link", "none"},
      {"process", a, b, "--album", "--preset", "podcast", "-d", dir / "album"},
      {"process", a, missing, "--album=loudest", "--target-lufs", "-20", "-d", dir / "failed-album"},
      {"process", b, "-o", dir / "b-out.flac", "--dry-run", "--no-true-peak-guard", "--threshold", "-6"},
      {"process", b, "-o", dir / "b-staged.wav", "--stages", "3", "--threshold", "-9"},
      {"analyze", a, six, silent, missing},
  };
  Checker check(schema);
  for (std::size_t i = 0; i < runs.size(); ++i) {
    std::vector<std::string> args = runs[i];
    const std::string name = "run " + std::to_string(i + 1) + " (" + args[0] + ")";
    args.insert(args.end(), {"-q", "--json"});
    const Outcome r = tool(args);
    const json report = json::parse(r.out, nullptr, false);
    ASSERT_FALSE(report.is_discarded()) << name << ": " << r.out << r.err;
    check.record(report, "document", name);
  }
  EXPECT_TRUE(check.faults.empty()) << joined(check.faults);
  std::vector<std::string> unseen;
  for (const auto& [kind, fields] : schema)
    for (const auto& [name, field] : fields)
      if (!check.seen.count(kind + "." + name)) unseen.push_back(kind + "." + name);
  EXPECT_TRUE(unseen.empty()) << "listed but in no report:\n" << joined(unseen);
}

// The checker itself finds each kind of misfit.
TEST(Report, CheckerFindsFieldsThatDoNotFit) {
  const Schema schema = readSchema(ZENTIQ_REPORT_DOC);
  const json summary = {
      {"files", 1}, {"failed", 0}, {"audio_seconds", 1.0}, {"wall_seconds", 1.0}, {"realtime_factor", 1.0}};
  const json file = {{"input", "a.wav"}, {"ok", false}, {"error", "x"}};
  const auto files = [](const json& f) { return json::array({f}); };
  json fractional = summary;
  fractional["files"] = 1.5;
  struct Case {
    const char* name;
    json report;
    const char* fault;  // "" for none
  };
  const Case cases[] = {
      {"fits", {{"files", files(file)}, {"summary", summary}}, ""},
      {"unlisted", {{"files", files(file)}, {"summary", summary}, {"extra", 1}}, "doc.extra: not listed"},
      {"missing", {{"files", files(file)}}, "doc.summary: missing"},
      {"wrong type",
       {{"files", files({{"input", 3}, {"ok", false}})}, {"summary", summary}},
       "doc.files[0].input: not string"},
      {"integer expected", {{"files", json::array()}, {"summary", fractional}}, "doc.summary.files: not integer"},
      {"null",
       {{"files", files({{"input", nullptr}, {"ok", true}})}, {"summary", summary}},
       "doc.files[0].input: null"},
      {"nested kind",
       {{"files", files({{"input", "a"}, {"ok", true}, {"plugin", {{"label", "x"}, {"gain", 1}}}})},
        {"summary", summary}},
       "doc.files[0].plugin.gain: not listed"},
  };
  for (const Case& c : cases) {
    Checker check(schema);
    check.record(c.report, "document", "doc");
    if (*c.fault)
      EXPECT_NE(std::find(check.faults.begin(), check.faults.end(), c.fault), check.faults.end())
          << c.name << ":\n"
          << joined(check.faults);
    else
      EXPECT_TRUE(check.faults.empty()) << c.name << ":\n" << joined(check.faults);
  }
}

}  // namespace
