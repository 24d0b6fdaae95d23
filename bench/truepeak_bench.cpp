// Micro-benchmark of the tool's true-peak meter: a stereo meter fed 4096
// frames per iteration of fixed-seed material (the programme's front pair,
// or independent random samples), in each build of its loop this processor
// runs and the scalar one. ns/sample counts channel-samples.
#include <benchmark/benchmark.h>

#include <cstddef>
#include <string>
#include <vector>

#include "material.h"
#include "truepeak.h"

namespace {

namespace tp = zentiq::truepeak;
constexpr std::size_t kFrames = 4096;

// Ten seconds of interleaved stereo at 48 kHz.
const std::vector<float>& material(bool noise) {
  static const std::vector<float> music = [] {
    const zentiq::bench::Material m = zentiq::bench::programme(48000, 10.0);
    std::vector<float> x(2 * m.frames);
    for (std::size_t i = 0; i < m.frames; ++i) {
      x[2 * i] = m.channel[0][i];
      x[2 * i + 1] = m.channel[1][i];
    }
    return x;
  }();
  static const std::vector<float> random = [] {
    zentiq::bench::Noise g(7);
    std::vector<float> x(music.size());
    for (float& v : x) v = static_cast<float>(g.bipolar());
    return x;
  }();
  return noise ? random : music;
}

void runMeter(benchmark::State& state, const tp::Kernel* kernel, bool noise) {
  const std::vector<float>& x = material(noise);
  tp::TruePeakMeter meter(2, kernel);
  std::size_t at = 0, samples = 0;
  for (auto _ : state) {
    if (at + 2 * kFrames > x.size()) at = 0;
    meter.add(x.data() + at, kFrames);
    at += 2 * kFrames;
    samples += 2 * kFrames;
  }
  benchmark::DoNotOptimize(meter.truePeak());
  state.counters["ns/sample"] =
      benchmark::Counter(double(samples), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<const tp::Kernel*> kernels = tp::availableKernels();
  kernels.push_back(&tp::kKernelScalar);
  for (const tp::Kernel* k : kernels)
    for (bool noise : {false, true}) {
      const std::string name = std::string("truepeak/") + (noise ? "noise/" : "programme/") + k->name;
      benchmark::RegisterBenchmark(name.c_str(), [k, noise](benchmark::State& s) { runMeter(s, k, noise); });
    }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
}
