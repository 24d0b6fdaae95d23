// Sample loop of the mono plug-in: one channel through one engine.
#include <algorithm>

#include "host/instances.h"
#include "layouts/chunk.h"

namespace zentiq {

namespace {

// Chunk by chunk: first the peaks of all its frames (the detector state is
// separate from the gain state, so this changes no result), then the gain
// steps. Every input of a chunk is read before its outputs are written, so
// in and out may be one buffer.
ZENTIQ_FLATTEN void monoFrames(Maximizer& engine, const float* in, float* out, unsigned long sampleCount) {
  for (unsigned long i = 0; i < sampleCount; i += kChunk) {
    const unsigned n = static_cast<unsigned>(std::min(kChunk, sampleCount - i));
    float x[1][kChunk], peak[kChunk];
    std::copy(in + i, in + i + n, x[0]);
    if (engine.ispOn) {
      engine.detectChunk(0, x[0], peak, n);
      engine.advanceDetector(n);
    } else {
      magnitudes(x[0], peak, n);
    }
    float* const to[1] = {out + i};
    engine.processChunk(peak, x, to, n);
  }
}

void monoFramesBase(Maximizer& engine, const float* in, float* out, unsigned long sampleCount) {
  monoFrames(engine, in, out, sampleCount);
}

ZENTIQ_AVX_BUILD void monoFramesAvx(Maximizer& engine, const float* in, float* out, unsigned long sampleCount) {
  monoFrames(engine, in, out, sampleCount);
}

}  // namespace

void runMonoZentiq(LADSPA_Handle handle, unsigned long sampleCount) {
  auto& r = *static_cast<ZentiqInstance*>(handle);
  const float* in = r.ports[kInLeft];
  float* out = r.ports[kOutLeft];
  takeControls(r);
  if (r.engine.hasAvx)
    monoFramesAvx(r.engine, in, out, sampleCount);
  else
    monoFramesBase(r.engine, in, out, sampleCount);
}

}  // namespace zentiq
