// zentiq-bench: runs LADSPA plug-ins side by side on the same generated
// material and prints their cost as a table.
//
//   zentiq-bench [options] [--case NAME] --plugin LIB --label LABEL
//                [--control "Port name=value"]... [--case NAME ...]...
//
// Each --case starts a new plug-in case (--plugin, --label and --control
// apply to the latest one). The reference is the case named by --reference,
// or the first case. Every case is measured in alternation with its own
// instance of the reference, so both see the same machine state.
//
// Per case and repetition: one pass over the programme material (times of
// every run call kept), one over subnormal noise, one over silence; before
// the repetitions one untimed warm-up pass of each, and before each timed
// programme pass (the case's and its reference's) an untimed pass of the same
// instance over a short stretch of the programme, so that no timed pass
// starts with the caches and predictors another plug-in left behind.
// Each case may name a floor case (--floor NAME, after its --plugin): an
// instance of the floor then runs in each repetition too, warmed and timed
// like the reference, and the row gives the median of the case's time per
// frame over the floor's in the same repetition. Times per frame are also
// given in cycles of the processor's time-stamp counter. Reported: medians over
// the repetitions; the output hash (FNV-1a over the bits of every output
// sample, of the three materials combined) shows whether two builds produce
// the same bits.
// With --instructions (and valgrind on the PATH) the tool
// runs itself under callgrind once per case, collecting only inside the run
// calls, on a shorter stretch of the programme.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <x86intrin.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "host.h"
#include "material.h"

namespace {

using zentiq::bench::Material;
using zentiq::benchhost::CaseSpec;
using zentiq::benchhost::PassResult;
using zentiq::benchhost::Plugin;

struct Options {
  std::vector<CaseSpec> cases;
  std::vector<std::string> floors;  // per case: the name of its floor case, or empty
  std::string reference;            // case name; empty = first case
  bool noReference = false;
  double rate = 48000.0;
  std::size_t block = 256;
  double seconds = 20.0;
  double cgSeconds = 2.0;
  int reps = 11;
  bool instructions = false;
  std::string callgrindDir;  // keep callgrind's files here
  int callgrindChild = -1;   // internal: measure this case under callgrind
  bool check = false;
  double expectMaxPeakDb = std::numeric_limits<double>::quiet_NaN();
};

[[noreturn]] void usage(const std::string& why) {
  std::cerr << "zentiq-bench: " << why
            << "\n"
               "usage: zentiq-bench [--rate HZ] [--block N] [--seconds S] [--reps N]\n"
               "         [--reference NAME | --no-reference] [--instructions] [--callgrind-seconds S]\n"
               "         [--callgrind-dir DIR] [--check] [--expect-max-peak DBFS]\n"
               "         [--case NAME] --plugin LIB --label LABEL [--control \"Port=value\"]... [--floor NAME] ...\n";
  std::exit(2);
}

double number(const std::string& s, const char* what) {
  char* end = nullptr;
  errno = 0;
  const double v = std::strtod(s.c_str(), &end);
  if (s.empty() || *end != '\0' || errno != 0) usage(std::string("not a number for ") + what + ": '" + s + "'");
  return v;
}

Options parse(int argc, char** argv) {
  Options o;
  auto current = [&]() -> CaseSpec& {
    if (o.cases.empty()) o.cases.emplace_back();
    return o.cases.back();
  };
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) usage("missing value after " + a);
      return argv[++i];
    };
    if (a == "--case") {
      o.cases.emplace_back();
      o.cases.back().name = value();
    } else if (a == "--plugin") {
      current().library = value();
    } else if (a == "--label") {
      current().label = value();
    } else if (a == "--control") {
      const std::string c = value();
      const auto eq = c.rfind('=');
      if (eq == std::string::npos || eq == 0) usage("control must be \"Port name=value\": '" + c + "'");
      current().controls.emplace_back(c.substr(0, eq), static_cast<float>(number(c.substr(eq + 1), "control")));
    } else if (a == "--floor") {
      current();
      o.floors.resize(o.cases.size());
      o.floors.back() = value();
    } else if (a == "--reference") {
      o.reference = value();
    } else if (a == "--no-reference") {
      o.noReference = true;
    } else if (a == "--rate") {
      o.rate = number(value(), "--rate");
    } else if (a == "--block") {
      o.block = static_cast<std::size_t>(number(value(), "--block"));
    } else if (a == "--seconds") {
      o.seconds = number(value(), "--seconds");
    } else if (a == "--callgrind-seconds") {
      o.cgSeconds = number(value(), "--callgrind-seconds");
    } else if (a == "--reps") {
      o.reps = static_cast<int>(number(value(), "--reps"));
    } else if (a == "--instructions") {
      o.instructions = true;
    } else if (a == "--callgrind-dir") {
      o.callgrindDir = value();
    } else if (a == "--callgrind-child") {
      o.callgrindChild = static_cast<int>(number(value(), "--callgrind-child"));
    } else if (a == "--check") {
      o.check = true;
    } else if (a == "--expect-max-peak") {
      o.expectMaxPeakDb = number(value(), "--expect-max-peak");
    } else {
      usage("unknown argument '" + a + "'");
    }
  }
  if (o.cases.empty()) usage("no plug-in given");
  o.floors.resize(o.cases.size());
  for (auto& c : o.cases) {
    if (c.library.empty() || c.label.empty()) usage("case '" + c.name + "' needs --plugin and --label");
    if (c.name.empty()) c.name = c.label;
  }
  for (const std::string& f : o.floors) {
    const bool known =
        f.empty() || std::any_of(o.cases.begin(), o.cases.end(), [&](const CaseSpec& c) { return c.name == f; });
    if (!known) usage("no case named '" + f + "' for --floor");
  }
  if (o.block < 1 || o.reps < 1 || o.seconds <= 0.0 || o.cgSeconds <= 0.0 || o.rate < 1.0) usage("bad size");
  return o;
}

// Ticks of the time-stamp counter per nanosecond, measured against the
// steady clock over 50 ms.
double tscPerNs() {
  using clock = std::chrono::steady_clock;
  const auto t0 = clock::now();
  const unsigned long long c0 = __rdtsc();
  while (clock::now() - t0 < std::chrono::milliseconds(50)) {
  }
  const unsigned long long c1 = __rdtsc();
  const double ns = std::chrono::duration<double, std::nano>(clock::now() - t0).count();
  return double(c1 - c0) / ns;
}

double median(std::vector<double> v) {
  if (v.empty()) return std::numeric_limits<double>::quiet_NaN();
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : 0.5 * (v[n / 2 - 1] + v[n / 2]);
}

std::string fileName(const std::string& caseName) {
  std::string s;
  for (char ch : caseName) s += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
  return s;
}

bool onPath(const char* program) {
  const char* path = std::getenv("PATH");
  if (!path) return false;
  std::string dirs = path, dir;
  for (std::size_t a = 0; a <= dirs.size();) {
    const std::size_t b = std::min(dirs.find(':', a), dirs.size());
    dir = dirs.substr(a, b - a);
    if (!dir.empty() && ::access((dir + "/" + program).c_str(), X_OK) == 0) return true;
    a = b + 1;
  }
  return false;
}

// Runs this program under callgrind for case `index` and returns the
// instructions collected inside its run calls (negative on failure).
double countInstructions(int argc, char** argv, int index, const std::string& outFile) {
  char self[4096];
  const ssize_t len = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (len <= 0) return -1.0;
  self[len] = '\0';
  std::vector<std::string> args = {"valgrind", "--tool=callgrind", "--collect-atstart=no",
                                   "--callgrind-out-file=" + outFile, self};
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  args.emplace_back("--callgrind-child");
  args.emplace_back(std::to_string(index));
  std::vector<char*> cargs;
  cargs.reserve(args.size() + 1);
  for (auto& s : args) cargs.push_back(s.data());
  cargs.push_back(nullptr);

  std::cout.flush();
  const pid_t pid = ::fork();
  if (pid < 0) return -1.0;
  if (pid == 0) {
    const std::string log = outFile + ".log";
    if (std::freopen(log.c_str(), "w", stderr) == nullptr || std::freopen("/dev/null", "w", stdout) == nullptr)
      _exit(126);
    ::execvp("valgrind", cargs.data());
    _exit(127);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1.0;
  std::ifstream in(outFile);
  std::string line;
  double total = -1.0;
  while (std::getline(in, line)) {
    if (line.rfind("totals:", 0) == 0 || (total < 0 && line.rfind("summary:", 0) == 0))
      total = std::strtod(line.c_str() + line.find(':') + 1, nullptr);
  }
  return total;
}

struct Row {
  std::string name;
  int channels = 0;
  double instrPerFrame = std::numeric_limits<double>::quiet_NaN();
  double nsPerFrame = 0.0, nsPerChannelSample = 0.0, ratio = 0.0;
  double floorRatio = std::numeric_limits<double>::quiet_NaN();
  double worstOverMedianBlock = 0.0, rawWorstOverMedianBlock = 0.0, medianBlockNs = 0.0;
  double denormalRatio = 0.0, silenceRatio = 0.0;
  double outputPeakDb = 0.0;
  uint64_t outputHash = 0;  // output bits of all three materials, to compare builds
  bool failed = false;
  std::string problem;
};

double toDb(double v) { return v > 0.0 ? 20.0 * std::log10(v) : -std::numeric_limits<double>::infinity(); }

// The pass checks of --check: output finite, the same on every repetition,
// and (programme only) not silent and below the expected peak.
void checkPass(const Options& o, Row& row, const PassResult& first, const PassResult& r, bool programme,
               const char* what) {
  if (!o.check) return;
  auto fail = [&](const std::string& s) {
    if (!row.failed) row.problem = std::string(what) + ": " + s;
    row.failed = true;
  };
  if (r.nonFinite) fail(std::to_string(r.nonFinite) + " non-finite output samples");
  if (r.outputHash != first.outputHash) fail("output differs between repetitions");
  if (programme && !(r.outputPeak > 0.0)) fail("silent output");
  if (programme && std::isfinite(o.expectMaxPeakDb) && toDb(r.outputPeak) > o.expectMaxPeakDb + 1e-6)
    fail("output peak " + std::to_string(toDb(r.outputPeak)) + " dBFS above " + std::to_string(o.expectMaxPeakDb));
}

Row measure(const Options& o, const CaseSpec& wanted, const CaseSpec* refSpec, const CaseSpec* floorSpec,
            const Material& prog, const Material& denormal, const Material& quiet, const Material& warm) {
  Row row;
  row.name = wanted.name;
  Plugin plugin(wanted, o.rate, o.block);
  std::unique_ptr<Plugin> ref;
  if (refSpec) ref = std::make_unique<Plugin>(*refSpec, o.rate, o.block);
  std::unique_ptr<Plugin> floorCase;
  if (floorSpec) floorCase = std::make_unique<Plugin>(*floorSpec, o.rate, o.block);
  row.channels = plugin.channels();

  // Warm-up: caches, branch predictors, lazily built tables, clock speed.
  if (ref) ref->pass(prog, false);
  const PassResult firstProg = plugin.pass(prog, false);
  const PassResult firstDenormal = plugin.pass(denormal, false);
  const PassResult firstQuiet = plugin.pass(quiet, false);

  const std::size_t blocks = (prog.frames + o.block - 1) / o.block;
  std::vector<double> fastest(blocks, std::numeric_limits<double>::infinity());
  std::vector<double> nsFrame, ratio, floorRatio, denormalRatio, silenceRatio, worstRaw, medianRaw;
  for (int rep = 0; rep < o.reps; ++rep) {
    double refNsChannelSample = 0.0;
    if (ref) {
      ref->pass(warm, false);
      refNsChannelSample = ref->pass(prog, false).runNs / double(prog.frames) / ref->channels();
    }
    double floorNsFrame = 0.0;
    if (floorCase) {
      floorCase->pass(warm, false);
      floorNsFrame = floorCase->pass(prog, false).runNs / double(prog.frames);
    }
    plugin.pass(warm, false);
    const PassResult p = plugin.pass(prog, true);
    const PassResult dn = plugin.pass(denormal, false);
    const PassResult sl = plugin.pass(quiet, false);
    checkPass(o, row, firstProg, p, true, "programme");
    checkPass(o, row, firstDenormal, dn, false, "subnormal");
    checkPass(o, row, firstQuiet, sl, false, "silence");
    row.outputPeakDb = toDb(p.outputPeak);
    row.outputHash = (p.outputHash * 1099511628211ull ^ dn.outputHash) * 1099511628211ull ^ sl.outputHash;

    const double perFrame = p.runNs / double(prog.frames);
    nsFrame.push_back(perFrame);
    if (ref) ratio.push_back(perFrame / row.channels / refNsChannelSample);
    if (floorCase) floorRatio.push_back(perFrame / floorNsFrame);
    denormalRatio.push_back((dn.runNs / double(denormal.frames)) / perFrame);
    silenceRatio.push_back((sl.runNs / double(quiet.frames)) / perFrame);
    for (std::size_t b = 0; b < blocks; ++b) fastest[b] = std::min(fastest[b], p.blockNs[b]);
    // The last block may be short; leave it out of the block statistics.
    const std::vector<double> full(p.blockNs.begin(), p.blockNs.begin() + std::max<std::size_t>(1, blocks - 1));
    worstRaw.push_back(*std::max_element(full.begin(), full.end()));
    medianRaw.push_back(median(full));
  }
  row.nsPerFrame = median(nsFrame);
  row.nsPerChannelSample = row.nsPerFrame / row.channels;
  row.ratio = ref ? median(ratio) : std::numeric_limits<double>::quiet_NaN();
  if (floorCase) row.floorRatio = median(floorRatio);
  row.denormalRatio = median(denormalRatio);
  row.silenceRatio = median(silenceRatio);
  const std::vector<double> steady(fastest.begin(), fastest.begin() + std::max<std::size_t>(1, blocks - 1));
  row.medianBlockNs = median(steady);
  row.worstOverMedianBlock = *std::max_element(steady.begin(), steady.end()) / row.medianBlockNs;
  row.rawWorstOverMedianBlock = median(worstRaw) / median(medianRaw);
  if (o.check && !(row.nsPerFrame > 0.0 && std::isfinite(row.nsPerFrame))) {
    if (!row.failed) row.problem = "no time measured";
    row.failed = true;
  }
  return row;
}

std::string fixed(double v, int digits) {
  if (!std::isfinite(v)) return "n/a";
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", digits, v);
  return buf;
}

std::string hex(uint64_t v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(v));
  return buf;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    const Options o = parse(argc, argv);

    if (o.callgrindChild >= 0) {
      if (o.callgrindChild >= static_cast<int>(o.cases.size())) return 2;
      const Material prog = zentiq::bench::programme(o.rate, o.cgSeconds);
      Plugin plugin(o.cases[o.callgrindChild], o.rate, o.block);
      plugin.pass(prog, false, true);
      return 0;
    }

    const CaseSpec* refSpec = nullptr;
    if (!o.noReference) {
      refSpec = &o.cases.front();
      if (!o.reference.empty()) {
        refSpec = nullptr;
        for (const auto& c : o.cases)
          if (c.name == o.reference) refSpec = &c;
        if (!refSpec) usage("no case named '" + o.reference + "' for --reference");
      }
    }

    const Material prog = zentiq::bench::programme(o.rate, o.seconds);
    const Material denormal = zentiq::bench::subnormal(o.rate, o.seconds);
    const Material quiet = zentiq::bench::silence(o.rate, o.seconds);
    const Material warm = zentiq::bench::programme(o.rate, std::min(o.seconds, 0.5));
    const double ticks = tscPerNs();

    const bool counting = o.instructions && onPath("valgrind");
    std::string cgDir = o.callgrindDir;
    bool tempDir = false;
    if (counting && cgDir.empty()) {
      char tmpl[] = "/tmp/zentiq-bench-XXXXXX";
      if (!::mkdtemp(tmpl)) throw std::runtime_error("cannot make a temporary folder");
      cgDir = tmpl;
      tempDir = true;
    } else if (counting && ::mkdir(cgDir.c_str(), 0777) != 0 && errno != EEXIST) {
      throw std::runtime_error("cannot make " + cgDir);
    }

    std::vector<Row> rows;
    bool failed = false;
    for (std::size_t i = 0; i < o.cases.size(); ++i) {
      const CaseSpec* floorSpec = nullptr;
      for (const auto& c : o.cases)
        if (!o.floors[i].empty() && c.name == o.floors[i]) floorSpec = &c;
      Row row = measure(o, o.cases[i], refSpec, floorSpec, prog, denormal, quiet, warm);
      if (counting) {
        const std::string out = cgDir + "/" + fileName(o.cases[i].name) + ".callgrind";
        const double ir = countInstructions(argc, argv, static_cast<int>(i), out);
        const std::size_t cgFrames = static_cast<std::size_t>(o.cgSeconds * o.rate);
        if (ir >= 0.0)
          row.instrPerFrame = ir / double(cgFrames);
        else
          std::cerr << "zentiq-bench: callgrind failed for '" << row.name << "' (see " << out << ".log)\n";
        if (tempDir) {
          std::remove(out.c_str());
          std::remove((out + ".log").c_str());
        }
      }
      failed = failed || row.failed;
      rows.push_back(row);
    }
    if (tempDir) ::rmdir(cgDir.c_str());

    const std::string refName = refSpec ? refSpec->name : "reference";
    std::cout << "| case | instr/frame | ns/frame | cycles/frame | ratio vs floor | ns/channel-sample | ratio vs "
              << refName << " | worst block / median block | denormal cost ratio | silence cost ratio |\n"
              << "|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|\n";
    for (std::size_t i = 0; i < rows.size(); ++i) {
      const Row& r = rows[i];
      std::cout << "| " << r.name << " | " << fixed(r.instrPerFrame, 1) << " | " << fixed(r.nsPerFrame, 2) << " | "
                << fixed(r.nsPerFrame * ticks, 1) << " | " << fixed(r.floorRatio, 2) << " | "
                << fixed(r.nsPerChannelSample, 2) << " | " << fixed(r.ratio, 2) << " | "
                << fixed(r.worstOverMedianBlock, 2) << " | " << fixed(r.denormalRatio, 2) << " | "
                << fixed(r.silenceRatio, 2) << " |\n";
    }
    std::cout << "\n"
              << fixed(o.rate, 0) << " Hz, block " << o.block << ", " << fixed(o.seconds, 1) << " s of material, "
              << o.reps << " repetitions after a warm-up, clock overhead "
              << fixed(zentiq::benchhost::clockOverheadNs(), 1) << " ns per run call subtracted; cycles of the "
              << "time-stamp counter at " << fixed(ticks, 2) << " per ns";
    if (counting)
      std::cout << "; instructions over " << fixed(o.cgSeconds, 1) << " s under callgrind";
    else if (o.instructions)
      std::cout << "; valgrind not found, no instruction counts";
    std::cout << ".\n\n| case | channels | median block (us) | raw worst / median block | output peak (dBFS) | output "
                 "hash |\n"
                 "|---|---:|---:|---:|---:|---|\n";
    for (const Row& r : rows)
      std::cout << "| " << r.name << " | " << r.channels << " | " << fixed(r.medianBlockNs / 1000.0, 2) << " | "
                << fixed(r.rawWorstOverMedianBlock, 2) << " | " << fixed(r.outputPeakDb, 2) << " | "
                << hex(r.outputHash) << " |\n";
    std::cout.flush();
    for (const Row& r : rows)
      if (r.failed) std::cerr << "zentiq-bench: check failed for '" << r.name << "': " << r.problem << "\n";
    if (o.check) std::cout << (failed ? "check: FAILED\n" : "check: passed\n");
    return failed ? 1 : 0;
  } catch (const std::exception& e) {
    std::cerr << "zentiq-bench: " << e.what() << "\n";
    return 1;
  }
}
