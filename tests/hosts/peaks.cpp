// peaks: signals that are hard on a true-peak ceiling, and the true peak of
// a file, for the preset test.
//
//   peaks gen <kind> <channels> <rate> <seconds> <out.wav>
//       kind: quarter   a sine at a quarter of the rate, 45 degrees off the
//                       samples, whose peaks fall between them (+3 dB over
//                       the samples), swelling from -12 to +6 dBFS;
//             square    full-scale square waves of changing frequency, whose
//                       band-limited form overshoots;
//             nyquist   bursts of a sine just under half the rate;
//             clipped   noise driven 12 dB into a hard clip at +3 dBFS;
//             pairs     alternating full-scale impulse pairs at +6 dBFS.
//       every channel gets the signal with its own phase.
//   peaks truepeak <file.wav>
//       prints the largest true peak over the channels in dBTP (libebur128).
//   peaks presets
//       prints the bundle's presets, one a line: the true peak each holds
//       (dBTP), a tab, its label.
#include <ebur128.h>
#include <sndfile.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "lv2/presets.h"

namespace {

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "peaks: %s\n", what.c_str());
  std::exit(2);
}

float sample(const std::string& kind, int ch, long i, long frames, int rate, uint32_t& noise) {
  const double t = double(i) / rate;
  const double swell = std::pow(10.0, (-12.0 + 18.0 * double(i) / double(frames)) / 20.0);
  if (kind == "quarter") return float(swell * std::sin(M_PI / 2 * double(i) + M_PI / 4 + ch));
  if (kind == "square") {
    const double f = 200.0 + 3000.0 * double(i) / double(frames) + 37 * ch;
    return std::fmod(f * t, 1.0) < 0.5 ? 1.0f : -1.0f;
  }
  if (kind == "nyquist") {
    const bool on = (i / (rate / 10)) % 2 == 0;
    return on ? float(1.4 * std::sin(2 * M_PI * 0.49 * double(i) + ch)) : 0.0f;
  }
  if (kind == "clipped") {
    noise = noise * 1664525u + 1013904223u;
    const double v = 4.0 * double(static_cast<int32_t>(noise)) / 2147483648.0;
    return float(std::fmax(-1.41, std::fmin(1.41, v)));
  }
  if (kind == "pairs") {
    const long k = (i + 17 * ch) % 2400;
    return k == 0 ? 2.0f : k == 1 ? -2.0f : 0.0f;
  }
  fail("unknown signal " + kind);
}

int gen(int argc, char** argv) {
  if (argc != 6) fail("usage: peaks gen <kind> <channels> <rate> <seconds> <out.wav>");
  const std::string kind = argv[1];
  const int channels = std::atoi(argv[2]);
  const int rate = std::atoi(argv[3]);
  const long frames = long(std::atof(argv[4]) * rate);
  std::vector<float> x(size_t(frames) * channels);
  uint32_t noise = 7;
  for (long i = 0; i < frames; ++i)
    for (int ch = 0; ch < channels; ++ch) x[size_t(i) * channels + ch] = sample(kind, ch, i, frames, rate, noise);
  SF_INFO info{};
  info.channels = channels;
  info.samplerate = rate;
  info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
  SNDFILE* sf = sf_open(argv[5], SFM_WRITE, &info);
  if (!sf) fail(std::string("cannot write ") + argv[5]);
  if (sf_writef_float(sf, x.data(), frames) != frames) fail("short write");
  sf_close(sf);
  return 0;
}

int truePeak(int argc, char** argv) {
  if (argc != 2) fail("usage: peaks truepeak <file.wav>");
  SF_INFO info{};
  SNDFILE* sf = sf_open(argv[1], SFM_READ, &info);
  if (!sf) fail(std::string("cannot read ") + argv[1]);
  sf_command(sf, SFC_SET_NORM_FLOAT, nullptr, SF_TRUE);
  ebur128_state* st = ebur128_init(unsigned(info.channels), unsigned(info.samplerate), EBUR128_MODE_TRUE_PEAK);
  if (!st) fail("libebur128 failed");
  std::vector<float> buf(size_t(4096) * info.channels);
  sf_count_t n;
  while ((n = sf_readf_float(sf, buf.data(), 4096)) > 0) ebur128_add_frames_float(st, buf.data(), size_t(n));
  sf_close(sf);
  double peak = 0;
  for (int ch = 0; ch < info.channels; ++ch) {
    double p = 0;
    ebur128_true_peak(st, unsigned(ch), &p);
    peak = std::fmax(peak, p);
  }
  ebur128_destroy(&st);
  std::printf("%.3f\n", peak > 0 ? 20 * std::log10(peak) : -999.0);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && std::strcmp(argv[1], "gen") == 0) return gen(argc - 1, argv + 1);
  if (argc >= 2 && std::strcmp(argv[1], "truepeak") == 0) return truePeak(argc - 1, argv + 1);
  if (argc == 2 && std::strcmp(argv[1], "presets") == 0) {
    for (const auto& s : zentiq::lv2::kSettings) std::printf("%.1f\t%s\n", s.truePeakDb, s.label);
    return 0;
  }
  std::fprintf(stderr, "usage: peaks gen|truepeak|presets ...\n");
  return 2;
}
