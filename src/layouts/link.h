// The 5.1 link step: which group peak each of the three engines receives.
#pragma once

#include <cstdint>

#include "engine/peaks.h"
#include "host/ports.h"

namespace zentiq {

enum LinkMode : uint16_t {
  linkAll = 0,           // every engine gets the largest of the three peaks
  linkQuadCenter = 1,    // quad and centre share their larger peak; LFE apart
  linkCenterToQuad = 2,  // the centre acts on the quad group, not back
  linkNone = 3,          // three independent groups
};

static_assert(kLinkModeNames[linkAll].value == linkAll && kLinkModeNames[linkQuadCenter].value == linkQuadCenter &&
              kLinkModeNames[linkCenterToQuad].value == linkCenterToQuad && kLinkModeNames[linkNone].value == linkNone);

struct GroupPeaks {
  float quad, center, lfe;
};

// Any mode other than 0, 2 and 3 acts as linkQuadCenter. A NaN among the
// peaks that a mode combines reaches every engine that receives the
// combination, so the engines' guards mute it.
inline GroupPeaks linkPeaks(uint16_t mode, GroupPeaks p) {
  switch (mode) {
    case linkCenterToQuad:
      return {maxPeak(p.center, p.quad), p.center, p.lfe};
    case linkNone:
      return p;
    case linkAll: {
      const float a = maxPeak(p.lfe, maxPeak(p.center, p.quad));
      return {a, a, a};
    }
    default: {
      const float a = maxPeak(p.center, p.quad);
      return {a, a, p.lfe};
    }
  }
}

// linkPeaks for the frames of a chunk: the three peak rows are replaced by
// the peaks that the engines receive, four frames per vector.
inline void linkChunk(uint16_t mode, float* quad, float* center, float* lfe, unsigned n) {
  if (mode == linkNone) return;
  unsigned j = 0;
  for (; j + 4 <= n; j += 4) {
    const __m128 q = _mm_loadu_ps(quad + j), c = _mm_loadu_ps(center + j), l = _mm_loadu_ps(lfe + j);
    switch (mode) {
      case linkCenterToQuad:
        _mm_storeu_ps(quad + j, maxPeak4(c, q));
        break;
      case linkAll: {
        const __m128 a = maxPeak4(l, maxPeak4(c, q));
        _mm_storeu_ps(quad + j, a);
        _mm_storeu_ps(center + j, a);
        _mm_storeu_ps(lfe + j, a);
        break;
      }
      default: {
        const __m128 a = maxPeak4(c, q);
        _mm_storeu_ps(quad + j, a);
        _mm_storeu_ps(center + j, a);
      }
    }
  }
  for (; j < n; ++j) {
    const GroupPeaks received = linkPeaks(mode, {quad[j], center[j], lfe[j]});
    quad[j] = received.quad;
    center[j] = received.center;
    lfe[j] = received.lfe;
  }
}

}  // namespace zentiq
