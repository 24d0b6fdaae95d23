// What the tool's tests share: temporary folders, running a program with
// its output captured, sound files generated, written, read and measured,
// and the plug-in run directly as the reference (by the shared host).
#pragma once

#include <ebur128.h>
#include <fcntl.h>
#include <signal.h>
#include <sndfile.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "meter.h"
#include "truepeak.h"

#include "support/host.h"
#include "support/library.h"
#include "support/signals.h"

extern char** environ;

namespace clitest {

namespace fs = std::filesystem;

// ---- files and processes

struct TempDir {
  fs::path path;
  TempDir() {
    std::string t = (fs::temp_directory_path() / "zentiq-cli-XXXXXX").string();
    std::vector<char> b(t.begin(), t.end());
    b.push_back(0);
    if (!mkdtemp(b.data())) std::abort();
    path = b.data();
    chmod(path.c_str(), 0755);
  }
  ~TempDir() {
    std::error_code ec;
    for (auto& e : fs::recursive_directory_iterator(path, ec)) chmod(e.path().c_str(), 0755);
    fs::remove_all(path, ec);
  }
  std::string operator/(const std::string& name) const { return (path / name).string(); }
};

struct Outcome {
  int code = -1;
  std::string out, err;
};

inline std::string slurp(const std::string& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// A program started in the background, stdout and stderr captured.
struct Running {
  pid_t pid = -1;
  std::string outPath, errPath;
  Outcome wait() {
    Outcome r;
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid) return r;
    r.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    r.out = slurp(outPath);
    r.err = slurp(errPath);
    unlink(outPath.c_str());
    unlink(errPath.c_str());
    return r;
  }
};

inline Running start(const std::vector<std::string>& args) {
  static int counter = 0;
  Running r;
  const std::string base =
      (fs::temp_directory_path() / ("zentiq-cli-bg-" + std::to_string(getpid()) + "-" + std::to_string(counter++)))
          .string();
  r.outPath = base + ".out";
  r.errPath = base + ".err";
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, r.outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&fa, 2, r.errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  if (posix_spawnp(&r.pid, argv[0], &fa, nullptr, argv.data(), environ) != 0) r.pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  return r;
}

// Runs argv to its end with stdout and stderr captured.
inline Outcome run(const std::vector<std::string>& args) { return start(args).wait(); }

// Waits until done() holds, polling, for at most a generous time; false if
// it never did.
inline bool waitUntil(const std::function<bool()>& done, double seconds = 60.0) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return done();
}

// The targets of a process's open descriptors (readlink of /proc/PID/fd/*).
inline std::vector<std::string> openFiles(pid_t pid) {
  std::vector<std::string> found;
  std::error_code ec;
  for (auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    std::error_code ec2;
    const fs::path target = fs::read_symlink(e.path(), ec2);
    if (!ec2) found.push_back(target.string());
  }
  return found;
}

// The descriptor of the output in progress, once the tool has opened it.
inline bool writingInto(pid_t pid, const fs::path& folder, std::string* target = nullptr) {
  for (const std::string& f : openFiles(pid))
    if (f.rfind(folder.string() + "/", 0) == 0) {
      if (target) *target = f;
      return true;
    }
  return false;
}

inline Outcome tool(std::vector<std::string> args) {
  if (args.empty() || args[0] != "analyze") args.push_back("--plugin=" ZENTIQ_PLUGIN);
  args.insert(args.begin(), ZENTIQ_CLI);
  return run(args);
}

inline bool toolAvailable(const char* name) {
  return run({"sh", "-c", std::string("command -v ") + name + " >/dev/null"}).code == 0;
}

inline std::vector<std::string> leftovers(const fs::path& dir) {
  std::vector<std::string> found;
  for (auto& e : fs::directory_iterator(dir))
    if (e.path().filename().string().find(".zentiq-") != std::string::npos) found.push_back(e.path().string());
  return found;
}

// ---- sound files

struct Audio {
  SF_INFO info{};
  std::vector<float> samples;  // interleaved
  std::int64_t frames() const { return info.frames; }
};

// Programme-like test material: tones on every channel, a low tone on the
// LFE slot of 5.1, and noise bursts every quarter second that make peaks;
// scaled so that the largest sample is `peak`.
inline std::vector<float> material(int channels, int rate, double seconds, double peak, unsigned seed = 1) {
  const std::int64_t n = static_cast<std::int64_t>(seconds * rate);
  std::vector<double> v(static_cast<std::size_t>(n) * channels);
  std::uint32_t s = 0x9e3779b9u * seed;
  for (std::int64_t i = 0; i < n; ++i) {
    const double t = double(i) / rate;
    const double tb = std::fmod(t, 0.25);
    const double burst = std::exp(-tb * 25.0);
    for (int c = 0; c < channels; ++c) {
      s ^= s << 13;
      s ^= s >> 17;
      s ^= s << 5;
      const double noise = double(s) / 2147483648.0 - 1.0;
      double x;
      if (channels == 6 && c == 3)
        x = 0.5 * std::sin(2 * M_PI * 45.0 * t) * (0.4 + 0.6 * burst);
      else
        x = 0.15 * std::sin(2 * M_PI * (220.0 + 37.0 * c) * t) + 0.1 * std::sin(2 * M_PI * 3150.0 * t + c) +
            0.55 * burst * noise;
      v[i * channels + c] = x;
    }
  }
  double m = 0;
  for (double x : v) m = std::max(m, std::fabs(x));
  std::vector<float> out(v.size());
  for (std::size_t i = 0; i < v.size(); ++i) out[i] = static_cast<float>(v[i] * peak / m);
  return out;
}

// Writes interleaved data to a sound file, with setup(f) run before the
// first frame.
template <class Setup>
void writeWith(const std::string& path, int format, int channels, int rate, const std::vector<float>& data,
               Setup setup) {
  SF_INFO info{};
  info.format = format;
  info.channels = channels;
  info.samplerate = rate;
  SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
  ASSERT_NE(f, nullptr) << path << ": " << sf_strerror(nullptr);
  setup(f);
  ASSERT_EQ(sf_writef_float(f, data.data(), sf_count_t(data.size() / channels)), sf_count_t(data.size() / channels));
  ASSERT_EQ(sf_close(f), 0);
}

// Samples beyond full scale clipped, with the channel map if one is given.
inline void writeAudio(const std::string& path, int format, int channels, int rate, const std::vector<float>& data,
                       const std::vector<int>& map = {}) {
  writeWith(path, format, channels, rate, data, [&map](SNDFILE* f) {
    if (!map.empty())
      sf_command(f, SFC_SET_CHANNEL_MAP_INFO, const_cast<int*>(map.data()), int(map.size() * sizeof(int)));
    sf_command(f, SFC_SET_CLIPPING, nullptr, SF_TRUE);
  });
}

inline Audio readAudio(const std::string& path) {
  Audio a;
  SNDFILE* f = sf_open(path.c_str(), SFM_READ, &a.info);
  if (!f) {
    ADD_FAILURE() << "cannot read " << path << ": " << sf_strerror(nullptr);
    return a;
  }
  a.samples.resize(static_cast<std::size_t>(a.info.frames) * a.info.channels);
  sf_readf_float(f, a.samples.data(), a.info.frames);
  sf_close(f);
  return a;
}

// The tool's pre-roll: seconds of silence run through the plug-in after
// activation, before the file.
constexpr int kPrerollSeconds = 3;

// The plug-in's own delay at a rate: 1.25 ms of samples, plus 6 with
// inter-sample detection.
inline int pluginDelay(int rate, bool isp) { return int(rate * 0.00125 + 0.49999999) + (isp ? 6 : 0); }

// The plug-in run directly by the shared host (ports by kind, not by the
// names the tool looks for), blocks of 1000 frames, `preroll` seconds of
// silence, the input, `delay` frames of silence; the output of the pre-roll
// and the first `delay` output frames of the input dropped. 5.1 files are in
// the order FL FR C LFE BL BR.
inline std::vector<float> reference(const Audio& in, float threshold, float ceiling, bool isp, int link,
                                    double preroll = kPrerollSeconds) {
  const int ch = in.info.channels, rate = in.info.samplerate;
  const int delay = pluginDelay(rate, isp);
  zentiq::test::Library lib(ZENTIQ_PLUGIN);
  EXPECT_TRUE(lib.ok()) << lib.error();
  zentiq::test::Host host(lib.descriptor(ch == 1 ? 0 : ch == 2 ? 1 : 2), rate);
  const float sw = isp ? 1.0f : 0.0f;
  if (ch == 6)
    host.setControls({threshold, ceiling, threshold, ceiling, threshold, ceiling, float(link), sw});
  else
    host.setControls({threshold, ceiling, sw});
  const std::int64_t pre = std::int64_t(preroll * rate), n = in.frames();
  zentiq::test::Planar stream(ch, std::vector<float>(static_cast<std::size_t>(pre + n + delay), 0.0f));
  for (std::int64_t i = 0; i < n; ++i)
    for (int c = 0; c < ch; ++c) stream[c][pre + i] = in.samples[i * ch + c];
  zentiq::test::Planar out = host.process(stream, {1000}, zentiq::test::Buffers::scratch);
  EXPECT_EQ(host.damage(), "");
  for (auto& channel : out) channel.erase(channel.begin(), channel.begin() + pre + delay);
  return zentiq::test::interleave(out);
}

// A copy of the file with the tool's pre-roll of silence in front, for
// hosts that are handed files.
inline std::string prerolled(const TempDir& dir, const std::string& in) {
  Audio a = readAudio(in);
  const int ch = a.info.channels;
  std::vector<float> s(std::size_t(kPrerollSeconds) * a.info.samplerate * ch, 0.0f);
  s.insert(s.end(), a.samples.begin(), a.samples.end());
  const std::string path = dir / "prerolled.wav";
  writeAudio(path, a.info.format, ch, a.info.samplerate, s);
  return path;
}

struct Loudness {
  double lufs, truePeakDb;  // the true peak by the tool's own meter
};

inline Loudness measure(const Audio& a, bool lfeIsChannel3 = true) {
  ebur128_state* st = ebur128_init(a.info.channels, a.info.samplerate, EBUR128_MODE_I);
  if (a.info.channels == 6) {
    const int roles[6] = {EBUR128_LEFT,   EBUR128_RIGHT,         EBUR128_CENTER,
                          EBUR128_UNUSED, EBUR128_LEFT_SURROUND, EBUR128_RIGHT_SURROUND};
    for (int c = 0; c < 6; ++c) ebur128_set_channel(st, c, lfeIsChannel3 ? roles[c] : EBUR128_LEFT);
  }
  ebur128_add_frames_float(st, a.samples.data(), a.frames());
  Loudness l{};
  ebur128_loudness_global(st, &l.lufs);
  ebur128_destroy(&st);
  zentiq::truepeak::TruePeakMeter peaks(a.info.channels);
  peaks.add(a.samples.data(), static_cast<std::size_t>(a.frames()));
  l.truePeakDb = 20 * std::log10(peaks.truePeak());
  return l;
}

// The true peak by the quality tool's 16x reference (libsoxr), dBTP.
inline double referenceTruePeakDb(const Audio& a) {
  zentiq::bench::Material m;
  m.rate = a.info.samplerate;
  m.frames = static_cast<std::size_t>(a.frames());
  m.channel.assign(static_cast<std::size_t>(a.info.channels), std::vector<float>(m.frames));
  for (std::size_t i = 0; i < m.frames; ++i)
    for (int c = 0; c < a.info.channels; ++c) m.channel[c][i] = a.samples[i * a.info.channels + c];
  return zentiq::quality::toDb(zentiq::quality::truePeak16(m));
}

inline double jsonNumber(const std::string& json, const std::string& key) {
  std::smatch m;
  std::regex re("\"" + key + "\": (-?[0-9.]+|null)");
  if (!std::regex_search(json, m, re) || m[1] == "null") return NAN;
  return std::stod(m[1]);
}

}  // namespace clitest
