// zentiq-quality: the measurements of scripts/quality.sh.
//
//   zentiq-quality measure FILE          levels: reference and libebur128 true
//                                        peak, sample peak, loudness, LRA, RMS, crest
//   zentiq-quality truepeak FILE         the reference true peak only
//   zentiq-quality gain DB IN OUT        IN scaled by DB
//   zentiq-quality ladspa [--block N] --plugin LIB --label LABEL
//                  [--control "Port name=value"]... IN OUT
//                                        IN through a LADSPA plug-in (a mono
//                                        plug-in runs once per channel)
//   zentiq-quality staged --drive DB --ceiling DB --stages N [--isp 0|1]
//                  [--link M] IN OUT     IN through the staged maximizer
//                                        (src/host/chain.h, blocks of 256);
//                                        prints each stage's controls
//   zentiq-quality steady OUT --tones HZ,HZ.. --settle S --window S
//   zentiq-quality pump OUT --tone HZ --reference FROM,TO --from S
//   zentiq-quality hits IN OUT --onsets S,S,..
//   zentiq-quality trace IN OUT --from S --to S --step S --name NAME
//                                        TSV lines "NAME<tab>seconds<tab>gain dB"
//   zentiq-quality scatter-plot TSV PNG --title T --x-label X --y-label Y
//   zentiq-quality trace-plot TSV PNG --title T
//   zentiq-quality selftest              the reference meter on known signals
// Results are printed as key=value pairs, one line.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "analysis.h"
#include "host.h"
#include "host/chain.h"
#include "meter.h"
#include "plot.h"

namespace zq = zentiq::quality;
using zentiq::bench::Material;

namespace {

[[noreturn]] void usage(const std::string& why) {
  std::cerr << "zentiq-quality: " << why << "\n(see the comment at the top of tools/quality/main.cpp)\n";
  std::exit(2);
}

double number(const std::string& s) {
  char* end = nullptr;
  const double v = std::strtod(s.c_str(), &end);
  if (s.empty() || *end) usage("not a number: '" + s + "'");
  return v;
}

std::vector<double> numbers(const std::string& s) {
  std::vector<double> v;
  std::stringstream ss(s);
  std::string item;
  while (std::getline(ss, item, ',')) v.push_back(number(item));
  return v;
}

// Positional arguments and --options (each with one value; --control repeats).
struct Args {
  std::vector<std::string> positional;
  std::map<std::string, std::string> option;
  std::vector<std::string> controls;
  std::string get(const std::string& name) const {
    const auto it = option.find(name);
    if (it == option.end()) usage("missing --" + name);
    return it->second;
  }
};

Args parse(int argc, char** argv, int first) {
  Args a;
  for (int i = first; i < argc; ++i) {
    const std::string s = argv[i];
    if (s.rfind("--", 0) == 0) {
      if (i + 1 >= argc) usage("missing value after " + s);
      if (s == "--control")
        a.controls.push_back(argv[++i]);
      else
        a.option[s.substr(2)] = argv[++i];
    } else {
      a.positional.push_back(s);
    }
  }
  return a;
}

void need(const Args& a, std::size_t n) {
  if (a.positional.size() != n) usage("expected " + std::to_string(n) + " file arguments");
}

std::string fixed(double v, int digits = 3) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", digits, v);
  return buf;
}

Material renderLadspa(const Args& a, const Material& in) {
  zentiq::benchhost::CaseSpec wanted;
  wanted.library = a.get("plugin");
  wanted.label = a.get("label");
  wanted.name = wanted.label;
  for (const auto& c : a.controls) {
    const auto eq = c.rfind('=');
    if (eq == std::string::npos || eq == 0) usage("control must be \"Port name=value\": '" + c + "'");
    wanted.controls.emplace_back(c.substr(0, eq), static_cast<float>(number(c.substr(eq + 1))));
  }
  const std::size_t block = a.option.count("block") ? static_cast<std::size_t>(number(a.get("block"))) : 256;
  zentiq::benchhost::Plugin first(wanted, in.rate, block);
  const std::size_t n = in.channel.size();
  if (std::size_t(first.channels()) == n) return first.render(in);
  if (first.channels() != 1)
    usage("plug-in has " + std::to_string(first.channels()) + " inputs, file " + std::to_string(n));
  // A mono plug-in on every channel, one instance each, as a host would.
  Material out = in;
  for (std::size_t c = 0; c < n; ++c) {
    Material one;
    one.rate = in.rate;
    one.frames = in.frames;
    one.channel = {in.channel[c]};
    std::unique_ptr<zentiq::benchhost::Plugin> own;
    if (c) own = std::make_unique<zentiq::benchhost::Plugin>(wanted, in.rate, block);
    out.channel[c] = (c ? *own : first).render(one).channel.at(0);
  }
  return out;
}

// The staged maximizer of the library's objects linked in, as the LV2
// maximizers run it: one chain of the file's layout, activated once.
Material renderStaged(const Args& a, const Material& in) {
  using zentiq::StagedChain;
  const std::size_t n = in.channel.size();
  if (n != 1 && n != 2 && n != 6)
    usage("the staged maximizer takes 1, 2 or 6 channels, the file has " + std::to_string(n));
  const StagedChain::Layout layout =
      n == 1 ? StagedChain::Layout::mono : (n == 2 ? StagedChain::Layout::stereo : StagedChain::Layout::surround);
  StagedChain chain(layout, static_cast<unsigned long>(std::lround(in.rate)));
  if (!chain.ok()) throw std::runtime_error("the staged maximizer could not be created");
  StagedChain::Controls c;
  c.drive = static_cast<float>(number(a.get("drive")));
  c.ceiling = static_cast<float>(number(a.get("ceiling")));
  c.stages = static_cast<float>(number(a.get("stages")));
  c.isp = a.option.count("isp") ? static_cast<float>(number(a.get("isp"))) : 1.0f;
  c.linkMode = a.option.count("link") ? static_cast<float>(number(a.get("link"))) : 1.0f;
  chain.setControls(c);
  const zentiq::StagePlan& plan = chain.plan();
  for (int k = 0; k < plan.count; ++k)
    std::cout << (k ? " " : "") << "stage" << k + 1 << "=" << -double(plan.stage[k].thresholdCode) / 10.0 << ","
              << -double(plan.stage[k].outputCode) / 10.0;
  std::cout << "\n";
  Material out = in;
  chain.activate();
  constexpr std::size_t kBlock = 256;
  float* io[StagedChain::kMaxChannels];
  for (std::size_t at = 0; at < in.frames; at += kBlock) {
    for (std::size_t ch = 0; ch < n; ++ch) io[ch] = out.channel[ch].data() + at;
    chain.run(io, io, std::min(kBlock, in.frames - at));
  }
  return out;
}

std::vector<zq::Series> readSeries(const std::string& path) {
  std::ifstream f(path);
  if (!f) usage("cannot read " + path);
  std::vector<zq::Series> s;
  std::string line;
  while (std::getline(f, line)) {
    std::stringstream ss(line);
    std::string name, x, y;
    if (!std::getline(ss, name, '\t') || !std::getline(ss, x, '\t') || !std::getline(ss, y, '\t')) continue;
    if (s.empty() || s.back().name != name) s.push_back({name, {}, {}});
    s.back().x.push_back(std::strtod(x.c_str(), nullptr));
    s.back().y.push_back(std::strtod(y.c_str(), nullptr));
  }
  return s;
}

Material sine(double rate, double seconds, double hz, double phase, double amplitude) {
  Material m;
  m.rate = rate;
  m.frames = static_cast<std::size_t>(seconds * rate);
  m.channel.assign(1, std::vector<float>(m.frames));
  // 50 ms raised-cosine fades: an abrupt start would ring past the amplitude.
  const double fade = 0.05 * rate;
  for (std::size_t i = 0; i < m.frames; ++i) {
    const double edge = std::min(double(i), double(m.frames - 1 - i));
    const double w = edge < fade ? 0.5 - 0.5 * std::cos(M_PI * edge / fade) : 1.0;
    m.channel[0][i] = static_cast<float>(w * amplitude * std::sin(2 * M_PI * hz * double(i) / rate + phase));
  }
  return m;
}

// The reference meter against signals whose true peak is known (faded in and
// out): a sine at a quarter of the rate sampled 45 degrees off its crests
// (samples 3.01 dB under the true peak), one at 0.45 of the rate, and one at
// 997 Hz.
int selftest() {
  struct Case {
    double hz, phase, amplitude;
  } cases[] = {{12000, M_PI / 4, 1.0}, {21600, 0.3, 0.5}, {997, 0.1, 0.8}};
  int failed = 0;
  for (const Case& c : cases) {
    const Material m = sine(48000, 1.0, c.hz, c.phase, c.amplitude);
    const double tp = zq::toDb(zq::truePeak16(m)), want = zq::toDb(c.amplitude);
    const bool ok = std::fabs(tp - want) < 0.02;
    std::cout << (ok ? "ok  " : "FAIL") << " sine " << c.hz << " Hz: true peak " << fixed(tp) << " dBTP, expected "
              << fixed(want) << "\n";
    failed += !ok;
  }
  const Material quarter = sine(48000, 1.0, 12000, M_PI / 4, 1.0);
  const zq::Levels l = zq::measure(quarter);
  const bool ok = std::fabs(l.samplePeakDb + 3.0103) < 0.01;
  std::cout << (ok ? "ok  " : "FAIL") << " sample peak of the quarter-rate sine " << fixed(l.samplePeakDb) << " dBFS\n";
  failed += !ok;
  return failed ? 1 : 0;
}

int run(int argc, char** argv) {
  if (argc < 2) usage("no command");
  const std::string cmd = argv[1];
  if (cmd == "selftest") return selftest();
  const Args a = parse(argc, argv, 2);
  if (cmd == "measure") {
    need(a, 1);
    const zq::Levels l = zq::measure(zq::readSound(a.positional[0]));
    std::cout << "tp16=" << fixed(l.truePeak16Db) << " tp_tool=" << fixed(l.truePeakToolDb)
              << " sample_peak=" << fixed(l.samplePeakDb) << " lufs=" << fixed(l.lufs) << " lra=" << fixed(l.lra)
              << " rms=" << fixed(l.rmsDb) << " crest=" << fixed(l.crestDb) << "\n";
  } else if (cmd == "truepeak") {
    need(a, 1);
    std::cout << "tp16=" << fixed(zq::toDb(zq::truePeak16(zq::readSound(a.positional[0]))), 4) << "\n";
  } else if (cmd == "gain") {
    need(a, 3);
    const double g = std::pow(10.0, number(a.positional[0]) / 20.0);
    Material m = zq::readSound(a.positional[1]);
    for (auto& c : m.channel)
      for (float& v : c) v = static_cast<float>(v * g);
    zq::writeSound(a.positional[2], m);
  } else if (cmd == "ladspa") {
    need(a, 2);
    zq::writeSound(a.positional[1], renderLadspa(a, zq::readSound(a.positional[0])));
  } else if (cmd == "staged") {
    need(a, 2);
    zq::writeSound(a.positional[1], renderStaged(a, zq::readSound(a.positional[0])));
  } else if (cmd == "steady") {
    need(a, 1);
    const double d = zq::steadyDistortionDb(zq::readSound(a.positional[0]), numbers(a.get("tones")),
                                            number(a.get("settle")), number(a.get("window")));
    std::cout << "distortion_db=" << fixed(d, 2) << "\n";
  } else if (cmd == "pump") {
    need(a, 1);
    const std::vector<double> ref = numbers(a.get("reference"));
    if (ref.size() != 2) usage("--reference FROM,TO");
    const zq::Pumping p =
        zq::pumping(zq::readSound(a.positional[0]), number(a.get("tone")), ref[0], ref[1], number(a.get("from")));
    std::cout << "pump_mean_db=" << fixed(p.meanLossDb, 2) << " pump_depth_db=" << fixed(p.depthDb, 2) << "\n";
  } else if (cmd == "hits") {
    need(a, 2);
    const Material in = zq::readSound(a.positional[0]), out = zq::readSound(a.positional[1]);
    const std::vector<double> onsets = numbers(a.get("onsets"));
    const std::size_t delay = zq::delayOf(in, out, onsets.front() - 0.5, onsets.front() + 1.5, 4800);
    std::cout << "delay=" << delay << " transient_drop_db=" << fixed(zq::transientDropDb(in, out, delay, onsets), 2)
              << "\n";
  } else if (cmd == "trace") {
    need(a, 2);
    const Material in = zq::readSound(a.positional[0]), out = zq::readSound(a.positional[1]);
    const double from = number(a.get("from")), to = number(a.get("to")), step = number(a.get("step"));
    const std::size_t delay = zq::delayOf(in, out, from, to, 4800);
    const std::vector<double> g = zq::gainTrace(in, out, delay, from, to, step);
    for (std::size_t i = 0; i < g.size(); ++i)
      std::cout << a.get("name") << "\t" << fixed(from + step * double(i), 4) << "\t" << fixed(g[i]) << "\n";
  } else if (cmd == "scatter-plot") {
    need(a, 2);
    zq::scatterPlot(readSeries(a.positional[0]), a.get("title"), a.get("x-label"), a.get("y-label"), a.positional[1]);
  } else if (cmd == "trace-plot") {
    need(a, 2);
    zq::tracePlot(readSeries(a.positional[0]), a.get("title"), "gain (dB)", a.positional[1]);
  } else {
    usage("unknown command '" + cmd + "'");
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const std::exception& e) {
    std::cerr << "zentiq-quality: " << e.what() << "\n";
    return 1;
  }
}
