// The chunk filter of the detector, built once per instruction set.

// The filter's helpers pass vectors of eight lanes by value; they are always
// inlined into the AVX build, so no call with that convention is made.
#pragma GCC diagnostic ignored "-Wpsabi"

#include "engine/detector.h"

namespace zentiq {

void detectChunkBaseline(Detector& d, unsigned ch, float* x, float* peak, unsigned n) { d.chunk<4>(ch, x, peak, n); }

#if defined(__x86_64__)
__attribute__((target("avx"))) void detectChunkAvx(Detector& d, unsigned ch, float* x, float* peak, unsigned n) {
  d.chunk<8>(ch, x, peak, n);
}
#endif

}  // namespace zentiq
