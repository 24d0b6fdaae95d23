// Sample loop of the stereo plug-in: both channels through one engine with
// one shared gain.
#include <algorithm>

#include "host/instances.h"
#include "layouts/chunk.h"

namespace zentiq {

namespace {

// As in the mono loop: peaks of a chunk first, then its gain steps; all
// inputs of a chunk are read before any of its outputs is written.
ZENTIQ_FLATTEN void stereoFrames(Maximizer& engine, const float* inL, const float* inR, float* outL, float* outR,
                                 unsigned long sampleCount) {
  for (unsigned long i = 0; i < sampleCount; i += kChunk) {
    const unsigned n = static_cast<unsigned>(std::min(kChunk, sampleCount - i));
    float x[2][kChunk], peak[kChunk], right[kChunk];
    std::copy(inL + i, inL + i + n, x[0]);
    std::copy(inR + i, inR + i + n, x[1]);
    if (engine.ispOn) {
      engine.detectChunk(0, x[0], peak, n);
      engine.detectChunk(1, x[1], right, n);
      engine.advanceDetector(n);
    } else {
      magnitudes(x[0], peak, n);
      magnitudes(x[1], right, n);
    }
    mergePeaks(peak, right, n);
    float* const to[2] = {outL + i, outR + i};
    engine.processChunk(peak, x, to, n);
  }
}

void stereoFramesBase(Maximizer& engine, const float* inL, const float* inR, float* outL, float* outR,
                      unsigned long sampleCount) {
  stereoFrames(engine, inL, inR, outL, outR, sampleCount);
}

ZENTIQ_AVX_BUILD void stereoFramesAvx(Maximizer& engine, const float* inL, const float* inR, float* outL, float* outR,
                                      unsigned long sampleCount) {
  stereoFrames(engine, inL, inR, outL, outR, sampleCount);
}

}  // namespace

void runStereoZentiq(LADSPA_Handle handle, unsigned long sampleCount) {
  auto& r = *static_cast<ZentiqInstance*>(handle);
  const float* inL = r.ports[kInLeft];
  float* outL = r.ports[kOutLeft];
  const float* inR = r.ports[kInRight];
  float* outR = r.ports[kOutRight];
  takeControls(r);
  if (r.engine.hasAvx)
    stereoFramesAvx(r.engine, inL, inR, outL, outR, sampleCount);
  else
    stereoFramesBase(r.engine, inL, inR, outL, outR, sampleCount);
}

}  // namespace zentiq
