// Set-up of the limiter engine: construction, sample rate, level parameters
// and the runtime reset. Nothing here runs per sample.
#include "engine/maximizer.h"

#include <algorithm>
#include <cmath>

namespace zentiq {

namespace {

// adaptPeriod holds its own copy of this ratio and recomputes floorMin with it, so the two values
// must change together.
constexpr double kFloorRatio = 0.4556253375000625;  // floorMin / threshold
constexpr double kSettleRatio = 0.9892578125;       // threshSettle / threshold
constexpr float kActivityRatio = 0.04012f;          // activityBase / threshold
constexpr double kTenthDb = -0.01151292546497023;   // -ln(10) / 200

// 10^(-code/200): the amplitude of a level code relative to full scale.
double codeAmplitude(unsigned short code) { return std::exp(code * kTenthDb); }

// Adding 1 before narrowing rounds to the float grid of level + 1, which is coarser than the
// level's own grid for small levels. T = 32 gives exactly 31.65625.
float settleLevel(float t) { return static_cast<float>(double(t) * kSettleRatio + 1.0) - 1.0f; }

}  // namespace

Maximizer::Maximizer()
    : thresh(32.0f),
      curThresh(32.0f),
      floorMin(roundToFloat(32.0 * kFloorRatio)),
      levelFloor(roundToFloat(32.0 * kFloorRatio)),
      threshSettle(31.65625f),
      threshCandidate(-1.0f),
      sampleRate(0.0f),
      outCeiling(31.90625),
      lookahead(0),
      lookaheadEnd(0),
      shortHoldLen(0),
      longHoldLen(0),
      periodHoldLen(200),
      periodHoldAge(0),
      peakMemory(1.0f),
      periodPeak(1.0f),
      attackCoeff(0.0f),
      releaseCoeff(0.0f),
      levelRiseCoeff(0.0f),
      levelFallCoeff(0.0f),
      activityLevel(std::nextafter(kActivityRatio * 32.0f, 0.0f)),
      activityBase(std::nextafter(kActivityRatio * 32.0f, 0.0f)),
      slowLevel(32.0f),
      quietHold(0),
      activityHold(0),
      threshHold(0),
      pos(0),
      threshHeld(0),
      levelFall(0),
      ispOn(false) {
  setThresh(0);
  // The initial sampleRate of 0 differs from 44100, so the early return is not taken and the rings
  // get their first length.
  setSampleRate(44100.0f);
}

Maximizer::~Maximizer() = default;

// These bounds keep the look-ahead usable: 2000 Hz gives L = 2, so L - 2 is still 0, and 384000 Hz
// gives 480, the ring capacity. NaN fails both comparisons and passes through unchanged.
void Maximizer::limitSampleRate(float& fs) {
  if (fs < 2000.0f) {
    fs = fs < 10.0f ? 44100.0f : 2000.0f;
  } else if (fs > 384000.0f) {
    fs = 384000.0f;
  }
}

int Maximizer::calcLatency(float fs, bool withIsp) {
  // Truncation after adding just under one half rounds to nearest: 44100 Hz gives 55.125, hence
  // 55. The 6 extra samples count only if the caller asks for them and detection is on, giving 61.
  return static_cast<int>(double(fs) * 0.00125 + 0.49999999 + 6.0 * withIsp * ispOn);
}

int Maximizer::getLatency() const { return lookahead + 6 * ispOn; }

void Maximizer::setSampleRate(float fs) {
  limitSampleRate(fs);
  // An unchanged rate keeps the audio in the rings. The NaN test must come before the conversion
  // to int, which is undefined for NaN.
  if (fs == sampleRate || std::isnan(fs)) return;
  sampleRate = fs;
  const int L = calcLatency(fs, false);
  lookahead = static_cast<uint16_t>(L);
  lookaheadEnd = static_cast<uint16_t>(L - 2);
  const double rate = fs;
  shortHoldLen = static_cast<uint16_t>(static_cast<int>(0.002025 * rate + 0.49999999));
  longHoldLen = static_cast<uint16_t>(6 * shortHoldLen);
  // L steps of this fraction cover about 98.9% of a rise, so the envelope is nearly at its target
  // when the peak leaves.
  attackCoeff = snapToUnitGrid(0.9885530946569389 / L);
  // The distance to the release target shrinks to 1% in rate / 100.65 samples, about 10 ms.
  releaseCoeff = snapToUnitGrid(std::pow(0.01, 100.650075 / rate));
  const double h = std::pow(0.01, 0.7055 / rate);
  // Equal to 1 - 10(1 - h), so smoothLevel moves ten times as far per sample when rising as when
  // falling.
  levelRiseCoeff = static_cast<float>(10.0 * h) - 9.0f;
  levelFallCoeff = snapToUnitGrid(h);
  // The old slot could lie beyond a shorter ring, and the unsigned L - pos in the chunk loops
  // would then wrap.
  pos = 0;
  levelHistory.assign(lookahead, 0.0f);
  peakHistory.assign(lookahead, 0.0f);
  for (auto& line : delayLine) line.assign(lookahead, 0.0f);
  detector.clear();
}

void Maximizer::initRuntime() {
  const float T = thresh;
  curThresh = T;
  floorMin = roundToFloat(double(T) * kFloorRatio);
  levelFloor = floorMin;
  threshSettle = settleLevel(T);
  threshCandidate = -1.0f;
  evalCount = 0;
  // Zero also tells setThresh that no sample has run, so a threshold set after this reset reaches
  // the running levels.
  shortHoldAge = 0;
  longHoldAge = 0;
  periodHoldAge = 0;
  evalPeak = shortPeak = longPeak = levelGoal = target = T;
  attackLevel = 32.0f;
  peakMemory = 1.0f;
  periodPeak = 1.0f;
  holdLevel = 32.0f;
  attackPeak = 32.0f;
  pendingTarget = levelTarget = T;
  triggerRef = Trigger::evalPeak;
  lastPeak = T;
  attackStep = 0x1p-16f;
  stepTarget = -1.0f;
  quietLevel = -1.0f;
  quietGate = -1.0f;
  activityLevel = activityBase;
  envelope = 32.0f;
  smoothLevel = slowLevel = T;
  settleCount = quietHold = activityHold = 0;
  levelHold = threshHold = 0;
  pos = 0;
  detector.write = 0;
  threshHeld = levelFall = attacking = 0;
  // triggerFloor is a copy of evalPeak here, so this must follow the assignments above.
  followTrigger();
  // Refill in place: the sizes stay as setSampleRate made them.
  levelHistory.fill(0.0f);
  peakHistory.fill(0.0f);
  for (auto& line : delayLine) line.fill(0.0f);
  detector.clear();
}

// Code 0 gives exactly 32: the sum 96 - 2^-18 lies midway between two floats and rounds to the
// even one, 96.
void Maximizer::setThresh(unsigned short code) {
  // The threshold level sits on the 2^-17 grid of 64 + level.
  const float T = static_cast<float>(codeAmplitude(code) * 31.999996185302734 + 64.0) - 64.0f;
  thresh = curThresh = T;
  const float m = roundToFloat(double(T) * kFloorRatio);
  floorMin = m;
  threshSettle = settleLevel(T);
  activityBase = activityLevel = kActivityRatio * T;
  if (shortHoldAge == 0) {
    // Not yet run since construction or reset: the running levels start from T.
    evalPeak = shortPeak = longPeak = levelGoal = target = pendingTarget = levelTarget = lastPeak = T;
    smoothLevel = slowLevel = T;
    levelFloor = m;
    followTrigger();
  } else if (m > levelFloor) {
    // During a run the floor only jumps upwards here; a lower one is reached through adaptPeriod.
    levelFloor = m;
  }
}

void Maximizer::setOutput(unsigned short code) {
  if (code == 0) {
    outCeiling = 31.90625;
    return;
  }
  // Each 6 dB band carries one more fractional bit, so the ceiling always has
  // 15 significant bits.
  double scale;
  float step;
  if (code <= 60) {
    scale = 32768.0, step = 0x1p-10f;
  } else if (code <= 120) {
    scale = 65536.0, step = 0x1p-11f;
  } else if (code <= 180) {
    scale = 131072.0, step = 0x1p-12f;
  } else if (code <= 240) {
    scale = 262144.0, step = 0x1p-13f;
  } else {
    scale = 524288.0, step = 0x1p-14f;
  }
  // Truncation keeps the ceiling at or below the exact level. Code 60 gives 16422 x 2^-10 =
  // 16.037, code 61 gives 32469 x 2^-11 = 15.854.
  const auto n = static_cast<uint16_t>(static_cast<uint32_t>(codeAmplitude(code) * scale));
  outCeiling = static_cast<float>(n) * step;
}

void Maximizer::setISP(bool on) {
  if (on && !ispOn) {
    // Only the change from off to on clears the histories; repeating "on" leaves them running.
    detector.clear();
  }
  ispOn = on;
}

}  // namespace zentiq
