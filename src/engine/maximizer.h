// Maximizer: the look-ahead peak limiter engine shared by every channel layout.
//
// One engine limits one group of channels with one gain. Levels live in the
// amplitude domain, where full scale (1.0 in the host's samples) is 32; a
// sample's magnitude enters it multiplied by kFullScale = 32 - 2^-18. The
// output is the input delayed by L = `lookahead` samples (1.25 ms) and scaled
// by outCeiling / envelope. The envelope sees every peak L samples before the
// sample itself leaves the delay line, so it can ramp up in time.
//
// Precision is part of the behaviour: state is float; where a comment says
// "in double" every operand is widened, the expression is evaluated in double
// and the result is rounded to float once, when it is stored.
//
// This header includes no plug-in interface header: the engine is independent
// of the host glue.
#pragma once

#include <emmintrin.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>

#include "engine/detector.h"
#include "engine/peaks.h"

namespace zentiq {

// Storage of a look-ahead ring: a fixed capacity inside the engine object,
// so that nothing is allocated after construction, plus the ring length that
// assign() sets. Only the first size() slots are in use.
template <std::size_t Capacity>
class Ring {
 public:
  void assign(std::size_t n, float v) {
    size_ = static_cast<uint16_t>(n);
    std::fill(slot, slot + n, v);
  }
  void fill(float v) { std::fill(slot, slot + size_, v); }
  std::size_t size() const { return size_; }
  float& operator[](std::size_t i) { return slot[i]; }
  const float& operator[](std::size_t i) const { return slot[i]; }
  float* data() { return slot; }
  const float* data() const { return slot; }
  const float* begin() const { return slot; }
  const float* end() const { return slot + size_; }

 private:
  float slot[Capacity] = {};
  uint16_t size_ = 0;
};

// The evaluation trigger reference: a peak above the field it names
// forces a new evaluation of the target.
enum class Trigger : uint8_t { evalPeak, levelTarget, envelope };

// What the gain computer (steps 4 to 9 and 11) reads but does not change:
// fixed by the sample rate, or moved only by the setters and by the period
// adaptation, between periods. The rate coefficients are widened to double
// once, which changes no product.
struct PeriodConstants {
  unsigned L;
  unsigned shortHoldLen, longHoldLen;
  double attackCoeff, releaseCoeff, levelRiseCoeff, levelFallCoeff;
  float curThresh, levelFloor;
  // A peak above fallGate lets smoothLevel fall: activityLevel, or -inf
  // while levelFall is set (peaks are never NaN here).
  float fallGate;
  const float* levels;  // levelHistory
};

// The per-frame state of the gain computer: every field that its steps
// write, under the engine's field names. The engine holds it as its base;
// a run of frames works on a local copy, which the compiler keeps in
// registers, and stores it back as a whole.
struct GainState {
  uint16_t evalCount = 0;                  // samples since the last target evaluation
  uint16_t shortHoldAge = 0;               // age of shortPeak; 0 until the first sample
  uint16_t longHoldAge = 0;                // age of longPeak
  uint16_t levelHold = 0;                  // countdown before smoothLevel may fall
  uint8_t settleCount = 0;                 // periods since the envelope settled, 0..40
  uint8_t attacking = 0;                   // the envelope is being raised
  Trigger triggerRef = Trigger::evalPeak;  // which of evalPeak, levelTarget, envelope a peak must exceed
  float lastPeak = 32.0f;                  // peak of the previous sample
  float evalPeak = 32.0f;                  // previous-sample peak at the last evaluation
  float target = 32.0f;                    // envelope target
  float pendingTarget = 32.0f;             // result of the last evaluation
  float levelTarget = 32.0f;               // level-based target candidate
  float shortPeak = 32.0f;                 // short peak hold
  float longPeak = 32.0f;                  // long peak hold
  float levelGoal = 32.0f;                 // value that smoothLevel follows
  float smoothLevel = 32.0f;               // smoothed level
  float stepTarget = -1.0f;                // target of attackStep; -1 = none
  float attackStep = 0x1p-16f;             // envelope increment per attack sample
  float attackPeak = 32.0f;                // highest target or output peak since the last slope
  float attackLevel = 32.0f;               // target of the last slope computation
  float holdLevel = 32.0f;                 // release hold zone
  float quietLevel = -1.0f;                // 0.01023293 x last slope target
  float quietGate = -1.0f;                 // quietLevel or -1
  float envelope = 32.0f;                  // gain envelope d
  // The level a peak must exceed, max(triggerFloor, min(d, triggerCap)):
  // the value of evalPeak or levelTarget (triggerCap = -inf), or the
  // envelope d itself (triggerFloor = -inf, triggerCap = +inf). Two
  // branch-free operations instead of a choice among three fields;
  // followTrigger() sets them whenever triggerRef or the field it names
  // changes.
  float triggerFloor = 32.0f, triggerCap = -std::numeric_limits<float>::infinity();

  void followTrigger() {
    constexpr float inf = std::numeric_limits<float>::infinity();
    triggerFloor = triggerRef == Trigger::evalPeak ? evalPeak : triggerRef == Trigger::levelTarget ? levelTarget : -inf;
    triggerCap = triggerRef == Trigger::envelope ? inf : -inf;
  }
  float triggerLevel(float d) const {
    const float envelopePart = d < triggerCap ? d : triggerCap;
    return triggerFloor > envelopePart ? triggerFloor : envelopePart;
  }
  // Steps 4 to 9 and 11 on the frame's peak c, envelope d, leaving peak e
  // and the peak eNext that leaves with the next frame; p is the ring slot.
  inline void computeGain(const PeriodConstants& k, float c, float d, float e, float eNext, unsigned p);

  bool operator==(const GainState&) const = default;
};

class Maximizer : public GainState {
 public:
  static constexpr float kFullScale = 31.999996185302734f;  // 32 - 2^-18
  static constexpr int kDelayLines = 4;
  static constexpr int kMaxLookahead = 480;  // 1.25 ms at 384 kHz

  Maximizer();
  virtual ~Maximizer();
  Maximizer(const Maximizer&) = delete;
  Maximizer& operator=(const Maximizer&) = delete;

  using Trigger = zentiq::Trigger;

  // The constants of the gain computer for the period that runs now.
  inline PeriodConstants periodConstants() const;

  virtual void setThresh(unsigned short code);
  virtual void setOutput(unsigned short code);
  virtual void setISP(bool on);
  virtual int getLatency() const;
  virtual int calcLatency(float fs, bool withIsp);
  virtual void limitSampleRate(float& fs);
  virtual void setSampleRate(float fs);
  virtual void initRuntime();

  // The frame-by-frame steps, the reference of the algorithm (inline,
  // non-virtual; defined in engine/reference.h).
  inline void process(float in, float& out);
  inline void process2(float inL, float inR, float& outL, float& outR);
  // Step 1 alone, for a frame of the group's N channels.
  template <std::size_t N>
  inline float framePeak(float (&x)[N]);
  // Step 1 of a 5.1 frame, on the quad engine, for all three groups.
  inline void getPeakM(Maximizer& center, Maximizer& lfe, float& fl, float& fr, float& c, float& low, float& bl,
                       float& br, float& peakQuad, float& peakCenter, float& peakLfe);
  template <std::size_t N>
  inline void processGroup(float peak, const float (&in)[N], float (&out)[N]);

  // The group step for up to kChunkFrames frames at once, for the run loops.
  // peak[j] is frame j's group peak in the host's scale; x[k][j] holds
  // channel k of frame j (the delayed samples with detection on; it is
  // used up), and out[k][j] receives its output. The result is that of
  // processGroup frame by frame: the guard, the ring exchanges and the
  // outputs run four frames per vector, only the gain computation runs
  // frame by frame. out may be the host's input buffers: x is read first.
  static constexpr unsigned kChunkFrames = zentiq::kChunkFrames;
  template <std::size_t N>
  ZENTIQ_FLATTEN void processChunk(const float* peak, float (&x)[N][kChunkFrames], float* const (&out)[N], unsigned n);

  // Fields, in declaration order, beside those of the gain state (the
  // base). T = thresh. Levels are amplitude-domain floats.
  float thresh;                                // threshold level T
  float curThresh;                             // working threshold, adapted once per period
  float floorMin;                              // lower bound of levelFloor
  float levelFloor;                            // floor of levelGoal
  float threshSettle;                          // value towards which curThresh decays
  float threshCandidate;                       // candidate for raising curThresh
  float sampleRate;                            // clamped rate in Hz
  double outCeiling;                           // output ceiling level
  uint16_t lookahead;                          // L
  uint16_t lookaheadEnd;                       // L - 2
  uint16_t shortHoldLen;                       // short peak-hold window, samples
  uint16_t longHoldLen;                        // long peak-hold window, samples
  uint8_t periodHoldLen;                       // window of periodPeak, periods
  uint8_t periodHoldAge;                       // periods since periodPeak restarted
  float peakMemory;                            // decaying memory of periodPeak
  float periodPeak;                            // peak over up to periodHoldLen periods
  float attackCoeff;                           // attack fraction per slope computation
  float releaseCoeff;                          // release factor per sample
  float levelRiseCoeff;                        // smoothLevel factor when rising
  float levelFallCoeff;                        // smoothLevel factor when falling
  float activityLevel;                         // activity threshold of the level follower
  float activityBase;                          // 0.04012 x T
  float slowLevel;                             // per-period smoothed level
  uint8_t quietHold;                           // countdown for quietGate
  uint8_t activityHold;                        // countdown after activity
  uint16_t threshHold;                         // countdown after curThresh was raised
  uint16_t pos;                                // slot of the look-ahead rings
  uint8_t threshHeld;                          // a lowering of floorMin and activityLevel is pending
  uint8_t levelFall;                           // smoothLevel may fall
  bool ispOn;                                  // inter-sample peak detection on
  Ring<kMaxLookahead> levelHistory;            // ring of smoothLevel
  Ring<kMaxLookahead> peakHistory;             // ring of sample peaks
  Ring<kMaxLookahead> delayLine[kDelayLines];  // input delay rings
  Detector detector;                           // histories of the group's channels

 private:
  friend struct MaximizerProbe;  // lets tests run a single period adaptation

  inline void advancePosition();  // engine/reference.h
  template <std::size_t N>
  inline bool enterFrames(const float* peak, float (&x)[N][kChunkFrames], float* c, float* e, unsigned j, unsigned p,
                          unsigned m);
  template <bool kMayBeInvalid>
  inline void gainFrames(const float* peak, const float* c, const float* e, float* level, unsigned n);
  inline void adaptPeriod();
};

// ---------------------------------------------------------------------------
// Per-sample gain computer
//
// Notation: c = this sample's peak (amplitude domain), f = lastPeak, d = the
// envelope, g = the target, e = the peak of the sample leaving the delay line,
// Y = that sample. Comparisons are strict unless written >= or <=.
// ---------------------------------------------------------------------------

ZENTIQ_FLATTEN PeriodConstants Maximizer::periodConstants() const {
  return {lookahead,          shortHoldLen,
          longHoldLen,        attackCoeff,
          releaseCoeff,       levelRiseCoeff,
          levelFallCoeff,     curThresh,
          levelFloor,         levelFall ? -std::numeric_limits<float>::infinity() : activityLevel,
          levelHistory.data()};
}

// Steps 4 to 9 and 11: evaluation, peak holds, envelope, safety, previous
// peak and level follower.
ZENTIQ_FLATTEN void GainState::computeGain(const PeriodConstants& k, float c, float d, float e, float eNext,
                                           unsigned p) {
  float g;

  // 4. Evaluation trigger: a new peak above the reference, or L + 1 samples
  // without an evaluation.
  evalCount = evalCount + 1;
  const float f = lastPeak;
  if (evalCount > k.L || f > triggerLevel(d)) {
    // 5. Evaluation: pick a candidate gc, raise it to f, merge with e.
    evalCount = 0;
    evalPeak = f;
    enum class Way { keep, recompute, settle } way;
    if (d < target) {
      way = Way::keep;  // an attack towards the target is still running
    } else if (settleCount != 0) {
      if (e > 0.015625f * d) {
        settleCount = 0;
        way = Way::recompute;
      } else {
        way = settleCount <= 39 ? Way::keep : Way::recompute;
      }
    } else if (attacking && f < c) {
      triggerRef = Trigger::evalPeak;
      way = Way::keep;
    } else {
      way = Way::settle;
    }

    float gc;
    if (way == Way::recompute) {
      if (attacking && d > pendingTarget && d > e) attacking = 0;
      const float lv = k.levels[p];
      if (k.curThresh > lv) {
        gc = roundToFloat(double(k.curThresh) * 1.0009765625);
        pendingTarget = gc;
        triggerRef = Trigger::envelope;
      } else {
        gc = roundToFloat(double(lv) * 1.0009765625);
        pendingTarget = levelTarget = gc;
        triggerRef = Trigger::levelTarget;
      }
    } else if (way == Way::settle) {
      const float lv = k.levels[p];
      triggerRef = (k.curThresh > lv || d <= levelTarget) ? Trigger::envelope : Trigger::levelTarget;
      settleCount = 1;
      gc = pendingTarget;
    } else {
      gc = pendingTarget;
    }

    // Raise the candidate to the previous peak.
    if (f > gc) {
      pendingTarget = f;
      if (f >= target || target == d || d > shortPeak) {
        target = f;
        triggerRef = Trigger::evalPeak;
      }
      if (f > d) {
        settleCount = 0;
        attacking = 1;
      }
      g = f;
    } else {
      g = gc;
    }

    // Merge with the peak of the sample that leaves now.
    bool final = true;
    if (e > g && e > d) {
      envelope = d = e;
      pendingTarget = e;
      settleCount = 0;
      if (e > attackPeak) attackPeak = e;
      g = e;
    } else if (e > g) {
      float t = roundToFloat(double(e) * 1.0000001676380634);
      if (t > d) t = d;
      pendingTarget = t;
      triggerRef = Trigger::evalPeak;
      g = t;
      if (target == d) {
        target = t;
        final = false;
      }
    }
    if (final) {
      if (d > shortPeak || g > target)
        target = g;
      else
        g = target;
    }
    followTrigger();
  } else {
    g = target;
  }

  // 6. Peak holds. The long hold inherits the short hold's value and age.
  float handedPeak;
  unsigned handedAge;
  shortHoldAge = shortHoldAge + 1;
  if (shortHoldAge > k.shortHoldLen || c > shortPeak) {
    shortHoldAge = 1;
    shortPeak = c;
    levelGoal = k.levelFloor > c ? k.levelFloor : c;
    if (longPeak > levelGoal && longPeak <= smoothLevel) levelGoal = longPeak;
    handedPeak = c;
    handedAge = 1;
  } else {
    handedPeak = shortPeak;
    handedAge = shortHoldAge;
  }
  longHoldAge = longHoldAge + 1;
  if (longHoldAge > k.longHoldLen || c >= longPeak) {
    longPeak = handedPeak;
    longHoldAge = handedAge;
  }

  // 7. Envelope: attack, release towards the target, release towards the
  // output peak (or hold), or nothing.
  if (g > d) {
    if (g != stepTarget) {  // new slope
      float inc = roundToFloat((double(g) - double(d)) * k.attackCoeff);
      const float u = g < 1e38f ? roundToFloat(double(g) * 1.4142135623730951) : 1.4142135e38f;
      inc = (inc + u) - u;  // round inc to the float grid of u
      float s = attackStep;
      if (!(s < d)) s = g * 0x1p-22f;
      if (inc > s) s = inc;
      attackStep = s;
      attackPeak = g;
      attackLevel = g;
      stepTarget = g;
      holdLevel = 0.9949425f * g;
      quietLevel = quietGate = 0.01023293f * g;
    }
    const float d2 = d + attackStep;
    if (d2 >= g) {  // target reached
      envelope = d = g;
      if (attackStep > g * 0x1p-21f) attackStep = roundToFloat(double(attackStep) * 0.7483314773547883);
      stepTarget = -1.0f;
    } else {
      envelope = d = d2;
    }
    settleCount = 0;
    attacking = 1;
  } else if (g > e) {  // release towards the target
    if (e > quietGate) {
      envelope = d = roundToFloat(double(g) + (double(d) - double(g)) * k.releaseCoeff);
    } else if (d < attackPeak) {  // creep while the output is below the quiet gate
      envelope = d = roundToFloat(double(d) * 1.0000001);
    }
  } else if (d > e) {  // release towards the output peak
    // Hold while the next leaving peak is not lower.
    const bool release = d < holdLevel || e > eNext;
    if (release) envelope = d = roundToFloat(double(e) + (double(d) - double(e)) * k.releaseCoeff);
  }

  // 8. Safety: the envelope is never below the peak that leaves now.
  if (e > d) {
    envelope = d = e;
    settleCount = 0;
    attacking = 1;
    if (e > g) target = e;
    if (e > attackPeak) attackPeak = e;
  }

  // 9. Previous peak (10., the peak ring, is written by the caller).
  lastPeak = c;

  // 11. Level follower.
  if (levelGoal > smoothLevel) {
    smoothLevel = roundToFloat(double(levelGoal) + k.levelRiseCoeff * (double(smoothLevel) - double(levelGoal)));
  } else if (c > k.fallGate) {  // levelFall, or c > activityLevel
    smoothLevel = roundToFloat(double(levelGoal) + k.levelFallCoeff * (double(smoothLevel) - double(levelGoal)));
  } else {
    smoothLevel = roundToFloat(double(smoothLevel) * 1.0000001);
    if (levelHold != 0) levelHold = static_cast<uint16_t>(levelHold - 1);
  }
}

// Steps 2, 3, 10 and 12 for the frames [j, j + m) of a chunk, whose ring
// slots are [p, p + m) (no wrap inside): the guard mutes the samples of an
// invalid frame and puts the threshold in for its peak, c receives the
// amplitude-domain peaks, the peak ring and the delay lines exchange their
// slots with the frames (e receives the leaving peaks, x the leaving
// samples). Returns whether any frame was invalid.
template <std::size_t N>
ZENTIQ_FLATTEN bool Maximizer::enterFrames(const float* peak, float (&x)[N][kChunkFrames], float* c, float* e,
                                           unsigned j, unsigned p, unsigned m) {
  const __m128 limit = _mm_set1_ps(1e37f), scale = _mm_set1_ps(kFullScale), t = _mm_set1_ps(thresh);
  float* peakSlot = peakHistory.data() + p;
  int invalid = 0;
  unsigned k = 0;
  for (; k + 4 <= m; k += 4) {
    const __m128 v = _mm_loadu_ps(peak + j + k);
    const __m128 valid = _mm_cmple_ps(v, limit);  // false for NaN
    invalid |= _mm_movemask_ps(valid) ^ 0xf;
    const __m128 cv = _mm_or_ps(_mm_and_ps(valid, _mm_mul_ps(v, scale)), _mm_andnot_ps(valid, t));
    _mm_storeu_ps(c + j + k, cv);
    _mm_storeu_ps(e + j + k, _mm_loadu_ps(peakSlot + k));
    _mm_storeu_ps(peakSlot + k, cv);
    for (std::size_t ch = 0; ch < N; ++ch) {
      float* slot = delayLine[ch].data() + p + k;
      float* frame = x[ch] + j + k;
      const __m128 muted = _mm_and_ps(valid, _mm_loadu_ps(frame));
      _mm_storeu_ps(frame, _mm_loadu_ps(slot));
      _mm_storeu_ps(slot, muted);
    }
  }
  for (; k < m; ++k) {
    const bool valid = peak[j + k] <= 1e37f;
    invalid |= !valid;
    const float cv = valid ? peak[j + k] * kFullScale : thresh;
    c[j + k] = cv;
    e[j + k] = peakSlot[k];
    peakSlot[k] = cv;
    for (std::size_t ch = 0; ch < N; ++ch) {
      float* slot = delayLine[ch].data() + p + k;
      const float muted = valid ? x[ch][j + k] : 0.0f;
      x[ch][j + k] = *slot;
      *slot = muted;
    }
  }
  return invalid != 0;
}

// Steps 2 (the envelope of an invalid frame), 4 to 9, 11, the level ring
// and 13 for the frames of a chunk, one by one, on a local copy of the gain
// state that is stored back around each period adaptation. level[j]
// receives the envelope for frame j's output. Without invalid frames
// (kMayBeInvalid false) the guard need not be tested again.
template <bool kMayBeInvalid>
ZENTIQ_FLATTEN void Maximizer::gainFrames(const float* peak, const float* c, const float* e, float* level, unsigned n) {
  GainState& engineState = *this;
  GainState s = engineState;
  float* levelRing = levelHistory.data();
  const unsigned L = lookahead;
  for (unsigned j = 0; j < n;) {
    const PeriodConstants k = periodConstants();
    const unsigned p0 = pos;
    const unsigned m = std::min(n - j, L - p0);  // frames up to the wrap
    for (unsigned p = p0; p < p0 + m; ++p, ++j) {
      if (kMayBeInvalid && !(peak[j] <= 1e37f)) s.envelope = 32.0f;
      s.computeGain(k, c[j], s.envelope, e[j], e[j + 1], p);
      levelRing[p] = s.smoothLevel;
      level[j] = s.envelope;
    }
    if (p0 + m == L) {
      pos = 0;
      engineState = s;
      adaptPeriod();
      s = engineState;
    } else {
      pos = static_cast<uint16_t>(p0 + m);
    }
  }
  engineState = s;
}

template <std::size_t N>
ZENTIQ_FLATTEN void Maximizer::processChunk(const float* peak, float (&x)[N][kChunkFrames], float* const (&out)[N],
                                            unsigned n) {
  static_assert(N >= 1 && N <= kDelayLines);
  alignas(16) float c[kChunkFrames];      // peaks in the amplitude domain
  alignas(16) float e[kChunkFrames + 1];  // peaks leaving the delay line
  alignas(16) float level[kChunkFrames];  // envelope of each frame's output

  // 2., 3., 10. and 12. in stretches up to the wrap: what was written L
  // frames ago comes out, the frame's values go in. A frame L frames after
  // another meets the value that one left. e[n] is the peak that leaves
  // with the frame after the chunk.
  bool invalid = false;
  const unsigned L = lookahead;
  unsigned p = pos;
  for (unsigned j = 0; j < n;) {
    const unsigned m = std::min(n - j, L - p);
    invalid |= enterFrames(peak, x, c, e, j, p, m);
    j += m;
    p = p + m >= L ? 0 : p + m;
  }
  e[n] = peakHistory[p];

  if (invalid)
    gainFrames<true>(peak, c, e, level, n);
  else
    gainFrames<false>(peak, c, e, level, n);

  // 14. Outputs, four frames at a time: the reciprocal in float, then
  // outCeiling and the sample in double.
  const __m128d ceiling = _mm_set1_pd(outCeiling);
  unsigned j = 0;
  for (; j + 4 <= n; j += 4) {
    const __m128 r = _mm_div_ps(_mm_set1_ps(1.0f), _mm_load_ps(level + j));
    const __m128d gLow = _mm_mul_pd(_mm_cvtps_pd(r), ceiling);
    const __m128d gHigh = _mm_mul_pd(_mm_cvtps_pd(_mm_movehl_ps(r, r)), ceiling);
    for (std::size_t k = 0; k < N; ++k) {
      const __m128 y = _mm_loadu_ps(x[k] + j);
      const __m128 low = _mm_cvtpd_ps(_mm_mul_pd(_mm_cvtps_pd(y), gLow));
      const __m128 high = _mm_cvtpd_ps(_mm_mul_pd(_mm_cvtps_pd(_mm_movehl_ps(y, y)), gHigh));
      _mm_storeu_ps(out[k] + j, _mm_movelh_ps(low, high));
    }
  }
  for (; j < n; ++j) {
    const double gain = double(1.0f / level[j]) * outCeiling;
    for (std::size_t k = 0; k < N; ++k) out[k][j] = roundToFloat(double(x[k][j]) * gain);
  }
}

// ---------------------------------------------------------------------------
// Period adaptation, once per look-ahead period (L samples).
//
// Notation: p = shortPeak, S = smoothLevel, G = levelGoal as the block begins
// (it does not change them); T = curThresh.
// ---------------------------------------------------------------------------
inline void Maximizer::adaptPeriod() {
  constexpr double kFloorRatio = 0.4556253375000625;
  constexpr double kCandidateRatio = 0x1.70a3d3cp-2;  // just below 0.36
  const float p = shortPeak;
  const float S = smoothLevel;
  const float G = levelGoal;
  float T = curThresh;

  // 1. Settle count: 1..39 counts up, 0 and 40 stay.
  if (settleCount >= 1 && settleCount <= 39) settleCount = static_cast<uint8_t>(settleCount + 1);

  // 2. Quiet gate: armed in a period whose short peak exceeds quietLevel and
  // in the 78 periods after it.
  if (p > quietLevel) {
    quietHold = 79;
    quietGate = quietLevel;
  } else if (quietHold == 0) {
    quietGate = -1.0f;
  } else {
    quietHold = static_cast<uint8_t>(quietHold - 1);
    quietGate = quietHold != 0 ? quietLevel : -1.0f;
  }

  // 3. Activity hold.
  if (p > activityLevel) {
    activityHold = 79;
  } else if (activityHold != 0) {
    activityHold = static_cast<uint8_t>(activityHold - 1);
  }

  // 4. Level hold.
  if (p > S) levelHold = static_cast<uint16_t>(120u * lookahead);
  const unsigned h = levelHold;

  // 5. Attack level.
  if (longPeak > attackLevel) attackLevel = longPeak;

  // 6. Level fall.
  levelFall = (h == 0 || activityHold == 0 || (activityHold == 79 && S > 0.8911004f * attackLevel)) ? 1 : 0;

  // 7. Period peak.
  periodHoldAge = static_cast<uint8_t>(periodHoldAge + 1);
  if (periodHoldAge > periodHoldLen || p > periodPeak) {
    periodHoldAge = 1;
    periodPeak = p;
    threshCandidate = roundToFloat(double(p) * kCandidateRatio);
    if (envelope <= target && S < 0.0625f * peakMemory) peakMemory = p;
  }

  // 8. Slow level.
  slowLevel = roundToFloat(double(G) + (double(slowLevel) - double(G)) * 0.9959786);

  // 9. Working threshold.
  const float C = threshCandidate;
  const float P = periodPeak;
  bool pending;  // whether the pending update (e) is still to be considered
  if (C > T) {
    // a. Raise region.
    if (slowLevel <= 0.36f * S) {
      periodHoldAge = periodHoldLen;
      pending = true;
    } else if (S > C) {
      curThresh = C;
      floorMin = roundToFloat(double(C) * kFloorRatio);
      activityLevel = C > thresh ? C * 0.0404001f : activityBase;
      threshHeld = 0;
      threshHold = 400;
      pending = false;
    } else {
      pending = true;
    }
    if (pending && threshHeld == 0) pending = false;  // d.
  } else if (T > levelHistory[0] && T > P && T > thresh) {
    // b. Lower region.
    bool atRest = false;
    if (p > activityLevel || levelFall) {
      const float m = threshSettle > G ? threshSettle : G;
      const float lowered = roundToFloat(double(m) + (double(T) - double(m)) * 0.996826171875);
      if (lowered > thresh) {
        curThresh = T = lowered;
      } else {
        curThresh = thresh;
        floorMin = roundToFloat(double(thresh) * kFloorRatio);
        activityLevel = activityBase;
        threshHeld = 0;
        atRest = true;
      }
    }
    pending = false;
    if (!atRest) {
      // Hold test.
      if (threshHold != 0) {
        threshHeld = 1;
        threshHold = static_cast<uint16_t>(threshHold - 1);
        pending = true;  // e.
      } else {
        floorMin = roundToFloat(double(T) * kFloorRatio);
        activityLevel = T * 0.0404001f;
        threshHeld = 0;
        if (quietLevel > p) {
          quietHold = 0;
          quietGate = -1.0f;
        }
      }
    }
  } else {
    // c., then d.
    pending = threshHeld != 0;
  }
  if (pending && p > envelope) {
    // e. Pending update.
    floorMin = roundToFloat(double(curThresh) * kFloorRatio);
    activityLevel = curThresh > thresh ? curThresh * 0.0404001f : activityBase;
    threshHeld = 0;
  }

  // 10. Peak memory: follows periodPeak up, decays by about 3 dB per second.
  if (periodPeak >= peakMemory)
    peakMemory = periodPeak;
  else
    peakMemory = peakMemory * 0.99956685f;
  const float F = peakMemory;

  // 11. Level floor.
  if (G > floorMin) {
    double r;
    if (S <= 0.868485f * F)
      r = 0.7071067811865476;
    else if (S <= 0.9199442f * F)
      r = 0.8408964152537145;
    else if (S <= 0.95307f * F)
      r = 0.9170040432046712;
    else
      r = 0.9785720620877001;
    const float previous = levelFloor;
    levelFloor = roundToFloat(double(G) * r);
    if (floorMin > levelFloor) {
      const float q = roundToFloat(double(previous) * 0.9576032806985737);
      levelFloor = floorMin > q ? floorMin : q;
    }
  }
}

}  // namespace zentiq
