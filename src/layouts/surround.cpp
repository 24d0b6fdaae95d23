// Sample loop of the 5.1 plug-in: six channels in three groups (quad: front
// and back pairs; centre; LFE), one engine per group. Each engine forms its
// group's peak, the link step picks the peak each engine receives, then the
// engines run in the order quad, centre, LFE.
#include <algorithm>

#include "layouts/chunk.h"
#include "layouts/link.h"
#include "layouts/loops.h"

namespace zentiq {

namespace {

ZENTIQ_FLATTEN void surroundFrames(ZentiqMultiInstance& r, DetectChunk detect, const SurroundBuffers& b, uint16_t mode,
                                   unsigned long sampleCount) {
  const float *inFL = b.in[0], *inFR = b.in[1], *inC = b.in[2], *inLfe = b.in[3], *inBL = b.in[4], *inBR = b.in[5];
  float *outFL = b.out[0], *outFR = b.out[1], *outC = b.out[2], *outLfe = b.out[3], *outBL = b.out[4],
        *outBR = b.out[5];
  // Chunk by chunk. Within a frame only the three peaks pass between the
  // engines, so each engine can run all frames of a chunk in turn: the
  // result is that of running them frame by frame in the order quad,
  // centre, LFE. All inputs of a chunk are read before any output is written.
  for (unsigned long i = 0; i < sampleCount; i += kChunk) {
    const unsigned n = static_cast<unsigned>(std::min(kChunk, sampleCount - i));
    float quad[4][kChunk], center[1][kChunk], low[1][kChunk];  // quad: FL, FR, BL, BR
    float quadPeak[kChunk], centerPeak[kChunk], lowPeak[kChunk];
    std::copy(inFL + i, inFL + i + n, quad[0]);
    std::copy(inFR + i, inFR + i + n, quad[1]);
    std::copy(inBL + i, inBL + i + n, quad[2]);
    std::copy(inBR + i, inBR + i + n, quad[3]);
    std::copy(inC + i, inC + i + n, center[0]);
    std::copy(inLfe + i, inLfe + i + n, low[0]);
    groupPeaks(r.quadEngine, detect, quad, quadPeak, n);
    groupPeaks(r.centerEngine, detect, center, centerPeak, n);
    groupPeaks(r.lfeEngine, detect, low, lowPeak, n);
    linkChunk(mode, quadPeak, centerPeak, lowPeak, n);
    float* const quadOut[4] = {outFL + i, outFR + i, outBL + i, outBR + i};
    float* const centerOut[1] = {outC + i};
    float* const lowOut[1] = {outLfe + i};
    r.quadEngine.processChunk(quadPeak, quad, quadOut, n);
    r.centerEngine.processChunk(centerPeak, center, centerOut, n);
    r.lfeEngine.processChunk(lowPeak, low, lowOut, n);
  }
}

}  // namespace

void surroundFramesBaseline(ZentiqMultiInstance& r, const SurroundBuffers& b, uint16_t mode,
                            unsigned long sampleCount) {
  surroundFrames(r, detectChunkBaseline, b, mode, sampleCount);
}

#if defined(__x86_64__)
ZENTIQ_AVX_BUILD void surroundFramesAvx(ZentiqMultiInstance& r, const SurroundBuffers& b, uint16_t mode,
                                        unsigned long sampleCount) {
  surroundFrames(r, detectChunkAvx, b, mode, sampleCount);
}
#endif

void run5dot1Zentiq(LADSPA_Handle handle, unsigned long sampleCount) {
  auto& r = *static_cast<ZentiqMultiInstance*>(handle);
  const SurroundBuffers b = {{r.ports[kInFrontLeft], r.ports[kInFrontRight], r.ports[kInCenter], r.ports[kInLfe],
                              r.ports[kInBackLeft], r.ports[kInBackRight]},
                             {r.ports[kOutFrontLeft], r.ports[kOutFrontRight], r.ports[kOutCenter], r.ports[kOutLfe],
                              r.ports[kOutBackLeft], r.ports[kOutBackRight]}};
  const uint16_t mode = takeControls(r);
  r.loops->surround(r, b, mode, sampleCount);
}

}  // namespace zentiq
