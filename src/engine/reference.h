// The frame-by-frame form of the engine: the reference of the algorithm.
//
// Each frame runs the steps in their order: 1. the frame's peak (with
// detection on, the detector's, with the samples replaced by their delayed
// values); 2. the guard; 3. the ring reads; 4. to 9. and 11. the gain
// computer; 10. and 12. the ring writes; 13. the position and, at the wrap,
// the period adaptation; 14. the outputs. The run loops of the plug-ins run
// the same steps a chunk of frames at a time (Maximizer::processChunk and
// Detector::chunk); a test holds them to this form bit for bit, for every
// layout, rate, block pattern and build of the loops.
//
// Only tests, the micro-benchmarks' checks and tools use this header.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>

#include "engine/maximizer.h"
#include "layouts/link.h"

namespace zentiq {

// 1. Peak of a frame of the group's N channels: the largest magnitude or,
// with detection on, the detector's peak, with the samples replaced by
// their delayed values.
template <std::size_t N>
inline float Maximizer::framePeak(float (&x)[N]) {
  if (ispOn) return detector.frame(x);
  float peak = std::fabs(x[0]);
  for (std::size_t k = 1; k < N; ++k) peak = maxPeak(peak, std::fabs(x[k]));
  return peak;
}

inline void Maximizer::process(float in, float& out) {
  float x[1] = {in};
  const float peak = framePeak(x);
  float result[1];
  processGroup(peak, x, result);
  out = result[0];
}

inline void Maximizer::process2(float inL, float inR, float& outL, float& outR) {
  float x[2] = {inL, inR};
  const float peak = framePeak(x);
  float result[2];
  processGroup(peak, x, result);
  outL = result[0];
  outR = result[1];
}

// Forms the three group peaks of a 5.1 frame (quad: front and back pairs,
// centre, LFE) and, with detection on, replaces the six samples by their
// delayed values: each group's engine detects its own channels, so the
// interpolated values of one group never reach another.
inline void Maximizer::getPeakM(Maximizer& center, Maximizer& lfe, float& fl, float& fr, float& c, float& low,
                                float& bl, float& br, float& peakQuad, float& peakCenter, float& peakLfe) {
  float quad[4] = {fl, fr, bl, br}, centre[1] = {c}, lowFrame[1] = {low};
  peakQuad = framePeak(quad);
  peakCenter = center.framePeak(centre);
  peakLfe = lfe.framePeak(lowFrame);
  fl = quad[0], fr = quad[1], bl = quad[2], br = quad[3], c = centre[0], low = lowFrame[0];
}

// One frame of a group of N channels that share one gain: guard, ring reads,
// gain computation, ring writes, position and outputs. `peak` is the group's
// peak in the host's scale; with inter-sample detection on, `in` holds the
// delayed samples.
template <std::size_t N>
inline void Maximizer::processGroup(float peak, const float (&in)[N], float (&out)[N]) {
  static_assert(N >= 1 && N <= kDelayLines);
  float x[N];
  for (std::size_t k = 0; k < N; ++k) x[k] = in[k];

  // 2. Guard and scaling: an out-of-range (or NaN) peak mutes the frame.
  float c, d;
  if (!(peak <= 1e37f)) {
    c = thresh;
    envelope = d = 32.0f;
    for (std::size_t k = 0; k < N; ++k) x[k] = 0.0f;
  } else {
    c = peak * kFullScale;
    d = envelope;
  }

  // 3. Ring reads: what was written L samples ago.
  const unsigned p = pos;
  const float e = peakHistory[p];
  float y[N];
  for (std::size_t k = 0; k < N; ++k) y[k] = delayLine[k][p];

  const unsigned next = p + 1u >= lookahead ? 0u : p + 1u;
  computeGain(periodConstants(), c, d, e, peakHistory[next], p);

  // 10. Peak ring, 12. ring writes.
  peakHistory[p] = c;
  levelHistory[p] = smoothLevel;
  for (std::size_t k = 0; k < N; ++k) delayLine[k][p] = x[k];

  // 13. Position; the period adaptation runs at the wrap, before the output.
  advancePosition();

  // 14. Output: the reciprocal in float, then outCeiling and the sample in double.
  const double gain = double(1.0f / envelope) * outCeiling;
  for (std::size_t k = 0; k < N; ++k) out[k] = roundToFloat(double(y[k]) * gain);
}

// 13. Position: the next slot; at the wrap the period adaptation runs.
inline void Maximizer::advancePosition() {
  if (pos > lookaheadEnd) {
    pos = 0;
    adaptPeriod();
  } else {
    pos = static_cast<uint16_t>(pos + 1);
  }
}

// One 5.1 frame, FL, FR, C, LFE, BL, BR: the three group peaks, the link
// step, then the quad, centre and LFE groups in this order.
inline void surroundFrame(Maximizer& quad, Maximizer& center, Maximizer& lfe, uint16_t mode, const float (&in)[6],
                          float (&out)[6]) {
  float fl = in[0], fr = in[1], c = in[2], low = in[3], bl = in[4], br = in[5];
  GroupPeaks peaks;
  quad.getPeakM(center, lfe, fl, fr, c, low, bl, br, peaks.quad, peaks.center, peaks.lfe);
  const GroupPeaks received = linkPeaks(mode, peaks);
  const float quadIn[4] = {fl, fr, bl, br}, centerIn[1] = {c}, lowIn[1] = {low};
  float quadOut[4], centerOut[1], lowOut[1];
  quad.processGroup(received.quad, quadIn, quadOut);
  center.processGroup(received.center, centerIn, centerOut);
  lfe.processGroup(received.lfe, lowIn, lowOut);
  out[0] = quadOut[0], out[1] = quadOut[1], out[2] = centerOut[0], out[3] = lowOut[0];
  out[4] = quadOut[2], out[5] = quadOut[3];
}

}  // namespace zentiq
