// The sample loops of the three layouts, built once per instruction set.
// An instance takes one set when it is created (chosenSampleLoops: AVX where
// the processor has it, in the x86-64 build); its run callback calls that
// set's loop, so nothing tests the processor per block or per chunk.
#pragma once

#include <cstdint>

#include "host/instances.h"

namespace zentiq {

// The six channels' buffers of a 5.1 run, in the order FL, FR, C, LFE, BL, BR.
struct SurroundBuffers {
  const float* in[6];
  float* out[6];
};

struct SampleLoops {
  const char* name;
  void (*mono)(Maximizer&, const float* in, float* out, unsigned long sampleCount);
  void (*stereo)(Maximizer&, const float* inL, const float* inR, float* outL, float* outR, unsigned long sampleCount);
  void (*surround)(ZentiqMultiInstance&, const SurroundBuffers&, uint16_t mode, unsigned long sampleCount);
};

// Every set that this processor runs, baseline first.
struct SampleLoopSets {
  const SampleLoops* const* begin;
  const SampleLoops* const* end;
};
SampleLoopSets availableSampleLoops();

// The builds of each layout's loop (layouts/mono.cpp and the others).
void monoFramesBaseline(Maximizer&, const float*, float*, unsigned long);
void stereoFramesBaseline(Maximizer&, const float*, const float*, float*, float*, unsigned long);
void surroundFramesBaseline(ZentiqMultiInstance&, const SurroundBuffers&, uint16_t, unsigned long);
#if defined(__x86_64__)
void monoFramesAvx(Maximizer&, const float*, float*, unsigned long);
void stereoFramesAvx(Maximizer&, const float*, const float*, float*, float*, unsigned long);
void surroundFramesAvx(ZentiqMultiInstance&, const SurroundBuffers&, uint16_t, unsigned long);
#endif

}  // namespace zentiq
