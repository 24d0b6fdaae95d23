// Sample loop of the 5.1 plug-in: six channels in three groups (quad: front
// and back pairs; centre; LFE), one engine per group. The quad engine forms
// all three group peaks, the link step picks the peak each engine receives,
// then the engines run in the order quad, centre, LFE.
#include "host/instances.h"
#include "layouts/link.h"

namespace zentiq {

void run5dot1Zentiq(LADSPA_Handle handle, unsigned long sampleCount) {
  auto& r = *static_cast<ZentiqMultiInstance*>(handle);
  const float* inFL = r.ports[kInFrontLeft];
  float* outFL = r.ports[kOutFrontLeft];
  const float* inFR = r.ports[kInFrontRight];
  float* outFR = r.ports[kOutFrontRight];
  const float* inC = r.ports[kInCenter];
  float* outC = r.ports[kOutCenter];
  const float* inLfe = r.ports[kInLfe];
  float* outLfe = r.ports[kOutLfe];
  const float* inBL = r.ports[kInBackLeft];
  float* outBL = r.ports[kOutBackLeft];
  const float* inBR = r.ports[kInBackRight];
  float* outBR = r.ports[kOutBackRight];
  const uint16_t mode = takeControls(r);

  for (unsigned long i = 0; i < sampleCount; ++i) {
    // All six inputs of the frame are read before any output is written.
    float fl = inFL[i], fr = inFR[i], c = inC[i], lfe = inLfe[i], bl = inBL[i], br = inBR[i];
    GroupPeaks peaks;
    r.quadEngine.getPeakM(fl, fr, c, lfe, bl, br, peaks.quad, peaks.center, peaks.lfe);
    const GroupPeaks received = linkPeaks(mode, peaks);

    const float quadIn[4] = {fl, fr, bl, br};
    float quadOut[4];
    r.quadEngine.processGroup(received.quad, quadIn, quadOut);
    outFL[i] = quadOut[0];
    outFR[i] = quadOut[1];
    outBL[i] = quadOut[2];
    outBR[i] = quadOut[3];

    const float centerIn[1] = {c};
    float centerOut[1];
    r.centerEngine.processGroup(received.center, centerIn, centerOut);
    outC[i] = centerOut[0];

    const float lfeIn[1] = {lfe};
    float lfeOut[1];
    r.lfeEngine.processGroup(received.lfe, lfeIn, lfeOut);
    outLfe[i] = lfeOut[0];
  }
}

}  // namespace zentiq
