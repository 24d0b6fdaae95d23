// Shared helpers for the unit tests: deterministic signals that come out
// bit-identical on every build (integer generators and float arithmetic only,
// no libm), and a small host that drives a plug-in through its descriptor.
#pragma once

#include <ladspa.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <vector>

#include "host/instances.h"
#include "layouts/loops.h"

extern "C" const LADSPA_Descriptor* ladspa_descriptor(unsigned long index);

namespace zentiq::test {

enum Plugin : unsigned long { kMono = 0, kStereo = 1, kSurround = 2 };

inline unsigned channelsOf(Plugin p) { return p == kMono ? 1 : p == kStereo ? 2 : 6; }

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

// Runs a plug-in over interleaved input in blocks of the given sizes (cycled).
// `controls` holds one value per control port, in port order. With `inPlace`
// each output port shares its input's buffer.
struct RunOptions {
  unsigned long rate = 48000;
  std::vector<float> controls;
  std::vector<std::size_t> blocks = {4096};
  bool inPlace = false;
  // The build of the sample loops to run, if not the one the instance chose.
  const SampleLoops* loops = nullptr;
  // Called before every block with the block index; may change controls.
  std::function<void(std::size_t block, std::vector<float>& controls)> beforeBlock;
};

inline std::vector<float> runPlugin(Plugin plugin, const std::vector<float>& interleaved, RunOptions opt) {
  const LADSPA_Descriptor* d = ladspa_descriptor(plugin);
  const unsigned channels = channelsOf(plugin);
  const std::size_t frames = interleaved.size() / channels;
  LADSPA_Handle h = d->instantiate(d, opt.rate);
  if (opt.loops) {
    if (plugin == kSurround)
      static_cast<ZentiqMultiInstance*>(h)->loops = opt.loops;
    else
      static_cast<ZentiqInstance*>(h)->loops = opt.loops;
  }
  std::vector<float> controls = opt.controls;
  const unsigned long firstAudio = plugin == kSurround ? 8 : 3;
  controls.resize(firstAudio, 0.0f);
  for (unsigned long p = 0; p < firstAudio; ++p) d->connect_port(h, p, &controls[p]);
  d->activate(h);

  std::vector<float> out(interleaved.size());
  std::vector<std::vector<float>> inBuf(channels), outBuf(channels);
  std::size_t done = 0, block = 0;
  while (done < frames) {
    std::size_t n = opt.blocks[block % opt.blocks.size()];
    if (n > frames - done) n = frames - done;
    if (opt.beforeBlock) opt.beforeBlock(block, controls);
    for (unsigned ch = 0; ch < channels; ++ch) {
      inBuf[ch].assign(n + 1, 0.0f);
      outBuf[ch].assign(n + 1, 0.0f);
      for (std::size_t i = 0; i < n; ++i) inBuf[ch][i] = interleaved[(done + i) * channels + ch];
      float* outPtr = opt.inPlace ? inBuf[ch].data() : outBuf[ch].data();
      d->connect_port(h, firstAudio + 2 * ch, inBuf[ch].data());
      d->connect_port(h, firstAudio + 2 * ch + 1, outPtr);
    }
    d->run(h, n);
    for (unsigned ch = 0; ch < channels; ++ch) {
      const float* src = opt.inPlace ? inBuf[ch].data() : outBuf[ch].data();
      for (std::size_t i = 0; i < n; ++i) out[(done + i) * channels + ch] = src[i];
    }
    done += n;
    ++block;
  }
  d->cleanup(h);
  return out;
}

// The 5.1 port order is front left, front right, centre, LFE, back left,
// back right; interleaved test frames use the same order.

inline uint32_t bits(float v) {
  uint32_t b;
  std::memcpy(&b, &v, sizeof b);
  return b;
}

inline float fromBits(uint32_t b) {
  float v;
  std::memcpy(&v, &b, sizeof v);
  return v;
}

// Index of the first differing float (by bits), or -1.
inline long firstDifference(const std::vector<float>& a, const std::vector<float>& b) {
  const std::size_t n = a.size() < b.size() ? a.size() : b.size();
  for (std::size_t i = 0; i < n; ++i)
    if (bits(a[i]) != bits(b[i])) return static_cast<long>(i);
  return a.size() == b.size() ? -1 : static_cast<long>(n);
}

}  // namespace zentiq::test
