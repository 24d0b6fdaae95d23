// The LADSPA callbacks of each layout (mono, stereo, 5.1: the order of the
// library's descriptors), with what a host reads from the instance record.
// For the hosts inside this library that drive an instance directly: the
// LV2 plug-ins and the staged chain.
#pragma once

#include <ladspa.h>

#include "host/instances.h"
#include "host/reduction.h"

namespace zentiq {

struct LayoutCallbacks {
  LADSPA_Handle (*instantiate)(const LADSPA_Descriptor*, unsigned long);
  void (*connect)(LADSPA_Handle, unsigned long, LADSPA_Data*);
  void (*activate)(LADSPA_Handle);
  void (*run)(LADSPA_Handle, unsigned long);
  void (*cleanup)(LADSPA_Handle);
  int (*latency)(LADSPA_Handle);
  double (*rest)(LADSPA_Handle, unsigned group);  // the rest gain of a gain group's engine
};

namespace callbacks {

inline int singleLatency(LADSPA_Handle h) { return static_cast<ZentiqInstance*>(h)->engine.getLatency(); }
inline int multiLatency(LADSPA_Handle h) { return static_cast<ZentiqMultiInstance*>(h)->quadEngine.getLatency(); }

inline double singleRest(LADSPA_Handle h, unsigned) { return restGain(static_cast<ZentiqInstance*>(h)->engine); }

inline double multiRest(LADSPA_Handle h, unsigned group) {
  const auto& r = *static_cast<ZentiqMultiInstance*>(h);
  return restGain(group == 0 ? r.quadEngine : group == 1 ? r.centerEngine : r.lfeEngine);
}

}  // namespace callbacks

inline constexpr LayoutCallbacks kLayoutCallbacks[] = {
    {instantiateZentiq, connectPortToZentiq, activateZentiq, runMonoZentiq, cleanupZentiq, callbacks::singleLatency,
     callbacks::singleRest},
    {instantiateZentiq, connectPortToZentiq, activateZentiq, runStereoZentiq, cleanupZentiq, callbacks::singleLatency,
     callbacks::singleRest},
    {instantiateZentiqMulti, connectPortToZentiqMulti, activateZentiqMulti, run5dot1Zentiq, cleanupZentiqMulti,
     callbacks::multiLatency, callbacks::multiRest},
};

}  // namespace zentiq
