// Instance records behind the opaque plug-in handle, their callbacks, and the
// control intake that starts every run call.
//
// The records are templates over the engine type only so that tests can watch
// which engine operations the intake calls; the library uses Maximizer.
#pragma once

#include <ladspa.h>

#include <cmath>
#include <cstdint>

#include "engine/maximizer.h"
#include "host/ports.h"

// Bounds of every threshold and output-ceiling control, in dB. Read when the
// catalogue is built and again by the intake of every run call.
extern float minParam;
extern float maxParam;

namespace zentiq {

// The build of the sample loops that an instance runs (layouts/loops.h),
// chosen for the processor when the instance is created.
struct SampleLoops;
const SampleLoops* chosenSampleLoops();

template <class Engine>
struct BasicZentiqInstance {  // mono and stereo
  float* ports[kStereoPortCount] = {};
  const SampleLoops* loops = chosenSampleLoops();
  Engine engine;
  uint16_t threshCode = 0;
  uint16_t outputCode = 0;
  bool ispSwitch = false;
};

template <class Engine>
struct BasicZentiqMultiInstance {  // 5.1
  float* ports[kSurroundPortCount] = {};
  const SampleLoops* loops = chosenSampleLoops();
  Engine quadEngine;
  Engine centerEngine;
  Engine lfeEngine;
  uint16_t quadThreshCode = 0;
  uint16_t centerThreshCode = 0;
  uint16_t lfeThreshCode = 0;
  uint16_t quadOutputCode = 0;
  uint16_t centerOutputCode = 0;
  uint16_t lfeOutputCode = 0;
  bool ispSwitch = false;
};

using ZentiqInstance = BasicZentiqInstance<Maximizer>;
using ZentiqMultiInstance = BasicZentiqMultiInstance<Maximizer>;

// --- Control conversions ----------------------------------------------------

// Level code of a level control: tenths of a dB below full scale, 0..300.
// NaN and +Inf clamp to maxParam (code 0), -Inf to minParam (300).
inline uint16_t levelCode(float v) {
  const float lo = minParam;
  const float hi = maxParam;
  const float clamped = v < lo ? lo : (v < hi ? v : hi);
  const float scaled = clamped * -10.0f;
  const float rounded = scaled + 0.5f;
  return static_cast<uint16_t>(static_cast<int>(rounded));
}

// The inter-sample switch is on from 0.5 up; NaN reads as off.
inline bool ispSwitchOn(float v) { return v >= 0.5f; }

// Link mode: v + 0.5 truncated, low 16 bits, not clamped to 0..3. Values whose
// rounding leaves the 32-bit range (or is not a number) give the default, 1.
inline uint16_t linkMode(float v) {
  const float rounded = v + 0.5f;
  if (!(std::fabs(rounded) < 2147483648.0f)) return 1;
  return static_cast<uint16_t>(static_cast<int32_t>(rounded));
}

// --- Control intake ---------------------------------------------------------

// Hands a changed level code to the engine; cache and engine change together.
template <class Engine>
inline void takeThreshold(float value, uint16_t& cached, Engine& engine) {
  const uint16_t code = levelCode(value);
  if (code != cached) {
    cached = code;
    engine.setThresh(code);
  }
}

template <class Engine>
inline void takeOutput(float value, uint16_t& cached, Engine& engine) {
  const uint16_t code = levelCode(value);
  if (code != cached) {
    cached = code;
    engine.setOutput(code);
  }
}

// Returns whether the switch changed; the caller hands the new state on.
inline bool takeSwitch(float value, bool& cached) {
  const bool on = ispSwitchOn(value);
  if (on == cached) return false;
  cached = on;
  return true;
}

template <class Engine>
inline void takeControls(BasicZentiqInstance<Engine>& r) {
  takeThreshold(*r.ports[kThreshold], r.threshCode, r.engine);
  takeOutput(*r.ports[kCeiling], r.outputCode, r.engine);
  if (takeSwitch(*r.ports[kIsp], r.ispSwitch)) r.engine.setISP(r.ispSwitch);
}

// Returns the link mode for this block.
template <class Engine>
inline uint16_t takeControls(BasicZentiqMultiInstance<Engine>& r) {
  const uint16_t mode = linkMode(*r.ports[kLinkMode]);
  takeThreshold(*r.ports[kThresholdQuad], r.quadThreshCode, r.quadEngine);
  takeOutput(*r.ports[kCeilingQuad], r.quadOutputCode, r.quadEngine);
  takeThreshold(*r.ports[kThresholdCenter], r.centerThreshCode, r.centerEngine);
  takeOutput(*r.ports[kCeilingCenter], r.centerOutputCode, r.centerEngine);
  takeThreshold(*r.ports[kThresholdLfe], r.lfeThreshCode, r.lfeEngine);
  takeOutput(*r.ports[kCeilingLfe], r.lfeOutputCode, r.lfeEngine);
  if (takeSwitch(*r.ports[kIspSurround], r.ispSwitch)) {
    r.quadEngine.setISP(r.ispSwitch);
    r.centerEngine.setISP(r.ispSwitch);
    r.lfeEngine.setISP(r.ispSwitch);
  }
  return mode;
}

// --- Callbacks (LADSPA signatures) ------------------------------------------

LADSPA_Handle instantiateZentiq(const LADSPA_Descriptor*, unsigned long sampleRate);
LADSPA_Handle instantiateZentiqMulti(const LADSPA_Descriptor*, unsigned long sampleRate);
void connectPortToZentiq(LADSPA_Handle, unsigned long port, LADSPA_Data* data);
void connectPortToZentiqMulti(LADSPA_Handle, unsigned long port, LADSPA_Data* data);
void activateZentiq(LADSPA_Handle);
void activateZentiqMulti(LADSPA_Handle);
void cleanupZentiq(LADSPA_Handle);
void cleanupZentiqMulti(LADSPA_Handle);
void runMonoZentiq(LADSPA_Handle, unsigned long sampleCount);
void runStereoZentiq(LADSPA_Handle, unsigned long sampleCount);
void run5dot1Zentiq(LADSPA_Handle, unsigned long sampleCount);

}  // namespace zentiq
