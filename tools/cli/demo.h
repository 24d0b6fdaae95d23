// The demo's test signal: ten seconds of programme-like stereo music at
// 48 kHz, made here from a fixed recipe so that every run gives the same
// samples: a chord pad, a bass line, and drums whose hits peak at +3 dBFS.
#pragma once

#include <vector>

namespace zq {

constexpr int kDemoRate = 48000;
constexpr int kDemoSeconds = 10;

// Interleaved stereo samples, kDemoRate * kDemoSeconds frames.
std::vector<float> makeDemoSignal();

}  // namespace zq
