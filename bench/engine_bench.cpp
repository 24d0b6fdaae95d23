// Micro-benchmarks of the engine's per-sample steps on fixed-seed programme
// material: process (mono), process2 (stereo) and getPeakM with the three
// processGroup calls of a 5.1 frame, inter-sample detection off and on, at
// several rates. Each iteration runs one block of 256 frames; the material
// loops. items_per_second counts frames.
#include <benchmark/benchmark.h>

#include <array>
#include <cstddef>
#include <memory>

#include "engine/maximizer.h"
#include "layouts/link.h"
#include "material.h"

namespace {

using zentiq::Maximizer;
constexpr std::size_t kBlock = 256;
constexpr unsigned short kThreshCode = 60;  // -6 dB: 6 dB of drive
constexpr unsigned short kOutputCode = 10;  // -1 dB ceiling

// The set-up order of a host: instantiate, activate, then the first run's
// control intake.
std::unique_ptr<Maximizer> makeEngine(double rate, bool isp) {
  auto m = std::make_unique<Maximizer>();
  m->setSampleRate(static_cast<float>(rate));
  m->setThresh(0);
  m->setOutput(0);
  m->setISP(false);
  m->initRuntime();
  m->setThresh(kThreshCode);
  m->setOutput(kOutputCode);
  m->setISP(isp);
  return m;
}

const zentiq::bench::Material& material(double rate) {
  static std::array<std::unique_ptr<zentiq::bench::Material>, 4> cache;
  const std::size_t k = rate == 44100 ? 0 : rate == 48000 ? 1 : rate == 96000 ? 2 : 3;
  if (!cache[k]) cache[k] = std::make_unique<zentiq::bench::Material>(zentiq::bench::programme(rate, 4.0));
  return *cache[k];
}

void finish(benchmark::State& state, std::size_t frames) {
  state.SetItemsProcessed(static_cast<int64_t>(frames));
  state.counters["ns/frame"] =
      benchmark::Counter(double(frames), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void monoProcess(benchmark::State& state) {
  const double rate = double(state.range(0));
  auto m = makeEngine(rate, state.range(1) != 0);
  const auto& in = material(rate).channel[0];
  std::array<float, kBlock> out{};
  std::size_t at = 0, frames = 0;
  for (auto _ : state) {
    if (at + kBlock > in.size()) at = 0;
    for (std::size_t i = 0; i < kBlock; ++i) m->process(in[at + i], out[i]);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
    at += kBlock;
    frames += kBlock;
  }
  finish(state, frames);
}

void stereoProcess2(benchmark::State& state) {
  const double rate = double(state.range(0));
  auto m = makeEngine(rate, state.range(1) != 0);
  const auto& mat = material(rate);
  const auto& l = mat.channel[0];
  const auto& r = mat.channel[1];
  std::array<float, kBlock> outL{}, outR{};
  std::size_t at = 0, frames = 0;
  for (auto _ : state) {
    if (at + kBlock > l.size()) at = 0;
    for (std::size_t i = 0; i < kBlock; ++i) m->process2(l[at + i], r[at + i], outL[i], outR[i]);
    benchmark::DoNotOptimize(outL.data());
    benchmark::DoNotOptimize(outR.data());
    benchmark::ClobberMemory();
    at += kBlock;
    frames += kBlock;
  }
  finish(state, frames);
}

// One 5.1 frame as the plug-in runs it: group peaks from the quad engine,
// the default link (quad and centre linked), then quad, centre and LFE.
void surroundGetPeakMProcessGroup(benchmark::State& state) {
  const double rate = double(state.range(0));
  const bool isp = state.range(1) != 0;
  auto quad = makeEngine(rate, isp);
  auto center = makeEngine(rate, isp);
  auto lfe = makeEngine(rate, isp);
  const auto& ch = material(rate).channel;
  std::array<std::array<float, kBlock>, 6> out{};
  std::size_t at = 0, frames = 0;
  for (auto _ : state) {
    if (at + kBlock > ch[0].size()) at = 0;
    for (std::size_t i = 0; i < kBlock; ++i) {
      const std::size_t j = at + i;
      float fl = ch[0][j], fr = ch[1][j], c = ch[2][j], lf = ch[3][j], bl = ch[4][j], br = ch[5][j];
      zentiq::GroupPeaks peaks;
      quad->getPeakM(*center, *lfe, fl, fr, c, lf, bl, br, peaks.quad, peaks.center, peaks.lfe);
      const zentiq::GroupPeaks got = zentiq::linkPeaks(zentiq::linkQuadCenter, peaks);
      const float quadIn[4] = {fl, fr, bl, br};
      float quadOut[4];
      quad->processGroup(got.quad, quadIn, quadOut);
      const float centerIn[1] = {c};
      float centerOut[1];
      center->processGroup(got.center, centerIn, centerOut);
      const float lfeIn[1] = {lf};
      float lfeOut[1];
      lfe->processGroup(got.lfe, lfeIn, lfeOut);
      out[0][i] = quadOut[0];
      out[1][i] = quadOut[1];
      out[2][i] = centerOut[0];
      out[3][i] = lfeOut[0];
      out[4][i] = quadOut[2];
      out[5][i] = quadOut[3];
    }
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
    at += kBlock;
    frames += kBlock;
  }
  finish(state, frames);
}

void rates(benchmark::internal::Benchmark* b) {
  b->ArgNames({"rate", "isp"});
  for (int isp : {0, 1})
    for (int rate : {44100, 48000, 96000, 192000}) b->Args({rate, isp});
}

BENCHMARK(monoProcess)->Apply(rates);
BENCHMARK(stereoProcess2)->Apply(rates);
BENCHMARK(surroundGetPeakMProcessGroup)->Apply(rates);

}  // namespace

BENCHMARK_MAIN();
