// Instances on different threads share nothing that is written: at least as
// many instances of each plug-in as the machine has cores (LADSPA and LV2
// editions alike), each created, run and destroyed on its own thread, all at
// once, give exactly the outputs of the same runs made one after another.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <latch>
#include <thread>

#include "harness.h"
#include "lv2_host.h"

namespace {

using namespace robust;

constexpr std::size_t kMaxBlock = 700;
constexpr long kFrames = 40000;

struct Scenario {
  const Layout* layout;
  unsigned long rate;
  uint64_t seed;
  bool lv2;
};

// One instance's whole life, with its settings changing as the seed says;
// the outputs of all blocks, channel after channel.
template <class AnyHost>
std::vector<float> play(AnyHost& host, const Scenario& s) {
  const Layout& layout = *s.layout;
  if (!host.ok()) return {};
  Rng rng(s.seed);
  std::vector<AdversarialSignal> signals;
  for (int ch = 0; ch < layout.channels; ++ch) signals.emplace_back(rng.next());
  std::vector<float> out;
  out.reserve(static_cast<std::size_t>(kFrames) * layout.channels);
  host.activate();
  for (long done = 0; done < kFrames;) {
    if (rng.chance(0.2)) {
      for (int g = 0; g < layout.groups; ++g) {
        host.control(layout.threshPort[g]) = anyLevelValue(rng);
        host.control(layout.ceilPort[g]) = anyLevelValue(rng);
      }
      host.control(layout.ispPort) = anySwitchValue(rng);
      if (layout.linkPort >= 0) host.control(layout.linkPort) = anyLinkValue(rng);
      if (layout.stagesPort >= 0) host.control(layout.stagesPort) = anyStagesValue(rng);
    }
    const unsigned long n = std::min<long>(rng.range(0, kMaxBlock), kFrames - done);
    for (int ch = 0; ch < layout.channels; ++ch)
      for (unsigned long i = 0; i < n; ++i) host.input(ch)[i] = signals[ch].next();
    host.run(n);
    for (int ch = 0; ch < layout.channels; ++ch) out.insert(out.end(), host.output(ch), host.output(ch) + n);
    done += static_cast<long>(n);
  }
  return out;
}

std::vector<float> play(const Library& lib, const Lv2Library& lv2, const Scenario& s) {
  if (s.lv2) {
    Lv2Host host(lv2.descriptor(s.layout->index), *s.layout, static_cast<double>(s.rate), kMaxBlock);
    return play(host, s);
  }
  Host host(lib.descriptor(s.layout->index), *s.layout, s.rate, kMaxBlock);
  return play(host, s);
}

TEST(Concurrency, ParallelInstancesMatchSequentialRuns) {
  Library lib;
  ASSERT_TRUE(lib.ok()) << Library::error();
  Lv2Library lv2;
  ASSERT_TRUE(lv2.ok()) << Library::error();
  const unsigned perPlugin = std::max(3u, std::thread::hardware_concurrency());
  static constexpr unsigned long rates[] = {44100, 48000, 2000, 96000, 384000};
  std::vector<Scenario> scenarios;
  for (const Layout* layout : kLayouts)
    for (unsigned k = 0; k < perPlugin; ++k)
      scenarios.push_back({layout, rates[k % std::size(rates)], 7919ull * (scenarios.size() + 1), k % 2 == 1});
  for (const Layout* layout : kMaximizerLayouts)  // LV2 only
    for (unsigned k = 0; k < 2; ++k)
      scenarios.push_back({layout, rates[k % std::size(rates)], 7919ull * (scenarios.size() + 1), true});

  std::vector<std::vector<float>> alone;
  for (const Scenario& s : scenarios) {
    alone.push_back(play(lib, lv2, s));
    ASSERT_EQ(alone.back().size(), static_cast<std::size_t>(kFrames) * s.layout->channels);
  }

  std::vector<std::vector<float>> together(scenarios.size());
  std::latch start(static_cast<std::ptrdiff_t>(scenarios.size()));
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < scenarios.size(); ++i) {
    threads.emplace_back([&, i] {
      start.arrive_and_wait();  // all threads begin at the same moment
      together[i] = play(lib, lv2, scenarios[i]);
    });
  }
  for (auto& t : threads) t.join();

  for (std::size_t i = 0; i < scenarios.size(); ++i) {
    ASSERT_EQ(together[i].size(), alone[i].size()) << i;
    EXPECT_EQ(std::memcmp(together[i].data(), alone[i].data(), alone[i].size() * sizeof(float)), 0)
        << "instance " << i << " (" << scenarios[i].layout->name << (scenarios[i].lv2 ? " LV2" : "") << ", "
        << scenarios[i].rate << " Hz) differs when run beside the others";
  }
}

}  // namespace
