// Frames per chunk of the sample loops: a chunk's inputs are gathered in
// local arrays, run through the engines and written to the host's buffers.
#pragma once

#include "engine/maximizer.h"

// Each sample loop is built twice: for the baseline instruction set and,
// in the x86-64 build for processors that have it, with AVX encodings (the
// same operations in the same order, no fused multiply-add: the outputs are
// identical). The instance picks one build when it is created (layouts/loops.h).
#define ZENTIQ_AVX_BUILD __attribute__((target("avx")))

namespace zentiq {

constexpr unsigned long kChunk = Maximizer::kChunkFrames;

// Step 1 for a chunk of frames of one engine's group of N channels:
// peak[j] receives frame j's group peak; with detection on, x is replaced
// by the delayed samples. The detector state is apart from the gain state,
// so forming the peaks of a whole chunk first changes no result.
template <std::size_t N>
ZENTIQ_FLATTEN void groupPeaks(Maximizer& engine, DetectChunk detect, float (&x)[N][kChunk], float* peak, unsigned n) {
  float channel[kChunk];
  if (engine.ispOn) {
    detect(engine.detector, 0, x[0], peak, n);
    for (std::size_t k = 1; k < N; ++k) {
      detect(engine.detector, static_cast<unsigned>(k), x[k], channel, n);
      mergePeaks(peak, channel, n);
    }
    engine.detector.advance(n);
  } else {
    magnitudes(x, peak, n);
  }
}

}  // namespace zentiq
