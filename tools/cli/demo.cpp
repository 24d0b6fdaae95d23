#include "demo.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace zq {
namespace {

constexpr double kPi = 3.14159265358979323846;

double midiHz(int note) { return 440.0 * std::pow(2.0, (note - 69) / 12.0); }

// Deterministic white noise in [-1, 1).
struct Noise {
  std::uint32_t s = 0x2545f491u;
  double next() {
    s ^= s << 13;
    s ^= s >> 17;
    s ^= s << 5;
    return double(s) / 2147483648.0 - 1.0;
  }
};

}  // namespace

std::vector<float> makeDemoSignal() {
  const int n = kDemoRate * kDemoSeconds;
  const double fs = kDemoRate;
  std::vector<double> left(n, 0.0), right(n, 0.0);
  const double beat = 0.5;  // 120 beats per minute
  const double bar = 4 * beat;

  // Pad: one chord per bar (C, A minor, F, G, C), soft attack, slight
  // detune between the channels.
  const int chords[5][4] = {{48, 55, 60, 64}, {45, 52, 57, 60}, {41, 48, 53, 57}, {43, 50, 55, 59}, {48, 55, 60, 64}};
  for (int i = 0; i < n; ++i) {
    double t = i / fs;
    int b = std::min(4, int(t / bar));
    double tb = t - b * bar;
    double env = std::min(1.0, tb / 0.08) * (0.75 + 0.25 * std::cos(2 * kPi * tb / bar));
    double l = 0, r = 0;
    for (int k = 0; k < 4; ++k) {
      double f = midiHz(chords[b][k]);
      for (int h = 1; h <= 3; ++h) {
        double a = 0.03 / h;
        l += a * std::sin(2 * kPi * f * h * t);
        r += a * std::sin(2 * kPi * f * h * 1.002 * t + 0.7 * k);
      }
    }
    left[i] += env * l;
    right[i] += env * r;
  }

  // Bass: the chord root an octave down on every beat, plucked.
  for (int i = 0; i < n; ++i) {
    double t = i / fs;
    int b = std::min(4, int(t / bar));
    double tn = std::fmod(t, beat);
    double f = midiHz(chords[b][0] - 12);
    double env = std::min(1.0, tn / 0.005) * std::exp(-tn * 5.0);
    if (t >= 2 * bar && t < 3 * bar) continue;  // breakdown: no bass
    double v = 0.22 * env * (std::sin(2 * kPi * f * t) + 0.35 * std::sin(4 * kPi * f * t));
    left[i] += v;
    right[i] += v;
  }

  // Drums: kick on every beat, snare on beats 2 and 4, hi-hat on the
  // eighths. The hits stack on the pad and bass into peaks above full scale.
  Noise noise;
  double hpState = 0, prev = 0;
  for (int i = 0; i < n; ++i) {
    double t = i / fs;
    int beatIndex = int(t / beat);
    double tk = t - beatIndex * beat;
    // Bar three is a breakdown with hats only; bar four builds back up.
    const bool breakdown = t >= 2 * bar && t < 3 * bar;
    double kick = 0;
    if (tk < 0.35 && !breakdown) {
      double phase = 2 * kPi * (45.0 * tk + (110.0 / 30.0) * (1 - std::exp(-30.0 * tk)));
      kick = 0.95 * std::exp(-tk * 16.0) * std::sin(phase);
    }
    double w = noise.next();
    double snare = 0;
    if (beatIndex % 2 == 1 && tk < 0.25 && !breakdown) {
      double env = std::exp(-tk * 30.0);
      snare = env * (0.55 * w + 0.35 * std::sin(2 * kPi * 190.0 * tk));
    }
    // One-pole high-pass of the same noise for the hats.
    hpState = 0.6 * (hpState + w - prev);
    prev = w;
    double th = std::fmod(t, beat / 2);
    double hat = th < 0.06 ? 0.22 * std::exp(-th * 70.0) * hpState : 0.0;
    left[i] += kick + snare * 0.9 + hat * 0.6;
    right[i] += kick + snare + hat;
  }

  // Scale so that the largest sample is +3 dBFS.
  double peak = 0;
  for (int i = 0; i < n; ++i) peak = std::max({peak, std::fabs(left[i]), std::fabs(right[i])});
  const double gain = std::pow(10.0, 3.0 / 20.0) / peak;
  // Fade the last 50 ms so the file ends in silence.
  std::vector<float> out(2 * static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) {
    double fade = std::min(1.0, (n - i) / (0.05 * fs));
    out[2 * i] = static_cast<float>(left[i] * gain * fade);
    out[2 * i + 1] = static_cast<float>(right[i] * gain * fade);
  }
  return out;
}

}  // namespace zq
