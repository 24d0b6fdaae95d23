// What the tool's meters cost on a file, each alone: the CPU time of
// libebur128 as a pass of the loudness search uses it (integrated loudness),
// as a written pass and analyze use it (with the loudness range), and of the
// true-peak meter, each fed the whole file in the tool's blocks from memory
// (decoded once beforehand, not timed). For scripts/bench-tool.sh, which
// prints them beside the tool's jobs in the same run.
//
//   zentiq-meter-cost FILE
#include <ebur128.h>
#include <sndfile.h>

#include <cstdio>
#include <ctime>
#include <functional>
#include <vector>

#include "truepeak.h"

namespace {

constexpr std::size_t kBlock = 4096;

double cpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

// Feeds the interleaved samples to add() block by block; the CPU seconds.
double timed(const std::vector<float>& x, int channels, const std::function<void(const float*, std::size_t)>& add) {
  const std::size_t frames = x.size() / static_cast<std::size_t>(channels);
  const double t0 = cpuSeconds();
  for (std::size_t at = 0; at < frames; at += kBlock)
    add(x.data() + at * static_cast<std::size_t>(channels), std::min(kBlock, frames - at));
  return cpuSeconds() - t0;
}

double loudness(const std::vector<float>& x, int channels, int rate, int mode) {
  ebur128_state* st = ebur128_init(static_cast<unsigned>(channels), static_cast<unsigned long>(rate), mode);
  if (!st) return -1;
  if (channels == 6) {  // 5.1 as the tool weights it: the LFE left out, the rear pair 1.41
    const int roles[6] = {EBUR128_LEFT,   EBUR128_RIGHT,         EBUR128_CENTER,
                          EBUR128_UNUSED, EBUR128_LEFT_SURROUND, EBUR128_RIGHT_SURROUND};
    for (unsigned c = 0; c < 6; ++c) ebur128_set_channel(st, c, roles[c]);
  }
  double lufs = 0;
  const double s = timed(x, channels, [&](const float* p, std::size_t n) { ebur128_add_frames_float(st, p, n); });
  ebur128_loudness_global(st, &lufs);
  ebur128_destroy(&st);
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: zentiq-meter-cost FILE\n");
    return 2;
  }
  SF_INFO info{};
  SNDFILE* f = sf_open(argv[1], SFM_READ, &info);
  if (!f) {
    std::fprintf(stderr, "zentiq-meter-cost: %s: %s\n", argv[1], sf_strerror(nullptr));
    return 1;
  }
  std::vector<float> x(static_cast<std::size_t>(info.frames) * static_cast<std::size_t>(info.channels));
  const sf_count_t got = sf_readf_float(f, x.data(), info.frames);
  sf_close(f);
  x.resize(static_cast<std::size_t>(got) * static_cast<std::size_t>(info.channels));

  std::printf("libebur128, integrated loudness: %.3f\n", loudness(x, info.channels, info.samplerate, EBUR128_MODE_I));
  std::printf("libebur128, loudness and range: %.3f\n",
              loudness(x, info.channels, info.samplerate, EBUR128_MODE_I | EBUR128_MODE_LRA));
  zentiq::truepeak::TruePeakMeter meter(info.channels);
  const double s = timed(x, info.channels, [&](const float* p, std::size_t n) { meter.add(p, n); });
  volatile double peak = meter.truePeak();
  (void)peak;
  std::printf("true-peak meter: %.3f\n", s);
  return 0;
}
