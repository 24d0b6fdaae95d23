// Test access to the engine's private period adaptation.
#pragma once

#include "engine/maximizer.h"

namespace zentiq {

struct MaximizerProbe {
  static void adaptPeriod(Maximizer& m) { m.adaptPeriod(); }
};

}  // namespace zentiq
