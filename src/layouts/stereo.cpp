// Sample loop of the stereo plug-in: both channels through one engine with
// one shared gain.
#include <algorithm>

#include "layouts/chunk.h"
#include "layouts/loops.h"

namespace zentiq {

namespace {

// As in the mono loop: peaks of a chunk first, then its gain steps; all
// inputs of a chunk are read before any of its outputs is written.
ZENTIQ_FLATTEN void stereoFrames(Maximizer& engine, DetectChunk detect, const float* inL, const float* inR, float* outL,
                                 float* outR, unsigned long sampleCount) {
  for (unsigned long i = 0; i < sampleCount; i += kChunk) {
    const unsigned n = static_cast<unsigned>(std::min(kChunk, sampleCount - i));
    float x[2][kChunk], peak[kChunk];
    std::copy(inL + i, inL + i + n, x[0]);
    std::copy(inR + i, inR + i + n, x[1]);
    groupPeaks(engine, detect, x, peak, n);
    float* const to[2] = {outL + i, outR + i};
    engine.processChunk(peak, x, to, n);
  }
}

}  // namespace

void stereoFramesBaseline(Maximizer& engine, const float* inL, const float* inR, float* outL, float* outR,
                          unsigned long sampleCount) {
  stereoFrames(engine, detectChunkBaseline, inL, inR, outL, outR, sampleCount);
}

#if defined(__x86_64__)
ZENTIQ_AVX_BUILD void stereoFramesAvx(Maximizer& engine, const float* inL, const float* inR, float* outL, float* outR,
                                      unsigned long sampleCount) {
  stereoFrames(engine, detectChunkAvx, inL, inR, outL, outR, sampleCount);
}
#endif

void runStereoZentiq(LADSPA_Handle handle, unsigned long sampleCount) {
  auto& r = *static_cast<ZentiqInstance*>(handle);
  takeControls(r);
  r.loops->stereo(r.engine, r.ports[kInLeft], r.ports[kInRight], r.ports[kOutLeft], r.ports[kOutRight], sampleCount);
}

}  // namespace zentiq
