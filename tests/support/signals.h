// The suite's signal generators, each moved here unchanged: the inputs of
// the golden outputs and of every bit-for-bit comparison depend on their
// bits.
//
//   Lcg, Rotor, programme  integer generators and float arithmetic only, no
//                          libm: the same bits in every build (the golden
//                          inputs);
//   hardSignal             loud tones, noise bursts and clicks above full
//                          scale (libm's sinf: compared only within one build);
//   Rng, AdversarialSignal a seeded random source and segments of hostile
//                          material (huge, non-finite, denormal, ...).
//
// Two generators of sound files stay with their users: the tool's tests make
// peak-normalised material of a given length (cli/support.h), and hostref
// writes the files the real hosts play (its gen command); neither is the
// same as any generator here.
#pragma once

#include <cmath>
#include <cstdint>
#include <iterator>
#include <limits>
#include <vector>

namespace zentiq::test {

using Planar = std::vector<std::vector<float>>;

// ---------------------------------------------------------------------------
// The same bits in every build
// ---------------------------------------------------------------------------

struct Lcg {
  uint32_t state;
  explicit Lcg(uint32_t seed) : state(seed * 2654435761u + 1u) {}
  uint32_t next() {
    state = state * 1664525u + 1013904223u;
    return state;
  }
  // Uniform in [0, 1), exact multiples of 2^-24.
  float uniform() { return static_cast<float>(next() >> 8) * 0x1p-24f; }
  float symmetric() { return uniform() * 2.0f - 1.0f; }
  unsigned below(unsigned n) { return static_cast<unsigned>((uint64_t(next()) * n) >> 32); }
};

// A sine oscillator by rotation in float: deterministic without libm. `step`
// is the phase increment's cosine and sine, given as exact decimals.
struct Rotor {
  float c, s, x = 1.0f, y = 0.0f;
  Rotor(float cosStep, float sinStep) : c(cosStep), s(sinStep) {}
  float next() {
    const float nx = x * c - y * s;
    const float ny = x * s + y * c;
    x = nx;
    y = ny;
    return y;
  }
};

// Programme-like material: two partials, a noisy bass-ish component and
// drum hits with peaks up to about `peak` times full scale.
inline std::vector<float> programme(std::size_t frames, unsigned channels, uint32_t seed, float peak = 1.4f) {
  std::vector<float> out(frames * channels);
  Lcg rng(seed);
  for (unsigned ch = 0; ch < channels; ++ch) {
    Rotor a(0.99879545f, 0.04906767f), b(0.99518473f, 0.09801714f);
    float noise = 0.0f, hit = 0.0f;
    unsigned untilHit = 2000 + rng.below(3000);
    const float gain = 0.15f + 0.1f * static_cast<float>(ch % 3);
    for (std::size_t i = 0; i < frames; ++i) {
      noise = noise * 0.97f + rng.symmetric() * 0.03f;
      if (--untilHit == 0) {
        hit = peak * (0.5f + 0.5f * rng.uniform());
        untilHit = 1500 + rng.below(6000);
      }
      hit *= 0.9985f;
      const float drum = hit * rng.symmetric();
      out[i * channels + ch] = gain * a.next() + 0.5f * gain * b.next() + 2.0f * noise + drum;
    }
  }
  return out;
}

// ---------------------------------------------------------------------------
// Hard material
// ---------------------------------------------------------------------------

// Planar multichannel signal: loud tones, noise bursts and clicks above full
// scale, different in every channel, so the limiter works hard and the 5.1
// groups differ.
inline Planar hardSignal(int channels, size_t frames, uint32_t seed) {
  Planar x(channels, std::vector<float>(frames));
  uint32_t s = seed;
  for (int ch = 0; ch < channels; ++ch)
    for (size_t i = 0; i < frames; ++i) {
      s = s * 1664525u + 1013904223u;
      const float noise = static_cast<float>(static_cast<int32_t>(s)) * (1.0f / 2147483648.0f);
      const float tone = 0.6f * std::sin(0.01f * (ch + 1) * static_cast<float>(i));
      const bool burst = ((i / (2500 + 300 * ch)) % 3) == static_cast<size_t>(ch % 3);
      float v = tone + (burst ? 0.8f * noise : 0.05f * noise);
      if (i % (3001 + 17 * ch) == 7) v = (i & 1) ? -1.4f : 1.4f;
      x[ch][i] = v;
    }
  return x;
}

// ---------------------------------------------------------------------------
// Random source (xoshiro256**), seeded through splitmix64
// ---------------------------------------------------------------------------

class Rng {
 public:
  explicit Rng(uint64_t seed) {
    for (auto& word : s_) {
      seed += 0x9E3779B97F4A7C15ull;
      uint64_t z = seed;
      z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
      z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
      word = z ^ (z >> 31);
    }
  }
  uint64_t next() {
    const uint64_t result = rotl(s_[1] * 5, 7) * 9;
    const uint64_t t = s_[1] << 17;
    s_[2] ^= s_[0];
    s_[3] ^= s_[1];
    s_[1] ^= s_[2];
    s_[0] ^= s_[3];
    s_[2] ^= t;
    s_[3] = rotl(s_[3], 45);
    return result;
  }
  // Uniform in [0, n).
  uint64_t below(uint64_t n) { return n == 0 ? 0 : next() % n; }
  // Uniform in [lo, hi].
  long range(long lo, long hi) { return lo + static_cast<long>(below(static_cast<uint64_t>(hi - lo) + 1)); }
  double unit() { return static_cast<double>(next() >> 11) * 0x1p-53; }
  double uniform(double lo, double hi) { return lo + (hi - lo) * unit(); }
  bool chance(double p) { return unit() < p; }
  // Log-uniform magnitude between 10^lo and 10^hi.
  double logUniform(double lo, double hi) { return std::pow(10.0, uniform(lo, hi)); }

 private:
  static uint64_t rotl(uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }
  uint64_t s_[4];
};

// ---------------------------------------------------------------------------
// Adversarial signals
// ---------------------------------------------------------------------------

// One channel's signal: a sequence of segments of random kind and length.
class AdversarialSignal {
 public:
  enum Kind {
    silence,
    square,
    impulses,
    burstAfterSilence,
    sweep,
    huge,
    nonFinite,
    denormal,
    nyquist,
    noise,
    nearGuard,
    kKinds
  };

  explicit AdversarialSignal(uint64_t seed) : rng_(seed) { startSegment(); }

  float next() {
    if (left_ == 0) startSegment();
    --left_;
    ++t_;
    switch (kind_) {
      case silence:
        return 0.0f;
      case square:
        return static_cast<float>((t_ / period_) % 2 ? amp_ : -amp_);
      case impulses:
        return t_ % period_ == 0 ? static_cast<float>(sign() * amp_) : 0.0f;
      case burstAfterSilence:
        // Silence first, then a short loud burst of noise.
        return left_ < burst_ ? static_cast<float>(rng_.uniform(-amp_, amp_)) : 0.0f;
      case sweep: {
        phase_ += freq_;
        freq_ *= chirp_;
        if (freq_ > 3.1) freq_ = 0.001;
        return static_cast<float>(amp_ * std::sin(phase_));
      }
      case huge:
        return static_cast<float>(sign() * rng_.logUniform(20.0, 30.0));
      case nonFinite: {
        static constexpr float values[] = {std::numeric_limits<float>::infinity(),
                                           -std::numeric_limits<float>::infinity(),
                                           std::numeric_limits<float>::quiet_NaN(), 1.0f, -1.0f};
        return values[rng_.below(std::size(values))];
      }
      case denormal:
        return static_cast<float>(sign()) * std::numeric_limits<float>::denorm_min() *
               static_cast<float>(rng_.range(1, 1 << 22));
      case nyquist:
        return static_cast<float>(t_ % 2 ? amp_ : -amp_);
      case noise:
        return static_cast<float>(rng_.uniform(-amp_, amp_));
      case nearGuard: {
        // Magnitudes around the point where the scaled peak passes 1e37.
        static constexpr float values[] = {
            3.0e35f, 3.1e35f, 3.125e35f, 3.126e35f, 3.2e35f, 1e36f, 1e37f, 1e38f, std::numeric_limits<float>::max()};
        return static_cast<float>(sign()) * values[rng_.below(std::size(values))];
      }
      default:
        return 0.0f;
    }
  }

 private:
  double sign() { return rng_.chance(0.5) ? 1.0 : -1.0; }

  double amplitude() {
    switch (rng_.below(7)) {
      case 0:
        return 1.0;  // full scale
      case 1:
        return rng_.uniform(0.5, 2.0);
      case 2:
        return rng_.logUniform(-6.0, 0.0);
      case 3:
        return rng_.logUniform(0.0, 30.0);
      case 4:
        return rng_.logUniform(-40.0, -30.0);
      case 5:
        return rng_.logUniform(35.0, 37.0);  // up to the guard: huge envelopes
      default:
        return rng_.uniform(0.0, 1.0);
    }
  }

  void startSegment() {
    // Loud and odd segments are short; ordinary ones may be long.
    kind_ = static_cast<Kind>(rng_.below(kKinds));
    amp_ = amplitude();
    period_ = static_cast<uint64_t>(rng_.range(1, 4000));
    t_ = 0;
    switch (kind_) {
      case nonFinite:
      case nearGuard:
        left_ = static_cast<uint64_t>(rng_.range(1, 40));
        break;
      case huge:
        left_ = static_cast<uint64_t>(rng_.range(1, 3000));
        break;
      case burstAfterSilence:
        left_ = static_cast<uint64_t>(rng_.range(100, 60000));
        burst_ = static_cast<uint64_t>(rng_.range(1, 2000));
        break;
      default:
        left_ = static_cast<uint64_t>(rng_.range(1, 50000));
        break;
    }
    phase_ = 0.0;
    freq_ = rng_.uniform(0.0005, 0.05);
    chirp_ = 1.0 + rng_.uniform(0.0, 0.001);
  }

  Rng rng_;
  Kind kind_ = silence;
  double amp_ = 1.0, phase_ = 0.0, freq_ = 0.01, chirp_ = 1.0;
  uint64_t period_ = 1, left_ = 0, burst_ = 0, t_ = 0;
};

// Interleaved frames of planar channels, and back.
inline std::vector<float> interleave(const Planar& channels) {
  const std::size_t n = channels.empty() ? 0 : channels[0].size();
  std::vector<float> out(n * channels.size());
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t c = 0; c < channels.size(); ++c) out[i * channels.size() + c] = channels[c][i];
  return out;
}

inline Planar deinterleave(const std::vector<float>& frames, unsigned channels) {
  Planar out(channels, std::vector<float>(frames.size() / channels));
  for (std::size_t i = 0; i < out[0].size(); ++i)
    for (unsigned c = 0; c < channels; ++c) out[c][i] = frames[i * channels + c];
  return out;
}

}  // namespace zentiq::test
