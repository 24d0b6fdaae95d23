// Sample loop of the mono plug-in: one channel through one engine.
#include <algorithm>

#include "layouts/chunk.h"
#include "layouts/loops.h"

namespace zentiq {

namespace {

// Chunk by chunk: first the peaks of all its frames, then the gain steps.
// Every input of a chunk is read before its outputs are written, so in and
// out may be one buffer.
ZENTIQ_FLATTEN void monoFrames(Maximizer& engine, DetectChunk detect, const float* in, float* out,
                               unsigned long sampleCount) {
  for (unsigned long i = 0; i < sampleCount; i += kChunk) {
    const unsigned n = static_cast<unsigned>(std::min(kChunk, sampleCount - i));
    float x[1][kChunk], peak[kChunk];
    std::copy(in + i, in + i + n, x[0]);
    groupPeaks(engine, detect, x, peak, n);
    float* const to[1] = {out + i};
    engine.processChunk(peak, x, to, n);
  }
}

}  // namespace

void monoFramesBaseline(Maximizer& engine, const float* in, float* out, unsigned long sampleCount) {
  monoFrames(engine, detectChunkBaseline, in, out, sampleCount);
}

#if defined(__x86_64__)
ZENTIQ_AVX_BUILD void monoFramesAvx(Maximizer& engine, const float* in, float* out, unsigned long sampleCount) {
  monoFrames(engine, detectChunkAvx, in, out, sampleCount);
}
#endif

void runMonoZentiq(LADSPA_Handle handle, unsigned long sampleCount) {
  auto& r = *static_cast<ZentiqInstance*>(handle);
  takeControls(r);
  r.loops->mono(r.engine, r.ports[kInLeft], r.ports[kOutLeft], sampleCount);
}

}  // namespace zentiq
