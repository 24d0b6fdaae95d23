// Fixed-seed test material for the benchmarks: programme-like music (chords,
// bass, drums) in six channels (front left, front right, centre, LFE, back
// left, back right), a subnormal-noise case and exact silence.
//
// The material depends only on the seed, the rate and the length, so every
// plug-in and every run sees the same samples. The drums set the peaks: the
// loudest kick reaches +3 dBFS, so a limiter driven by 6 dB has real work.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace zentiq::bench {

constexpr int kMaterialChannels = 6;

struct Material {
  double rate = 48000.0;
  std::size_t frames = 0;
  std::vector<std::vector<float>> channel;  // kMaterialChannels channels
};

// Small deterministic generator (xorshift64*): the same numbers on every
// platform and standard library.
class Noise {
 public:
  explicit Noise(uint64_t seed) : s_(seed ? seed : 0x9E3779B97F4A7C15ull) {}
  uint64_t next() {
    s_ ^= s_ >> 12;
    s_ ^= s_ << 25;
    s_ ^= s_ >> 27;
    return s_ * 2685821657736338717ull;
  }
  // Uniform in [0, 1).
  double uniform() { return double(next() >> 11) * 0x1p-53; }
  // Uniform in [-1, 1).
  double bipolar() { return 2.0 * uniform() - 1.0; }

 private:
  uint64_t s_;
};

namespace detail {

constexpr double kPi = 3.14159265358979323846;

inline double midiHz(int note) { return 440.0 * std::pow(2.0, (note - 69) / 12.0); }

// A note with a few harmonics, a short attack and an exponential decay.
inline void addTone(std::vector<double>& out, double rate, double start, double length, double hz, double amp,
                    int harmonics, double decay) {
  const std::size_t first = static_cast<std::size_t>(start * rate);
  const std::size_t count = static_cast<std::size_t>(length * rate);
  for (std::size_t i = 0; i < count && first + i < out.size(); ++i) {
    const double t = double(i) / rate;
    const double env = std::min(1.0, t / 0.008) * std::exp(-t / decay) * std::min(1.0, (length - t) / 0.01);
    double v = 0.0;
    for (int h = 1; h <= harmonics; ++h) v += std::sin(2.0 * kPi * hz * h * t) / h;
    out[first + i] += amp * env * v;
  }
}

inline void addKick(std::vector<double>& out, double rate, double start, double amp) {
  const std::size_t first = static_cast<std::size_t>(start * rate);
  const std::size_t count = static_cast<std::size_t>(0.35 * rate);
  double phase = 0.0;
  for (std::size_t i = 0; i < count && first + i < out.size(); ++i) {
    const double t = double(i) / rate;
    const double hz = 45.0 + 110.0 * std::exp(-t / 0.03);
    phase += 2.0 * kPi * hz / rate;
    out[first + i] += amp * std::min(1.0, t / 0.001) * std::exp(-t / 0.12) * std::sin(phase);
  }
}

inline void addNoiseHit(std::vector<double>& out, double rate, double start, double amp, double decay, double toneHz,
                        bool bright, Noise& noise) {
  const std::size_t first = static_cast<std::size_t>(start * rate);
  const std::size_t count = static_cast<std::size_t>(decay * 6.0 * rate);
  double previous = 0.0;
  for (std::size_t i = 0; i < count && first + i < out.size(); ++i) {
    const double t = double(i) / rate;
    const double n = noise.bipolar();
    const double body = bright ? 0.5 * (n - previous) : n;  // first difference: a crude high-pass
    previous = n;
    const double tone = toneHz > 0.0 ? 0.5 * std::sin(2.0 * kPi * toneHz * t) : 0.0;
    out[first + i] += amp * std::exp(-t / decay) * (body + tone);
  }
}

}  // namespace detail

// Programme-like music at `rate`: 120 beats per minute, a four-chord loop, a
// bass line in eighths, kick on every beat, snare on two and four, hi-hat in
// eighths, each hit with its own accent. Scaled so that the largest sample
// magnitude is exactly +3 dBFS.
inline Material programme(double rate, double seconds, uint64_t seed = 20261218) {
  using namespace detail;
  Noise noise(seed);
  const std::size_t frames = static_cast<std::size_t>(seconds * rate);
  std::vector<std::vector<double>> ch(kMaterialChannels, std::vector<double>(frames, 0.0));
  std::vector<double> chordsL(frames), chordsR(frames), bass(frames), kick(frames), snare(frames), hat(frames);

  const double beat = 0.5;
  const int chords[4][4] = {{57, 60, 64, 69}, {53, 57, 60, 65}, {48, 55, 60, 64}, {55, 59, 62, 67}};
  for (int bar = 0; bar * 4 * beat < seconds; ++bar) {
    const int* chord = chords[bar % 4];
    const double start = bar * 4 * beat;
    for (int k = 0; k < 4; ++k) {
      const double pan = 0.3 + 0.4 * noise.uniform();
      const double amp = 0.05 + 0.02 * noise.uniform();
      addTone(chordsL, rate, start, 4 * beat, midiHz(chord[k]), amp * (1.0 - pan), 5, 1.5);
      addTone(chordsR, rate, start, 4 * beat, midiHz(chord[k]), amp * pan, 5, 1.5);
    }
    for (int e = 0; e < 8; ++e) {
      const int note = chord[0] - 24 + ((e % 4 == 3) ? 7 : 0);
      addTone(bass, rate, start + e * beat / 2, beat / 2, midiHz(note), 0.22 + 0.06 * noise.uniform(), 3, 0.25);
    }
    for (int b = 0; b < 4; ++b) {
      const double t = start + b * beat;
      addKick(kick, rate, t, 0.55 + 0.45 * noise.uniform());
      if (b % 2 == 1) addNoiseHit(snare, rate, t, 0.25 + 0.2 * noise.uniform(), 0.05, 190.0, false, noise);
      for (int h = 0; h < 2; ++h)
        addNoiseHit(hat, rate, t + h * beat / 2, 0.06 + 0.05 * noise.uniform(), 0.012, 0.0, true, noise);
    }
  }

  // Channel mix: drums and bass in the front and centre, bass and kick in the
  // LFE, chords spread, a delayed chord copy and the hi-hat in the back.
  const std::size_t echo = static_cast<std::size_t>(0.023 * rate);
  for (std::size_t i = 0; i < frames; ++i) {
    const double drums = kick[i] + 0.8 * snare[i];
    ch[0][i] = chordsL[i] + 0.8 * bass[i] + 0.9 * drums + 0.7 * hat[i];
    ch[1][i] = chordsR[i] + 0.8 * bass[i] + 0.85 * drums + hat[i];
    ch[2][i] = 0.5 * (chordsL[i] + chordsR[i]) + 0.5 * bass[i] + 0.6 * snare[i];
    ch[3][i] = 0.9 * bass[i] + 0.8 * kick[i];
    const double backL = i >= echo ? chordsR[i - echo] : 0.0;
    const double backR = i >= echo ? chordsL[i - echo] : 0.0;
    ch[4][i] = 0.7 * backL + 0.4 * hat[i] + 0.3 * drums;
    ch[5][i] = 0.7 * backR + 0.5 * hat[i] + 0.3 * drums;
  }

  double peak = 0.0;
  for (const auto& c : ch)
    for (double v : c) peak = std::max(peak, std::fabs(v));
  const double scale = peak > 0.0 ? std::pow(10.0, 3.0 / 20.0) / peak : 0.0;

  Material m;
  m.rate = rate;
  m.frames = frames;
  m.channel.assign(kMaterialChannels, std::vector<float>(frames));
  for (int k = 0; k < kMaterialChannels; ++k)
    for (std::size_t i = 0; i < frames; ++i) m.channel[k][i] = static_cast<float>(ch[k][i] * scale);
  return m;
}

// Every sample a subnormal float of magnitude 0.5e-40 .. 1.5e-40 with a random sign.
inline Material subnormal(double rate, double seconds, uint64_t seed = 4040) {
  Noise noise(seed);
  Material m;
  m.rate = rate;
  m.frames = static_cast<std::size_t>(seconds * rate);
  m.channel.assign(kMaterialChannels, std::vector<float>(m.frames));
  for (auto& c : m.channel)
    for (float& v : c) {
      const double magnitude = 1e-40 * (0.5 + noise.uniform());
      v = static_cast<float>(noise.next() & 1 ? magnitude : -magnitude);
    }
  return m;
}

// Exact silence: every sample +0.0.
inline Material silence(double rate, double seconds) {
  Material m;
  m.rate = rate;
  m.frames = static_cast<std::size_t>(seconds * rate);
  m.channel.assign(kMaterialChannels, std::vector<float>(m.frames, 0.0f));
  return m;
}

}  // namespace zentiq::bench
