// The meter's loop one sample at a time.
#include <algorithm>
#include <cmath>

#include "kernel.h"

namespace zentiq::truepeak {
namespace {

// Lets filterLoop run on plain floats, one block per pass, and wraps that loop in a Kernel. With a
// single lane any block count works, which tailPeak relies on when it runs an unfinished group.
struct Scalar {
  using T = float;
  static constexpr std::size_t kWidth = 1;
  static T set1(float v) { return v; }
  static T zero() { return 0.0f; }
  static T load(const float* p) { return *p; }
  static T loadu(const float* p) { return *p; }
  static void store(float* p, T v) { *p = v; }
  static void storeu(float* p, T v) { *p = v; }
  static T add(T a, T b) { return a + b; }
  static T sub(T a, T b) { return a - b; }
  static T mul(T a, T b) { return a * b; }
  static T div(T a, T b) { return b != 0.0f ? a / b : 0.0f; }  // a lane whose quotient is masked away
  static T max(T a, T b) { return std::max(a, b); }
  static T abs(T a) { return std::fabs(a); }
  // A mask here is 1 or 0, not a bit pattern, so it has meaning only to andMask, which tests it
  // against zero.
  static T ge(T a, T b) { return a >= b ? 1.0f : 0.0f; }
  static T gt(T a, T b) { return a > b ? 1.0f : 0.0f; }
  static T andMask(T mask, T v) { return mask != 0.0f ? v : 0.0f; }
  static void transpose(const float* src, std::size_t, float* dst, std::size_t) { *dst = *src; }
  static float reduceMax(T v) { return v; }
};

void runScalar(const float* x, std::size_t blocks, const Filters& f, float* work, float* z0, float* z1, float* q1,
               float* q3, float& peak) {
  filterLoop<Scalar>(x, blocks, f, work, z0, z1, q1, q3, peak);
}

}  // namespace

extern const Kernel kKernelScalar = {"scalar", runScalar};

}  // namespace zentiq::truepeak
