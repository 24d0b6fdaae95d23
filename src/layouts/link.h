// The 5.1 link step: which group peak each of the three engines receives.
#pragma once

#include <cstdint>

#include "engine/maximizer.h"

namespace zentiq {

enum LinkMode : uint16_t {
  linkAll = 0,           // every engine gets the largest of the three peaks
  linkQuadCenter = 1,    // quad and centre share their larger peak; LFE apart
  linkCenterToQuad = 2,  // the centre acts on the quad group, not back
  linkNone = 3,          // three independent groups
};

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

}  // namespace zentiq
