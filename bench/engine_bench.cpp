// Micro-benchmarks of the shipped sample loops: the mono, stereo and 5.1
// run callbacks on fixed-seed programme material, inter-sample detection
// off and on, at several rates, in each build of the loops this processor
// runs. Each iteration runs one block of 256 frames; the material loops.
// items_per_second counts frames.
#include <benchmark/benchmark.h>

#include <array>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "host/instances.h"
#include "layouts/loops.h"
#include "material.h"

namespace {

using namespace zentiq;
constexpr std::size_t kBlock = 256;

const bench::Material& material(double rate) {
  static std::array<std::unique_ptr<bench::Material>, 4> cache;
  const std::size_t k = rate == 44100 ? 0 : rate == 48000 ? 1 : rate == 96000 ? 2 : 3;
  if (!cache[k]) cache[k] = std::make_unique<bench::Material>(bench::programme(rate, 4.0));
  return *cache[k];
}

// One plug-in instance as a host drives it: threshold -6 dB (6 dB of
// drive), ceiling -1 dB, every output in its own buffer.
struct Host {
  unsigned channels;
  LADSPA_Handle handle;
  void (*run)(LADSPA_Handle, unsigned long);
  void (*cleanup)(LADSPA_Handle);
  std::vector<float> controls;
  std::vector<std::array<float, kBlock>> in, out;

  Host(unsigned ch, unsigned long rate, bool isp, const SampleLoops* loops) : channels(ch), in(ch), out(ch) {
    const bool surround = ch == 6;
    handle = surround ? instantiateZentiqMulti(nullptr, rate) : instantiateZentiq(nullptr, rate);
    run = ch == 1 ? runMonoZentiq : ch == 2 ? runStereoZentiq : run5dot1Zentiq;
    cleanup = surround ? cleanupZentiqMulti : cleanupZentiq;
    controls = surround ? std::vector<float>{-6, -1, -6, -1, -6, -1, 1, isp ? 1.0f : 0.0f}
                        : std::vector<float>{-6, -1, isp ? 1.0f : 0.0f};
    auto connect = surround ? connectPortToZentiqMulti : connectPortToZentiq;
    for (unsigned long p = 0; p < controls.size(); ++p) connect(handle, p, &controls[p]);
    for (unsigned k = 0; k < ch; ++k) {
      connect(handle, controls.size() + 2 * k, in[k].data());
      connect(handle, controls.size() + 2 * k + 1, out[k].data());
    }
    (surround ? activateZentiqMulti : activateZentiq)(handle);
    if (surround)
      static_cast<ZentiqMultiInstance*>(handle)->loops = loops;
    else
      static_cast<ZentiqInstance*>(handle)->loops = loops;
  }
  ~Host() { cleanup(handle); }
};

// Material channels per port: mono and stereo take the front pair, 5.1
// all six in port order.
void runLoop(benchmark::State& state, unsigned channels, const SampleLoops* loops) {
  const unsigned long rate = static_cast<unsigned long>(state.range(0));
  Host host(channels, rate, state.range(1) != 0, loops);
  const auto& ch = material(double(rate)).channel;
  std::size_t at = 0, frames = 0;
  for (auto _ : state) {
    if (at + kBlock > ch[0].size()) at = 0;
    for (unsigned k = 0; k < channels; ++k)
      std::copy(ch[k].begin() + at, ch[k].begin() + at + kBlock, host.in[k].begin());
    host.run(host.handle, kBlock);
    benchmark::DoNotOptimize(host.out.data());
    benchmark::ClobberMemory();
    at += kBlock;
    frames += kBlock;
  }
  state.SetItemsProcessed(static_cast<int64_t>(frames));
  state.counters["ns/frame"] =
      benchmark::Counter(double(frames), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

}  // namespace

int main(int argc, char** argv) {
  const SampleLoopSets sets = availableSampleLoops();
  for (const SampleLoops* const* l = sets.begin; l != sets.end; ++l) {
    const SampleLoops* loops = *l;
    for (unsigned channels : {1u, 2u, 6u}) {
      const std::string name = std::string(channels == 1   ? "mono"
                                           : channels == 2 ? "stereo"
                                                           : "5.1") +
                               "/" + loops->name;
      auto* b = benchmark::RegisterBenchmark(name.c_str(),
                                             [channels, loops](benchmark::State& s) { runLoop(s, channels, loops); });
      b->ArgNames({"rate", "isp"});
      for (int isp : {0, 1})
        for (int rate : {44100, 48000, 96000, 192000}) b->Args({rate, isp});
    }
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
}
