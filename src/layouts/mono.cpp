// Sample loop of the mono plug-in: one channel through one engine.
#include "host/instances.h"

namespace zentiq {

void runMonoZentiq(LADSPA_Handle handle, unsigned long sampleCount) {
  auto& r = *static_cast<ZentiqInstance*>(handle);
  const float* in = r.ports[kInLeft];
  float* out = r.ports[kOutLeft];
  takeControls(r);
  Maximizer& engine = r.engine;
  // Each sample is read before its output is written: in and out may alias.
  for (unsigned long i = 0; i < sampleCount; ++i) engine.process(in[i], out[i]);
}

}  // namespace zentiq
