// The two allocation checks that the LADSPA and the LV2 editions both go
// through (rt_alloc_test, alloc_failure_test, lv2_alloc_test).
#pragma once

#include <gtest/gtest.h>

#include <vector>

#include "alloc_hook.h"
#include "harness.h"

namespace robust {

// The allocations and frees of connect, activate and run over 600 blocks of
// up to `maxBlock` frames (one in ten empty): a new code on every level
// control in every block, detection switching on and off mid-stream, link
// values of every kind, the buffers moving in and out of place every 50
// blocks, re-activation every 97. `extra(block)` adds what is particular to
// one edition, after the levels of each block are set.
template <class AnyHost, class Extra>
allochook::Counts realTimeAllocations(AnyHost& host, const Layout& layout, unsigned long maxBlock, uint64_t rngSeed,
                                      uint64_t signalSeed, Extra extra) {
  std::vector<AdversarialSignal> signals;
  for (int ch = 0; ch < layout.channels; ++ch) signals.emplace_back(signalSeed + ch);
  Rng rng(rngSeed);
  std::vector<unsigned long> blockSizes;
  for (int b = 0; b < 600; ++b)
    blockSizes.push_back(rng.chance(0.1) ? 0 : static_cast<unsigned long>(rng.range(1, static_cast<long>(maxBlock))));

  allochook::startCounting();
  host.connectAudio(false);
  host.activate();
  for (int b = 0; b < 600; ++b) {
    for (int g = 0; g < layout.groups; ++g) {
      host.control(layout.threshPort[g]) = -0.1f * static_cast<float>((b * 7 + g * 50) % 301);
      host.control(layout.ceilPort[g]) = -0.1f * static_cast<float>((b * 13 + g * 90) % 301);
    }
    extra(b);
    host.control(layout.ispPort) = (b / 3) % 2 ? 1.0f : 0.0f;  // on and off mid-stream
    if (layout.linkPort >= 0) host.control(layout.linkPort) = anyLinkValue(rng);
    if (layout.stagesPort >= 0) host.control(layout.stagesPort) = anyStagesValue(rng);
    if (b % 50 == 25) host.connectAudio(!host.inPlace());
    if (b % 97 == 96) host.activate();
    const unsigned long n = blockSizes[b];
    for (int ch = 0; ch < layout.channels; ++ch)
      for (unsigned long i = 0; i < n; ++i) host.input(ch)[i] = signals[ch].next();
    host.run(n);
  }
  return allochook::stopCounting();
}

// Makes the n-th allocation of `instantiate()` fail (once, or with
// `persistent` from then on), for n = 1, 2, ... until one call makes fewer
// than n allocations and goes through. Each time the host must get a null
// handle and no exception, and every block handed out must have been given
// back (also by `cleanup(handle)` of the one that went through). At least
// `atLeast` allocations must have been made to fail.
template <class Instantiate, class Cleanup>
void expectOutOfMemoryHandled(Instantiate instantiate, Cleanup cleanup, bool persistent, long atLeast) {
  long failures = 0;
  bool succeeded = false;
  for (long n = 1; n < 100000 && !succeeded; ++n) {
    allochook::forgetWatched();
    allochook::startWatching();
    allochook::startFailing(n, persistent);
    decltype(instantiate()) h = nullptr;
    bool threw = false;
    try {
      h = instantiate();  // through the host's function pointer
    } catch (...) {
      threw = true;
    }
    const allochook::FailReport report = allochook::stopFailing();
    allochook::stopWatching();
    ASSERT_FALSE(threw) << "an exception reached the host when allocation " << n << " failed";
    if (report.failed == 0) {
      // Fewer than n allocations: instantiate went through.
      ASSERT_NE(h, nullptr) << "null handle although no allocation failed";
      cleanup(h);
      EXPECT_EQ(allochook::liveWatched(), 0) << "cleanup left blocks behind";
      succeeded = true;
    } else {
      EXPECT_EQ(h, nullptr) << "a handle came back although allocation " << n << " failed";
      if (h) cleanup(h);
      EXPECT_EQ(allochook::liveWatched(), 0) << "blocks leaked when allocation " << n << " failed";
      ++failures;
    }
  }
  ASSERT_FALSE(allochook::watchTableOverflowed());
  EXPECT_TRUE(succeeded);
  EXPECT_GE(failures, atLeast);
}

}  // namespace robust
