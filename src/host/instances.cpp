// Creating, wiring, resetting and destroying plug-in instances. Memory is
// allocated only here, in instantiate; a failure releases whatever was built
// and gives the host a null handle. No exception leaves these callbacks.
#include "host/instances.h"

#include <memory>
#include <new>

namespace zentiq {

namespace {

template <class Record>
Record* record(LADSPA_Handle handle) {
  return static_cast<Record*>(handle);
}

}  // namespace

LADSPA_Handle instantiateZentiq(const LADSPA_Descriptor*, unsigned long sampleRate) {
  try {
    auto r = std::make_unique<ZentiqInstance>();
    r->engine.setSampleRate(static_cast<float>(sampleRate));
    r->engine.setThresh(r->threshCode);
    r->engine.setOutput(r->outputCode);
    r->engine.setISP(r->ispSwitch);
    return r.release();
  } catch (...) {
    return nullptr;
  }
}

LADSPA_Handle instantiateZentiqMulti(const LADSPA_Descriptor*, unsigned long sampleRate) {
  try {
    auto r = std::make_unique<ZentiqMultiInstance>();
    const float fs = static_cast<float>(sampleRate);
    r->quadEngine.setSampleRate(fs);
    r->quadEngine.setThresh(r->quadThreshCode);
    r->quadEngine.setOutput(r->quadOutputCode);
    r->quadEngine.setISP(r->ispSwitch);
    r->centerEngine.setSampleRate(fs);
    r->centerEngine.setThresh(r->centerThreshCode);
    r->centerEngine.setOutput(r->centerOutputCode);
    r->centerEngine.setISP(r->ispSwitch);
    r->lfeEngine.setSampleRate(fs);
    r->lfeEngine.setThresh(r->lfeThreshCode);
    r->lfeEngine.setOutput(r->lfeOutputCode);
    r->lfeEngine.setISP(r->ispSwitch);
    return r.release();
  } catch (...) {
    return nullptr;
  }
}

void connectPortToZentiq(LADSPA_Handle handle, unsigned long port, LADSPA_Data* data) {
  if (port < kStereoPortCount) record<ZentiqInstance>(handle)->ports[port] = data;
}

void connectPortToZentiqMulti(LADSPA_Handle handle, unsigned long port, LADSPA_Data* data) {
  if (port < kSurroundPortCount) record<ZentiqMultiInstance>(handle)->ports[port] = data;
}

void activateZentiq(LADSPA_Handle handle) { record<ZentiqInstance>(handle)->engine.initRuntime(); }

void activateZentiqMulti(LADSPA_Handle handle) {
  auto* r = record<ZentiqMultiInstance>(handle);
  r->quadEngine.initRuntime();
  r->centerEngine.initRuntime();
  r->lfeEngine.initRuntime();
}

// Members are destroyed in reverse order of construction: LFE, centre, quad.
void cleanupZentiq(LADSPA_Handle handle) { delete record<ZentiqInstance>(handle); }

void cleanupZentiqMulti(LADSPA_Handle handle) { delete record<ZentiqMultiInstance>(handle); }

}  // namespace zentiq
