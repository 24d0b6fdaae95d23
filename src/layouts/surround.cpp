// Sample loop of the 5.1 plug-in: six channels in three groups (quad: front
// and back pairs; centre; LFE), one engine per group. The quad engine forms
// all three group peaks, the link step picks the peak each engine receives,
// then the engines run in the order quad, centre, LFE.
#include <algorithm>

#include "host/instances.h"
#include "layouts/chunk.h"
#include "layouts/link.h"

namespace zentiq {

namespace {

// The six channels' buffers, in the order FL, FR, C, LFE, BL, BR.
struct SurroundBuffers {
  const float* in[6];
  float* out[6];
};

ZENTIQ_FLATTEN void surroundFrames(ZentiqMultiInstance& r, const SurroundBuffers& b, uint16_t mode,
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
    // The group peaks, as getPeakM forms them frame by frame: the quad
    // engine's histories 0 to 5 belong to FL, FR, C, LFE, BL, BR.
    Maximizer& q = r.quadEngine;
    float channelPeak[kChunk];
    if (q.ispOn) {
      q.detectChunk(0, quad[0], quadPeak, n);
      q.detectChunk(1, quad[1], channelPeak, n);
      mergePeaks(quadPeak, channelPeak, n);
      q.detectChunk(4, quad[2], channelPeak, n);
      mergePeaks(quadPeak, channelPeak, n);
      q.detectChunk(5, quad[3], channelPeak, n);
      mergePeaks(quadPeak, channelPeak, n);
      q.detectChunk(2, center[0], centerPeak, n);
      q.detectChunk(3, low[0], lowPeak, n);
      q.advanceDetector(n);
    } else {
      magnitudes(quad[0], quadPeak, n);
      for (int k = 1; k < 4; ++k) {
        magnitudes(quad[k], channelPeak, n);
        mergePeaks(quadPeak, channelPeak, n);
      }
      magnitudes(center[0], centerPeak, n);
      magnitudes(low[0], lowPeak, n);
    }
    linkChunk(mode, quadPeak, centerPeak, lowPeak, n);
    float* const quadOut[4] = {outFL + i, outFR + i, outBL + i, outBR + i};
    float* const centerOut[1] = {outC + i};
    float* const lowOut[1] = {outLfe + i};
    r.quadEngine.processChunk(quadPeak, quad, quadOut, n);
    r.centerEngine.processChunk(centerPeak, center, centerOut, n);
    r.lfeEngine.processChunk(lowPeak, low, lowOut, n);
  }
}

void surroundFramesBase(ZentiqMultiInstance& r, const SurroundBuffers& b, uint16_t mode, unsigned long sampleCount) {
  surroundFrames(r, b, mode, sampleCount);
}

ZENTIQ_AVX_BUILD void surroundFramesAvx(ZentiqMultiInstance& r, const SurroundBuffers& b, uint16_t mode,
                                        unsigned long sampleCount) {
  surroundFrames(r, b, mode, sampleCount);
}

}  // namespace

void run5dot1Zentiq(LADSPA_Handle handle, unsigned long sampleCount) {
  auto& r = *static_cast<ZentiqMultiInstance*>(handle);
  const SurroundBuffers b = {
      {r.ports[kInFrontLeft], r.ports[kInFrontRight], r.ports[kInCenter], r.ports[kInLfe], r.ports[kInBackLeft],
       r.ports[kInBackRight]},
      {r.ports[kOutFrontLeft], r.ports[kOutFrontRight], r.ports[kOutCenter], r.ports[kOutLfe], r.ports[kOutBackLeft],
       r.ports[kOutBackRight]}};
  const uint16_t mode = takeControls(r);
  if (r.quadEngine.hasAvx)
    surroundFramesAvx(r, b, mode, sampleCount);
  else
    surroundFramesBase(r, b, mode, sampleCount);
}

}  // namespace zentiq
