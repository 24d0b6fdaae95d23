// Sample loop of the mono plug-in: one channel through one engine.
#include <algorithm>

#include "host/instances.h"
#include "layouts/chunk.h"

namespace zentiq {

void runMonoZentiq(LADSPA_Handle handle, unsigned long sampleCount) {
  auto& r = *static_cast<ZentiqInstance*>(handle);
  const float* in = r.ports[kInLeft];
  float* out = r.ports[kOutLeft];
  takeControls(r);
  Maximizer& engine = r.engine;
  // Chunk by chunk: first the peaks of all its frames (the detector state is
  // separate from the gain state, so this changes no result and lets the
  // detector's frames overlap), then the gain steps. Every input of a chunk
  // is read before its outputs are written, so in and out may be one buffer.
  for (unsigned long i = 0; i < sampleCount; i += kChunk) {
    const unsigned long n = std::min(kChunk, sampleCount - i);
    float x[kChunk], peak[kChunk], y[kChunk];
    std::copy(in + i, in + i + n, x);
    for (unsigned long j = 0; j < n; ++j) peak[j] = engine.framePeak(x[j]);
    for (unsigned long j = 0; j < n; ++j) {
      const float frame[1] = {x[j]};
      float result[1];
      engine.processGroup(peak[j], frame, result);
      y[j] = result[0];
    }
    std::copy(y, y + n, out + i);
  }
}

}  // namespace zentiq
