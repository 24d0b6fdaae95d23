// Sample loop of the stereo plug-in: both channels through one engine with
// one shared gain.
#include "host/instances.h"

namespace zentiq {

void runStereoZentiq(LADSPA_Handle handle, unsigned long sampleCount) {
  auto& r = *static_cast<ZentiqInstance*>(handle);
  const float* inL = r.ports[kInLeft];
  float* outL = r.ports[kOutLeft];
  const float* inR = r.ports[kInRight];
  float* outR = r.ports[kOutRight];
  takeControls(r);
  Maximizer& engine = r.engine;
  for (unsigned long i = 0; i < sampleCount; ++i) {
    // Both inputs of the frame are read before either output is written.
    const float right = inR[i];
    const float left = inL[i];
    float l, rr;
    engine.process2(left, right, l, rr);
    outL[i] = l;
    outR[i] = rr;
  }
}

}  // namespace zentiq
