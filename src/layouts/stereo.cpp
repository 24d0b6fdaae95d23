// Sample loop of the stereo plug-in: both channels through one engine with
// one shared gain.
#include <algorithm>

#include "host/instances.h"
#include "layouts/chunk.h"

namespace zentiq {

void runStereoZentiq(LADSPA_Handle handle, unsigned long sampleCount) {
  auto& r = *static_cast<ZentiqInstance*>(handle);
  const float* inL = r.ports[kInLeft];
  float* outL = r.ports[kOutLeft];
  const float* inR = r.ports[kInRight];
  float* outR = r.ports[kOutRight];
  takeControls(r);
  Maximizer& engine = r.engine;
  // As in the mono loop: peaks of a chunk first, then its gain steps; all
  // inputs of a chunk are read before any of its outputs is written.
  for (unsigned long i = 0; i < sampleCount; i += kChunk) {
    const unsigned long n = std::min(kChunk, sampleCount - i);
    float frames[kChunk][2], peak[kChunk];
    for (unsigned long j = 0; j < n; ++j) {
      frames[j][1] = inR[i + j];
      frames[j][0] = inL[i + j];
    }
    for (unsigned long j = 0; j < n; ++j) peak[j] = engine.framePeak(frames[j][0], frames[j][1]);
    for (unsigned long j = 0; j < n; ++j) engine.processGroup(peak[j], frames[j], frames[j]);
    for (unsigned long j = 0; j < n; ++j) {
      outL[i + j] = frames[j][0];
      outR[i + j] = frames[j][1];
    }
  }
}

}  // namespace zentiq
