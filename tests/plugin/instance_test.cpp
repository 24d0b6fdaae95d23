// Instances through the host's callbacks: what instantiate sets up, which
// port indices connect_port accepts, what activate resets and that cleanup
// tolerates a null handle.
#include <gtest/gtest.h>
#include <ladspa.h>

#include <climits>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "host/instances.h"

extern "C" const LADSPA_Descriptor* ladspa_descriptor(unsigned long index);

namespace {

using zentiq::Maximizer;
using zentiq::ZentiqInstance;
using zentiq::ZentiqMultiInstance;

const LADSPA_Descriptor& plugin(unsigned long index) {
  const LADSPA_Descriptor* d = ladspa_descriptor(index);
  if (!d) throw std::runtime_error("no descriptor");
  return *d;
}

// Checks that an engine carries the set-up of instantiate: levels of code 0,
// switch off, the given clamped rate, and untouched running state.
void expectSetUp(const Maximizer& e, float rate) {
  EXPECT_EQ(e.sampleRate, rate);
  EXPECT_EQ(e.thresh, 32.0f);
  EXPECT_EQ(e.curThresh, 32.0f);
  EXPECT_EQ(e.outCeiling, 31.90625);
  EXPECT_FALSE(e.ispOn);
  EXPECT_EQ(e.target, 32.0f);
  EXPECT_EQ(e.envelope, 32.0f);
  EXPECT_EQ(e.pos, 0);
  EXPECT_EQ(e.shortHoldAge, 0);
  EXPECT_EQ(e.levelHistory.size(), e.lookahead);
  EXPECT_EQ(e.delayLine[0].size(), e.lookahead);
}

struct RateRow {
  unsigned long host;
  float engine;
};

// Rates below 10 count as missing (44100); 10 to below 2000 rise to 2000;
// above 384000 fall to 384000.
const RateRow kRates[] = {
    {0, 44100.0f},     {9, 44100.0f},       {10, 2000.0f},       {1999, 2000.0f},        {2000, 2000.0f},
    {44100, 44100.0f}, {384000, 384000.0f}, {384001, 384000.0f}, {ULONG_MAX, 384000.0f},
};

TEST(Instantiate, MonoAndStereoRecordsStartAtCodeZeroWithEngineSetUp) {
  for (unsigned long index : {0ul, 1ul}) {
    const LADSPA_Descriptor& d = plugin(index);
    for (const auto& row : kRates) {
      SCOPED_TRACE(testing::Message() << d.Label << " at " << row.host);
      LADSPA_Handle h = d.instantiate(&d, row.host);
      ASSERT_NE(h, nullptr);
      const auto& r = *static_cast<ZentiqInstance*>(h);
      EXPECT_EQ(r.threshCode, 0);
      EXPECT_EQ(r.outputCode, 0);
      EXPECT_FALSE(r.ispSwitch);
      for (float* p : r.ports) EXPECT_EQ(p, nullptr);
      expectSetUp(r.engine, row.engine);
      d.cleanup(h);
    }
  }
}

TEST(Instantiate, SurroundRecordStartsAtCodeZeroWithAllThreeEnginesSetUp) {
  const LADSPA_Descriptor& d = plugin(2);
  for (const auto& row : kRates) {
    SCOPED_TRACE(testing::Message() << "rate " << row.host);
    LADSPA_Handle h = d.instantiate(&d, row.host);
    ASSERT_NE(h, nullptr);
    const auto& r = *static_cast<ZentiqMultiInstance*>(h);
    EXPECT_EQ(r.quadThreshCode, 0);
    EXPECT_EQ(r.centerThreshCode, 0);
    EXPECT_EQ(r.lfeThreshCode, 0);
    EXPECT_EQ(r.quadOutputCode, 0);
    EXPECT_EQ(r.centerOutputCode, 0);
    EXPECT_EQ(r.lfeOutputCode, 0);
    EXPECT_FALSE(r.ispSwitch);
    for (float* p : r.ports) EXPECT_EQ(p, nullptr);
    expectSetUp(r.quadEngine, row.engine);
    expectSetUp(r.centerEngine, row.engine);
    expectSetUp(r.lfeEngine, row.engine);
    d.cleanup(h);
  }
}

// A connect with an index beyond the plug-in's ports must not write anywhere
// in the record: the byte image of the whole record stays the same.
template <class Record>
void expectOutOfRangeConnectIgnored(const LADSPA_Descriptor& d, std::vector<unsigned long> badPorts) {
  LADSPA_Handle h = d.instantiate(&d, 48000);
  ASSERT_NE(h, nullptr);
  std::vector<unsigned char> before(sizeof(Record));
  std::memcpy(before.data(), h, sizeof(Record));
  float sink[4] = {};
  for (unsigned long port : badPorts) d.connect_port(h, port, sink);
  EXPECT_EQ(std::memcmp(before.data(), h, sizeof(Record)), 0) << d.Label;
  d.cleanup(h);
}

TEST(ConnectPort, IndicesBeyondThePortsChangeNothing) {
  expectOutOfRangeConnectIgnored<ZentiqInstance>(plugin(0), {7, 8, 20, 1000, ULONG_MAX});
  expectOutOfRangeConnectIgnored<ZentiqInstance>(plugin(1), {7, 8, 20, 1000, ULONG_MAX});
  expectOutOfRangeConnectIgnored<ZentiqMultiInstance>(plugin(2), {20, 21, 1000, ULONG_MAX});
}

TEST(ConnectPort, StoresEachPointerAtItsIndexAndAcceptsReconnection) {
  float buffers[20][2] = {};
  for (unsigned long index : {0ul, 1ul}) {
    const LADSPA_Descriptor& d = plugin(index);
    LADSPA_Handle h = d.instantiate(&d, 44100);
    auto& r = *static_cast<ZentiqInstance*>(h);
    // Ports 5 and 6 exist in the mono record too; connecting them is harmless.
    for (unsigned long p = 0; p < 7; ++p) d.connect_port(h, p, buffers[p]);
    for (unsigned long p = 0; p < 7; ++p) EXPECT_EQ(r.ports[p], buffers[p]) << d.Label << " port " << p;
    d.connect_port(h, 3, buffers[10]);
    EXPECT_EQ(r.ports[3], buffers[10]);
    d.cleanup(h);
  }
  const LADSPA_Descriptor& d = plugin(2);
  LADSPA_Handle h = d.instantiate(&d, 44100);
  auto& r = *static_cast<ZentiqMultiInstance*>(h);
  for (unsigned long p = 0; p < 20; ++p) d.connect_port(h, p, buffers[19 - p]);
  for (unsigned long p = 0; p < 20; ++p) EXPECT_EQ(r.ports[p], buffers[19 - p]) << "port " << p;
  d.cleanup(h);
}

// A null handle must return at once; dereferencing it would crash the test.
TEST(Cleanup, NullHandleIsHarmless) {
  for (unsigned long index : {0ul, 1ul, 2ul}) plugin(index).cleanup(nullptr);
}

// An instance wired to its own buffers, driven through the descriptor.
struct Wired {
  explicit Wired(unsigned long index) : d(plugin(index)) {
    h = d.instantiate(&d, 48000);
    if (!h) throw std::runtime_error("instantiate failed");
    controls.assign(8, 0.0f);
    const unsigned long nControls = index == 2 ? 8 : 3;
    if (index == 2) controls[6] = 1.0f;  // link mode default
    for (unsigned long p = 0; p < nControls; ++p) d.connect_port(h, p, &controls[p]);
    const unsigned long nAudio = d.PortCount - nControls;
    audio.assign(nAudio, std::vector<float>(kBlock, 0.0f));
    for (unsigned long a = 0; a < nAudio; ++a) d.connect_port(h, nControls + a, audio[a].data());
    inputs = nAudio / 2;
  }
  ~Wired() { d.cleanup(h); }

  // Runs one block; input channel k gets a sine of its own phase and
  // amplitude, loud enough to drive the limiter hard.
  std::vector<float> run(int block, float amplitude) {
    for (unsigned long k = 0; k < inputs; ++k)
      for (int i = 0; i < kBlock; ++i)
        audio[2 * k][i] = amplitude * (0.4f + 0.2f * k) * std::sin(0.05f * (i + block * kBlock) + k);
    d.run(h, kBlock);
    std::vector<float> out;
    for (unsigned long k = 0; k < inputs; ++k) out.insert(out.end(), audio[2 * k + 1].begin(), audio[2 * k + 1].end());
    return out;
  }

  static constexpr int kBlock = 256;
  const LADSPA_Descriptor& d;
  LADSPA_Handle h = nullptr;
  std::vector<float> controls;
  std::vector<std::vector<float>> audio;
  unsigned long inputs = 0;
};

// activate starts the engines afresh from silence: after any history and one
// or two activations, an instance produces exactly what a fresh, once-activated
// instance produces from the same input with the same controls.
TEST(Activate, OnceOrTwiceStartsEveryEngineAfreshFromSilence) {
  for (unsigned long index : {0ul, 1ul, 2ul}) {
    for (int activations : {1, 2}) {
      SCOPED_TRACE(testing::Message() << plugin(index).Label << ", " << activations << " activations");
      Wired used(index), fresh(index);
      for (Wired* w : {&used, &fresh}) {
        std::fill(w->controls.begin(), w->controls.end(), -6.0f);
        w->controls[index == 2 ? 7 : 2] = 1.0f;  // switch on
        if (index == 2) w->controls[6] = 0.0f;   // all groups linked
      }
      used.d.activate(used.h);
      for (int b = 0; b < 8; ++b) used.run(b, 3.0f);  // history that activate must wipe
      for (int a = 0; a < activations; ++a) used.d.activate(used.h);
      fresh.d.activate(fresh.h);

      bool differs = false;
      for (int b = 0; b < 8; ++b) {
        const std::vector<float> a = used.run(b, 1.5f);
        const std::vector<float> e = fresh.run(b, 1.5f);
        ASSERT_EQ(a.size(), e.size());
        differs = differs || std::memcmp(a.data(), e.data(), a.size() * sizeof(float)) != 0;
      }
      EXPECT_FALSE(differs) << "output after activate depends on what ran before";
    }
  }
}

// Activation keeps the settings: codes, switch and the engines' levels.
TEST(Activate, KeepsCachedCodesSwitchAndLevels) {
  Wired w(2);
  for (int p = 0; p < 6; ++p) w.controls[p] = -1.0f * (p + 1);
  w.controls[7] = 1.0f;
  w.d.activate(w.h);
  w.run(0, 1.0f);
  w.d.activate(w.h);
  w.d.activate(w.h);
  const auto& r = *static_cast<ZentiqMultiInstance*>(w.h);
  EXPECT_EQ(r.quadThreshCode, 10);
  EXPECT_EQ(r.quadOutputCode, 20);
  EXPECT_EQ(r.centerThreshCode, 30);
  EXPECT_EQ(r.centerOutputCode, 40);
  EXPECT_EQ(r.lfeThreshCode, 50);
  EXPECT_EQ(r.lfeOutputCode, 60);
  EXPECT_TRUE(r.ispSwitch);
  EXPECT_EQ(r.quadEngine.thresh, 28.5200272f);      // code 10
  EXPECT_EQ(r.lfeEngine.outCeiling, 16.037109375);  // code 60
  for (const Maximizer* e : {&r.quadEngine, &r.centerEngine, &r.lfeEngine}) {
    EXPECT_TRUE(e->ispOn);
    EXPECT_EQ(e->pos, 0);
    EXPECT_EQ(e->shortHoldAge, 0);
    EXPECT_EQ(e->envelope, 32.0f);
    EXPECT_EQ(e->curThresh, e->thresh);
  }
}

}  // namespace
