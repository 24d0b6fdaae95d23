// hostref: the suite's own side of the real-host tests.
//
//   hostref gen  <channels> <rate> <frames> <seed> <out> [pcm16]
//       writes a test signal: tones, noise bursts and hard transients that
//       drive the limiter well past any threshold, different in every
//       channel; with pcm16 every sample lies on the 16-bit grid, so that
//       16- and 32-bit integer hosts carry the input without any rounding.
//   hostref run  <label> <rate> <block> <in> <out> [pre=N] [post=N] [at=F:I=V...]
//                <controls...>
//       loads zentiq.so through LADSPA_PATH with dlopen, as a host does, and
//       runs the plug-in with that label on the input in blocks of <block>
//       frames, controls given in port order. pre/post add zero frames
//       before and after the input (hosts that play a quantum of silence).
//       at=F:I=V sets control I (counted in port order from 0) to V from
//       frame F of the run (pre frames included) on: a run call starts at F
//       (a host that changes a control between two buffers).
//   hostref cmp  <reference> <host output> <channels> tol=T delay=N ceiling=DB[,DB...]
//                [offset=K] [skip=S] [frames=F]
//       compares the host's output, from frame K on, with the reference from
//       frame S on (F frames of it, or all the rest); S = the delay checks a
//       recipe that compensates it:
//       bit for bit when T is 0, else |difference| <= T. Also checks that the
//       first N frames are silent and frame N is not (the delay the host does
//       not compensate), and that no sample exceeds its channel's ceiling
//       (one value for all channels, or one per channel).
//   hostref plan <drive dB> <ceiling dB> <isp 0|1> <stages>
//       prints the stage controls of the staged maximizer (host/stages.h),
//       one line per stage: threshold and output control in dB and the
//       detection switch, the settings at which the limiters run in series
//       give its output.
//
// Files ending in .raw are interleaved little-endian float32; anything else
// goes through libsndfile (WAV, read as float).
#include <dlfcn.h>
#include <ladspa.h>
#include <sndfile.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "host/stages.h"

namespace {

struct Audio {
  int channels = 0;
  int rate = 0;
  std::vector<float> samples;  // interleaved
  size_t frames() const { return channels ? samples.size() / channels : 0; }
};

bool endsWith(const std::string& s, const char* tail) {
  const size_t n = std::strlen(tail);
  return s.size() >= n && s.compare(s.size() - n, n, tail) == 0;
}

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "hostref: %s\n", what.c_str());
  std::exit(2);
}

Audio readAudio(const std::string& path, int channels) {
  Audio a;
  if (endsWith(path, ".raw")) {
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) fail("cannot open " + path);
    std::vector<float> buf(65536);
    size_t n;
    while ((n = std::fread(buf.data(), sizeof(float), buf.size(), f)) > 0)
      a.samples.insert(a.samples.end(), buf.begin(), buf.begin() + n);
    std::fclose(f);
    a.channels = channels;
    a.samples.resize(a.samples.size() / channels * channels);
    return a;
  }
  SF_INFO info{};
  SNDFILE* sf = sf_open(path.c_str(), SFM_READ, &info);
  if (!sf) fail("cannot read " + path + ": " + sf_strerror(nullptr));
  a.channels = info.channels;
  a.rate = info.samplerate;
  a.samples.resize(static_cast<size_t>(info.frames) * info.channels);
  // Integer files are scaled by 2^-(bits-1), exactly; no clipping of floats.
  sf_command(sf, SFC_SET_NORM_FLOAT, nullptr, SF_TRUE);
  const sf_count_t got = sf_readf_float(sf, a.samples.data(), info.frames);
  a.samples.resize(static_cast<size_t>(got) * info.channels);
  sf_close(sf);
  if (channels && channels != a.channels)
    fail(path + ": expected " + std::to_string(channels) + " channels, found " + std::to_string(a.channels));
  return a;
}

void writeAudio(const std::string& path, const Audio& a, bool pcm16) {
  if (endsWith(path, ".raw")) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) fail("cannot create " + path);
    if (std::fwrite(a.samples.data(), sizeof(float), a.samples.size(), f) != a.samples.size())
      fail("short write to " + path);
    std::fclose(f);
    return;
  }
  SF_INFO info{};
  info.channels = a.channels;
  info.samplerate = a.rate;
  info.format = SF_FORMAT_WAV | (pcm16 ? SF_FORMAT_PCM_16 : SF_FORMAT_FLOAT);
  SNDFILE* sf = sf_open(path.c_str(), SFM_WRITE, &info);
  if (!sf) fail("cannot create " + path + ": " + sf_strerror(nullptr));
  // Grid values convert exactly; nothing is clipped because none reaches 1.0.
  sf_command(sf, SFC_SET_NORM_FLOAT, nullptr, SF_TRUE);
  if (sf_writef_float(sf, a.samples.data(), a.frames()) != static_cast<sf_count_t>(a.frames()))
    fail("short write to " + path);
  sf_close(sf);
}

// --- gen ----------------------------------------------------------------

struct Lcg {
  uint32_t s;
  float uniform() {  // in [-1, 1)
    s = s * 1664525u + 1013904223u;
    return static_cast<float>(static_cast<int32_t>(s)) * (1.0f / 2147483648.0f);
  }
};

int gen(int argc, char** argv) {
  if (argc < 6) fail("gen <channels> <rate> <frames> <seed> <out> [pcm16]");
  Audio a;
  a.channels = std::atoi(argv[1]);
  a.rate = std::atoi(argv[2]);
  const long frames = std::atol(argv[3]);
  Lcg rng{static_cast<uint32_t>(std::strtoul(argv[4], nullptr, 10))};
  const bool pcm16 = argc > 6 && std::strcmp(argv[6], "pcm16") == 0;
  a.samples.resize(static_cast<size_t>(frames) * a.channels);
  const double fs = a.rate;
  for (int ch = 0; ch < a.channels; ++ch) {
    const double f1 = 110.0 * (ch + 1), f2 = 1234.5 + 321.0 * ch;
    const long burstPeriod = a.rate / 7 + 97 * ch;
    for (long i = 0; i < frames; ++i) {
      // A loud tone pair whose level swells and falls...
      const double t = i / fs;
      const double swell = 0.35 + 0.3 * std::sin(2.0 * M_PI * (0.7 + 0.2 * ch) * t);
      double x = swell * (0.7 * std::sin(2.0 * M_PI * f1 * t) + 0.3 * std::sin(2.0 * M_PI * f2 * t));
      // ...noise bursts in some stretches of each channel...
      if ((i / burstPeriod) % 3 == static_cast<long>(ch % 3)) x += 0.45 * rng.uniform();
      // ...and hard clicks near full scale, alternating sign.
      if (i % (burstPeriod * 2 + 13) == 5) x = (i & 1) ? -0.999 : 0.999;
      // The first frame is never silent, so the delay can be read off.
      if (i == 0) x = 0.5 + 0.01 * ch;
      float v = static_cast<float>(x);
      if (v > 0.999f) v = 0.999f;
      if (v < -0.999f) v = -0.999f;
      if (pcm16) v = std::nearbyint(v * 32768.0f) / 32768.0f;
      a.samples[static_cast<size_t>(i) * a.channels + ch] = v;
    }
  }
  writeAudio(argv[5], a, pcm16);
  return 0;
}

// --- run ----------------------------------------------------------------

const LADSPA_Descriptor* findPlugin(const char* label, void** libOut) {
  const char* path = std::getenv("LADSPA_PATH");
  if (!path || !*path) fail("LADSPA_PATH is not set");
  std::string dirs = path;
  size_t start = 0;
  while (start <= dirs.size()) {
    size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    const std::string file = dirs.substr(start, end - start) + "/zentiq.so";
    start = end + 1;
    void* lib = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!lib) continue;
    auto entry = reinterpret_cast<LADSPA_Descriptor_Function>(dlsym(lib, "ladspa_descriptor"));
    for (unsigned long i = 0; entry; ++i) {
      const LADSPA_Descriptor* d = entry(i);
      if (!d) break;
      if (std::strcmp(d->Label, label) == 0) {
        *libOut = lib;
        return d;
      }
    }
    dlclose(lib);
  }
  fail(std::string("no plug-in ") + label + " in zentiq.so on LADSPA_PATH");
}

int run(int argc, char** argv) {
  if (argc < 6) fail("run <label> <rate> <block> <in> <out> [pre=N] [post=N] <controls...>");
  const char* label = argv[1];
  const unsigned long rate = std::strtoul(argv[2], nullptr, 10);
  const size_t block = std::strtoul(argv[3], nullptr, 10);
  if (block == 0) fail("block must be positive");
  size_t pre = 0, post = 0;
  std::vector<float> controls;
  struct Change {
    size_t frame;
    size_t control;
    float value;
  };
  std::vector<Change> changes;  // in the order given, which must be by frame
  for (int i = 6; i < argc; ++i) {
    if (std::strncmp(argv[i], "pre=", 4) == 0)
      pre = std::strtoul(argv[i] + 4, nullptr, 10);
    else if (std::strncmp(argv[i], "post=", 5) == 0)
      post = std::strtoul(argv[i] + 5, nullptr, 10);
    else if (std::strncmp(argv[i], "at=", 3) == 0) {
      char* p = argv[i] + 3;
      Change c{};
      c.frame = std::strtoul(p, &p, 10);
      if (*p++ != ':') fail("at=F:I=V expected");
      c.control = std::strtoul(p, &p, 10);
      if (*p++ != '=') fail("at=F:I=V expected");
      c.value = std::strtof(p, nullptr);
      if (!changes.empty() && c.frame < changes.back().frame) fail("at= out of frame order");
      changes.push_back(c);
    } else
      controls.push_back(std::strtof(argv[i], nullptr));
  }

  void* lib = nullptr;
  const LADSPA_Descriptor* d = findPlugin(label, &lib);
  std::vector<unsigned long> audioIn, audioOut, controlIn;
  for (unsigned long p = 0; p < d->PortCount; ++p) {
    const LADSPA_PortDescriptor k = d->PortDescriptors[p];
    if (LADSPA_IS_PORT_CONTROL(k))
      controlIn.push_back(p);
    else if (LADSPA_IS_PORT_INPUT(k))
      audioIn.push_back(p);
    else
      audioOut.push_back(p);
  }
  if (controls.size() != controlIn.size())
    fail(std::string(label) + " takes " + std::to_string(controlIn.size()) + " controls");
  for (const Change& c : changes)
    if (c.control >= controls.size()) fail("at=: no control " + std::to_string(c.control));

  const int channels = static_cast<int>(audioIn.size());
  Audio in = readAudio(argv[4], channels);
  in.channels = channels;
  const size_t frames = pre + in.frames() + post;
  std::vector<float> src(frames * channels, 0.0f);
  std::copy(in.samples.begin(), in.samples.end(), src.begin() + pre * channels);

  LADSPA_Handle h = d->instantiate(d, rate);
  if (!h) fail("instantiate failed");
  for (size_t c = 0; c < controlIn.size(); ++c) d->connect_port(h, controlIn[c], &controls[c]);
  std::vector<std::vector<float>> ibuf(channels, std::vector<float>(block));
  std::vector<std::vector<float>> obuf(channels, std::vector<float>(block));
  for (int ch = 0; ch < channels; ++ch) {
    d->connect_port(h, audioIn[ch], ibuf[ch].data());
    d->connect_port(h, audioOut[ch], obuf[ch].data());
  }
  if (d->activate) d->activate(h);

  Audio out;
  out.channels = channels;
  out.rate = static_cast<int>(rate);
  out.samples.resize(frames * channels);
  size_t next = 0;  // the first change not yet applied
  for (size_t at = 0, n = 0; at < frames; at += n) {
    for (; next < changes.size() && changes[next].frame <= at; ++next)
      controls[changes[next].control] = changes[next].value;
    n = std::min(block, frames - at);
    if (next < changes.size()) n = std::min(n, changes[next].frame - at);
    for (size_t i = 0; i < n; ++i)
      for (int ch = 0; ch < channels; ++ch) ibuf[ch][i] = src[(at + i) * channels + ch];
    d->run(h, n);
    for (size_t i = 0; i < n; ++i)
      for (int ch = 0; ch < channels; ++ch) out.samples[(at + i) * channels + ch] = obuf[ch][i];
  }
  d->cleanup(h);
  dlclose(lib);
  writeAudio(argv[5], out, false);
  return 0;
}

// --- cmp ----------------------------------------------------------------

uint32_t bitsOf(float v) {
  uint32_t u;
  std::memcpy(&u, &v, sizeof u);
  return u;
}

int cmp(int argc, char** argv) {
  if (argc < 4) fail("cmp <reference> <host output> <channels> tol=T delay=N ceiling=DB[,DB...] [offset=K]");
  const int channels = std::atoi(argv[3]);
  double tol = 0.0;
  std::vector<double> ceilingDb;
  long delay = -1, offset = 0;
  size_t limit = 0, skip = 0;
  for (int i = 4; i < argc; ++i) {
    if (std::strncmp(argv[i], "tol=", 4) == 0)
      tol = std::strtod(argv[i] + 4, nullptr);
    else if (std::strncmp(argv[i], "delay=", 6) == 0)
      delay = std::atol(argv[i] + 6);
    else if (std::strncmp(argv[i], "ceiling=", 8) == 0)
      for (char* p = argv[i] + 8; *p;) {
        ceilingDb.push_back(std::strtod(p, &p));
        if (*p == ',')
          ++p;
        else if (*p)
          fail("bad ceiling list");
      }
    else if (std::strncmp(argv[i], "offset=", 7) == 0)
      offset = std::atol(argv[i] + 7);
    else if (std::strncmp(argv[i], "skip=", 5) == 0)
      skip = std::strtoul(argv[i] + 5, nullptr, 10);
    else if (std::strncmp(argv[i], "frames=", 7) == 0)
      limit = std::strtoul(argv[i] + 7, nullptr, 10);
    else
      fail(std::string("unknown option ") + argv[i]);
  }
  if (offset < 0) fail("negative offset");
  Audio ref = readAudio(argv[1], channels);
  if (skip > ref.frames()) fail("skip beyond the reference");
  ref.samples.erase(ref.samples.begin(), ref.samples.begin() + skip * channels);
  const Audio host = readAudio(argv[2], channels);
  const size_t wanted = limit ? limit : ref.frames();
  if (host.frames() < static_cast<size_t>(offset) + wanted)
    fail("host output too short: " + std::to_string(host.frames()) + " frames, " + std::to_string(offset + wanted) +
         " wanted");
  const size_t frames = std::min(wanted, ref.frames());

  int failures = 0;
  // 1. The host's output equals the plug-in's own output.
  double maxDiff = 0.0;
  size_t mismatches = 0, first = 0;
  for (size_t i = 0; i < frames * channels; ++i) {
    const float r = ref.samples[i];
    const float h = host.samples[i + offset * channels];
    const bool same = tol == 0.0 ? bitsOf(r) == bitsOf(h) : std::fabs(static_cast<double>(r) - h) <= tol;
    maxDiff = std::max(maxDiff, std::fabs(static_cast<double>(r) - h));
    if (!same && mismatches++ == 0) first = i;
  }
  std::printf("compared %zu frames x %d channels: max |difference| %.3g (%s)\n", frames, channels, maxDiff,
              maxDiff > 0 ? (std::to_string(20 * std::log10(maxDiff)) + " dBFS").c_str() : "bit for bit");
  if (mismatches) {
    std::printf("FAIL: %zu samples differ beyond %g; first at frame %zu channel %zu: ref %.9g host %.9g\n", mismatches,
                tol, first / channels, first % channels, ref.samples[first], host.samples[first + offset * channels]);
    ++failures;
  }
  // 2. The delay: silence for exactly `delay` frames, then sound.
  if (delay >= 0) {
    long firstSound = -1;
    for (size_t i = 0; i < frames && firstSound < 0; ++i)
      for (int ch = 0; ch < channels; ++ch)
        if (host.samples[(i + offset) * channels + ch] != 0.0f) firstSound = static_cast<long>(i);
    std::printf("first non-zero output frame %ld, expected delay %ld\n", firstSound, delay);
    if (firstSound != delay) {
      std::printf("FAIL: delay differs\n");
      ++failures;
    }
  }
  // 3. Peaks under the ceiling (the quantised ceiling and the host's own
  //    rounding may lie a hair above the nominal value), and real signal.
  if (ceilingDb.empty()) ceilingDb.push_back(0.0);
  while (ceilingDb.size() < static_cast<size_t>(channels)) ceilingDb.push_back(ceilingDb.back());
  for (int ch = 0; ch < channels; ++ch) {
    const double ceiling = std::pow(10.0, ceilingDb[ch] / 20.0);
    double peak = 0.0, rms = 0.0;
    for (size_t i = offset; i < host.frames(); ++i)
      peak = std::max(peak, std::fabs(static_cast<double>(host.samples[i * channels + ch])));
    for (size_t i = 0; i < frames; ++i) rms += double(ref.samples[i * channels + ch]) * ref.samples[i * channels + ch];
    rms = std::sqrt(rms / std::max<size_t>(1, frames));
    std::printf("channel %d: output peak %.3f dBFS, ceiling %.2f dB, reference rms %.2f dBFS\n", ch,
                20 * std::log10(peak), ceilingDb[ch], 20 * std::log10(rms));
    if (peak > ceiling * 1.0002 + tol) {
      std::printf("FAIL: channel %d peak above its ceiling\n", ch);
      ++failures;
    }
    if (rms < ceiling * 0.05) {  // a silent or broken run must not pass
      std::printf("FAIL: channel %d of the reference is nearly silent\n", ch);
      ++failures;
    }
  }
  return failures ? 1 : 0;
}

// hostref sound <file> <channels>: prints the first frame in which a channel
// is not zero (-0.0 counts as zero), or the file's length if none is.
int sound(int argc, char** argv) {
  if (argc != 3) fail("sound <file> <channels>");
  const int channels = std::atoi(argv[2]);
  if (channels <= 0) fail("channels must be positive");
  const Audio a = readAudio(argv[1], channels);
  size_t first = 0;
  while (first < a.samples.size() && a.samples[first] == 0.0f) ++first;
  std::printf("%zu\n", first / static_cast<size_t>(channels));
  return 0;
}

int plan(int argc, char** argv) {
  if (argc != 5) fail("plan <drive dB> <ceiling dB> <isp 0|1> <stages>");
  const double drive = std::strtod(argv[1], nullptr), ceiling = std::strtod(argv[2], nullptr);
  const zentiq::StagePlan p = zentiq::planStages(static_cast<unsigned>(std::lround(drive * 10)),
                                                 static_cast<unsigned>(std::lround(-ceiling * 10)),
                                                 std::atoi(argv[3]) != 0, std::atoi(argv[4]));
  for (int k = 0; k < p.count; ++k)
    std::printf("%.1f %.1f %d\n", zentiq::levelValue(p.stage[k].thresholdCode),
                zentiq::levelValue(p.stage[k].outputCode), p.stage[k].isp ? 1 : 0);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && std::strcmp(argv[1], "gen") == 0) return gen(argc - 1, argv + 1);
  if (argc >= 2 && std::strcmp(argv[1], "run") == 0) return run(argc - 1, argv + 1);
  if (argc >= 2 && std::strcmp(argv[1], "cmp") == 0) return cmp(argc - 1, argv + 1);
  if (argc >= 2 && std::strcmp(argv[1], "sound") == 0) return sound(argc - 1, argv + 1);
  if (argc >= 2 && std::strcmp(argv[1], "plan") == 0) return plan(argc - 1, argv + 1);
  std::fprintf(stderr, "usage: hostref gen|run|cmp|sound|plan ...\n");
  return 2;
}
