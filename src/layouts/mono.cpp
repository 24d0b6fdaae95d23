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
  // Outputs are gathered in a local chunk, which the engine's state cannot
  // alias, and then copied out. Every input of a chunk is read before its
  // outputs are written, so in and out may be the same buffer.
  for (unsigned long i = 0; i < sampleCount; i += kChunk) {
    const unsigned long n = sampleCount - i < kChunk ? sampleCount - i : kChunk;
    float chunk[kChunk];
    for (unsigned long j = 0; j < n; ++j) engine.process(in[i + j], chunk[j]);
    std::copy(chunk, chunk + n, out + i);
  }
}

}  // namespace zentiq
