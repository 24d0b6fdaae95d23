// Control intake at the start of a run call: level codes, the switch, the
// link mode, and which engine operations run, in which order. A spy engine
// logs every level and switch call before handing it to the real engine.
#include <gtest/gtest.h>
#include <ladspa.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "host/instances.h"

extern "C" const LADSPA_Descriptor* ladspa_descriptor(unsigned long index);

namespace {

using zentiq::Maximizer;

struct Call {
  const void* engine;
  char op;  // 'T' setThresh, 'O' setOutput, 'I' setISP
  int arg;
  bool operator==(const Call& o) const { return engine == o.engine && op == o.op && arg == o.arg; }
};

std::vector<Call> gCalls;

void PrintTo(const Call& c, std::ostream* os) { *os << c.op << "(" << c.arg << ")@" << c.engine; }

class Spy : public Maximizer {
 public:
  void setThresh(unsigned short code) override {
    gCalls.push_back({this, 'T', code});
    Maximizer::setThresh(code);
  }
  void setOutput(unsigned short code) override {
    gCalls.push_back({this, 'O', code});
    Maximizer::setOutput(code);
  }
  void setISP(bool on) override {
    gCalls.push_back({this, 'I', on ? 1 : 0});
    Maximizer::setISP(on);
  }
};

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// A mono/stereo record on the spy engine with its controls wired up at the
// defaults (0 dB, 0 dB, switch off).
struct Single {
  Single() {
    for (int p = 0; p < 3; ++p) r.ports[p] = &controls[p];
    gCalls.clear();
  }
  std::vector<Call> take() {
    gCalls.clear();
    zentiq::takeControls(r);
    return gCalls;
  }
  zentiq::BasicZentiqInstance<Spy> r;
  float controls[3] = {0.0f, 0.0f, 0.0f};
};

// A 5.1 record on the spy engine, controls at the defaults (link mode 1).
struct Multi {
  Multi() {
    for (int p = 0; p < 8; ++p) r.ports[p] = &controls[p];
    gCalls.clear();
  }
  std::vector<Call> take() {
    gCalls.clear();
    mode = zentiq::takeControls(r);
    return gCalls;
  }
  zentiq::BasicZentiqMultiInstance<Spy> r;
  float controls[8] = {0, 0, 0, 0, 0, 0, 1.0f, 0};
  uint16_t mode = 0;
};

using Calls = std::vector<Call>;

TEST(Intake, FirstRunAtDefaultsCallsNothing) {
  Single s;
  EXPECT_EQ(s.take(), Calls{});
  Multi m;
  EXPECT_EQ(m.take(), Calls{});
  EXPECT_EQ(m.mode, 1);
}

struct LevelRow {
  float dB;
  int code;
};

// Clamp to -30..0, then the integer part of v * -10 + 0.5 (in float).
const LevelRow kLevels[] = {
    {-30.0f, 300},  {-40.0f, 300},  {0.0f, 0},    {6.0f, 0},     {-12.34f, 123}, {-0.449f, 4}, {-0.45f, 5},
    {-29.94f, 299}, {-29.96f, 300}, {-6.01f, 60}, {-5.99f, 60},  {-0.05f, 1},    {-0.04f, 0},  {-0.0f, 0},
    {kNaN, 0},      {kInf, 0},      {-kInf, 300}, {-1e30f, 300}, {1e30f, 0},
};

// Every row starts from a cache of 150 (-15 dB), so each code, 0 included,
// must reach the engine exactly once.
TEST(Intake, LevelControlsBecomeCodesAndReachTheirOperation) {
  for (const auto& row : kLevels) {
    SCOPED_TRACE(testing::Message() << "value " << row.dB);
    Single s;
    s.controls[0] = s.controls[1] = -15.0f;
    ASSERT_EQ(s.take().size(), 2u);
    s.controls[0] = row.dB;
    EXPECT_EQ(s.take(), (Calls{{&s.r.engine, 'T', row.code}}));
    EXPECT_EQ(s.r.threshCode, row.code);
    s.controls[1] = row.dB;
    EXPECT_EQ(s.take(), (Calls{{&s.r.engine, 'O', row.code}}));
    EXPECT_EQ(s.r.outputCode, row.code);
    EXPECT_EQ(s.take(), Calls{}) << "an unchanged code must not call again";
  }
}

TEST(Intake, MovesWithinOneTenthOfADecibelCallNothing) {
  Single s;
  s.controls[0] = -6.01f;
  EXPECT_EQ(s.take(), (Calls{{&s.r.engine, 'T', 60}}));
  s.controls[0] = -5.99f;
  EXPECT_EQ(s.take(), Calls{});
  s.controls[0] = -6.04f;
  EXPECT_EQ(s.take(), Calls{});
  s.controls[0] = -6.05f;
  EXPECT_EQ(s.take(), (Calls{{&s.r.engine, 'T', 61}}));
  EXPECT_EQ(s.r.engine.thresh, 15.8544006f);  // the engine got code 61 too
}

// The clamping bounds are the exported variables, read afresh on every call.
TEST(Intake, ClampsToTheCurrentExportedBounds) {
  struct Restore {
    float lo = minParam, hi = maxParam;
    ~Restore() { minParam = lo, maxParam = hi; }
  } restore;
  Single s;
  minParam = -20.0f;
  s.controls[0] = -25.0f;
  EXPECT_EQ(s.take(), (Calls{{&s.r.engine, 'T', 200}}));
  maxParam = -3.0f;
  s.controls[1] = 0.0f;
  EXPECT_EQ(s.take(), (Calls{{&s.r.engine, 'O', 30}}));
}

struct SwitchRow {
  float value;
  bool on;
};

// On from 0.5 up, compared in float; 0.3 is off although LADSPA toggles would
// read it as on; NaN is off.
const SwitchRow kSwitch[] = {
    {0.5f, true},  {1.0f, true},  {kInf, true},   {0.4999f, false}, {0.49999997f, false},
    {0.3f, false}, {0.0f, false}, {-1.0f, false}, {-kInf, false},   {kNaN, false},
};

TEST(Intake, SwitchCallsTheEngineOnlyOnAChangeOfState) {
  for (const auto& row : kSwitch) {
    SCOPED_TRACE(testing::Message() << "value " << row.value);
    // From off.
    Single off;
    off.controls[2] = row.value;
    EXPECT_EQ(off.take(), (row.on ? Calls{{&off.r.engine, 'I', 1}} : Calls{}));
    EXPECT_EQ(off.r.ispSwitch, row.on);
    EXPECT_EQ(off.r.engine.ispOn, row.on);
    EXPECT_EQ(off.take(), Calls{});
    // From on.
    Single on;
    on.controls[2] = 1.0f;
    ASSERT_EQ(on.take().size(), 1u);
    on.controls[2] = row.value;
    EXPECT_EQ(on.take(), (row.on ? Calls{} : Calls{{&on.r.engine, 'I', 0}}));
    EXPECT_EQ(on.r.ispSwitch, row.on);
    EXPECT_EQ(on.r.engine.ispOn, row.on);
  }
}

TEST(Intake, SurroundSwitchCallsQuadCentreLfeInOrder) {
  Multi m;
  const Spy* q = &m.r.quadEngine;
  const Spy* c = &m.r.centerEngine;
  const Spy* l = &m.r.lfeEngine;
  m.controls[7] = 0.7f;
  EXPECT_EQ(m.take(), (Calls{{q, 'I', 1}, {c, 'I', 1}, {l, 'I', 1}}));
  m.controls[7] = 0.9f;
  EXPECT_EQ(m.take(), Calls{});
  m.controls[7] = 0.2f;
  EXPECT_EQ(m.take(), (Calls{{q, 'I', 0}, {c, 'I', 0}, {l, 'I', 0}}));
  EXPECT_FALSE(m.r.ispSwitch);
}

TEST(Intake, OneIntakeCallsThresholdThenOutputThenSwitch) {
  Single s;
  s.controls[0] = -1.0f;
  s.controls[1] = -2.0f;
  s.controls[2] = 1.0f;
  const Spy* e = &s.r.engine;
  EXPECT_EQ(s.take(), (Calls{{e, 'T', 10}, {e, 'O', 20}, {e, 'I', 1}}));
}

TEST(Intake, SurroundIntakeOrderAndPortMapping) {
  Multi m;
  const Spy* q = &m.r.quadEngine;
  const Spy* c = &m.r.centerEngine;
  const Spy* l = &m.r.lfeEngine;
  for (int p = 0; p < 6; ++p) m.controls[p] = -1.0f * (p + 1);  // codes 10, 20, ..., 60
  m.controls[7] = 1.0f;
  EXPECT_EQ(m.take(), (Calls{{q, 'T', 10},
                             {q, 'O', 20},
                             {c, 'T', 30},
                             {c, 'O', 40},
                             {l, 'T', 50},
                             {l, 'O', 60},
                             {q, 'I', 1},
                             {c, 'I', 1},
                             {l, 'I', 1}}));
  EXPECT_EQ(m.r.quadThreshCode, 10);
  EXPECT_EQ(m.r.quadOutputCode, 20);
  EXPECT_EQ(m.r.centerThreshCode, 30);
  EXPECT_EQ(m.r.centerOutputCode, 40);
  EXPECT_EQ(m.r.lfeThreshCode, 50);
  EXPECT_EQ(m.r.lfeOutputCode, 60);
  EXPECT_EQ(m.take(), Calls{});
}

// Each 5.1 level port reaches its own engine and nothing else.
TEST(Intake, SurroundLevelPortChangesOnlyItsEngine) {
  struct Row {
    int port;
    int engine;  // 0 quad, 1 centre, 2 LFE
    char op;
  };
  const Row rows[] = {{0, 0, 'T'}, {1, 0, 'O'}, {2, 1, 'T'}, {3, 1, 'O'}, {4, 2, 'T'}, {5, 2, 'O'}};
  for (const auto& row : rows) {
    SCOPED_TRACE(testing::Message() << "port " << row.port);
    Multi m;
    const Spy* engines[] = {&m.r.quadEngine, &m.r.centerEngine, &m.r.lfeEngine};
    m.controls[row.port] = -3.5f;
    EXPECT_EQ(m.take(), (Calls{{engines[row.engine], row.op, 35}}));
  }
}

struct LinkRow {
  float value;
  int mode;
};

// v + 0.5 in float, truncated, low 16 bits; no clamping to 0..3. Sums that are
// not finite or reach 2^31 in magnitude give the default 1.
const LinkRow kLinks[] = {
    {0.0f, 0},
    {1.0f, 1},
    {1.4f, 1},
    {1.49f, 1},
    {1.5f, 2},
    {2.49f, 2},
    {2.5f, 3},
    {3.0f, 3},
    {-0.4f, 0},
    {-0.6f, 0},
    {3.6f, 4},
    {-1.6f, 65535},
    {65538.0f, 2},
    {kNaN, 1},
    {kInf, 1},
    {-kInf, 1},
    {3e9f, 1},
    {-3e9f, 1},
    {2147483520.0f, 0xFF80},   // 0x7FFFFF80: the largest float below 2^31
    {-2147483520.0f, 0x0080},  // -0x7FFFFF80 is 0x80000080 in two's complement
    {2147483648.0f, 1},        // 2^31
    {-2147483648.0f, 1},       // -2^31
};

TEST(Intake, LinkModeIsTakenAfreshOnEveryCall) {
  Multi m;
  for (const auto& row : kLinks) {
    m.controls[6] = row.value;
    EXPECT_EQ(m.take(), Calls{}) << "link mode calls no engine operation";
    EXPECT_EQ(m.mode, row.mode) << "value " << row.value;
    EXPECT_EQ(zentiq::linkMode(row.value), row.mode) << "value " << row.value;
  }
}

// A block of zero samples runs the intake of the real run callbacks and
// writes no output.
TEST(Intake, ZeroSampleBlockStillTakesTheControls) {
  for (unsigned long index : {0ul, 1ul}) {
    const LADSPA_Descriptor* d = ladspa_descriptor(index);
    ASSERT_NE(d, nullptr);
    SCOPED_TRACE(d->Label);
    LADSPA_Handle h = d->instantiate(d, 44100);
    ASSERT_NE(h, nullptr);
    float controls[3] = {-1.0f, -6.0f, 1.0f};
    float audio[4] = {0.25f, 0.5f, 0.75f, 1.0f};
    for (unsigned long p = 0; p < 3; ++p) d->connect_port(h, p, &controls[p]);
    for (unsigned long p = 3; p < d->PortCount; ++p) d->connect_port(h, p, &audio[p - 3]);
    d->activate(h);
    d->run(h, 0);
    const auto& r = *static_cast<zentiq::ZentiqInstance*>(h);
    EXPECT_EQ(r.threshCode, 10);
    EXPECT_EQ(r.outputCode, 60);
    EXPECT_TRUE(r.ispSwitch);
    EXPECT_EQ(r.engine.thresh, 28.5200272f);
    EXPECT_EQ(r.engine.outCeiling, 16.037109375);
    EXPECT_TRUE(r.engine.ispOn);
    EXPECT_EQ(r.engine.pos, 0);
    const float untouched[4] = {0.25f, 0.5f, 0.75f, 1.0f};
    EXPECT_EQ(std::memcmp(audio, untouched, sizeof audio), 0);
    d->cleanup(h);
  }

  const LADSPA_Descriptor* d = ladspa_descriptor(2);
  ASSERT_NE(d, nullptr);
  LADSPA_Handle h = d->instantiate(d, 44100);
  ASSERT_NE(h, nullptr);
  float controls[8] = {-1.0f, -6.0f, -6.1f, -12.0f, -12.1f, -18.0f, 3.0f, 0.5f};
  float audio[12];
  for (int k = 0; k < 12; ++k) audio[k] = 0.125f * (k + 1);
  float untouched[12];
  std::memcpy(untouched, audio, sizeof audio);
  for (unsigned long p = 0; p < 8; ++p) d->connect_port(h, p, &controls[p]);
  for (unsigned long p = 8; p < 20; ++p) d->connect_port(h, p, &audio[p - 8]);
  d->activate(h);
  d->run(h, 0);
  const auto& r = *static_cast<zentiq::ZentiqMultiInstance*>(h);
  EXPECT_EQ(r.quadEngine.thresh, 28.5200272f);          // code 10
  EXPECT_EQ(r.quadEngine.outCeiling, 16.037109375);     // code 60
  EXPECT_EQ(r.centerEngine.thresh, 15.8544006f);        // code 61
  EXPECT_EQ(r.centerEngine.outCeiling, 8.03759765625);  // code 120
  EXPECT_EQ(r.lfeEngine.thresh, 7.94602203f);           // code 121
  EXPECT_EQ(r.lfeEngine.outCeiling, 4.0283203125);      // code 180
  for (const Maximizer* e : {&r.quadEngine, &r.centerEngine, &r.lfeEngine}) {
    EXPECT_TRUE(e->ispOn);
    EXPECT_EQ(e->pos, 0);
  }
  EXPECT_EQ(std::memcmp(audio, untouched, sizeof audio), 0);
  d->cleanup(h);
}

}  // namespace
