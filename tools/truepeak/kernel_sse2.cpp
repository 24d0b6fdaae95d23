// The meter's loop with SSE2, the baseline of both builds.
#include <emmintrin.h>

#include "kernel.h"

namespace zentiq::truepeak {
namespace {

// Supplies four-lane float operations to filterLoop and wraps the loop in a Kernel. Four blocks go
// through per pass, so the block count must be a multiple of 4. load and store need 16-byte
// alignment, while transpose uses the unaligned forms because its rows lie in the sample and point
// buffers.
struct Sse2 {
  using T = __m128;
  static constexpr std::size_t kWidth = 4;
  static T set1(float v) { return _mm_set1_ps(v); }
  static T zero() { return _mm_setzero_ps(); }
  static T load(const float* p) { return _mm_load_ps(p); }
  static T loadu(const float* p) { return _mm_loadu_ps(p); }
  static void store(float* p, T v) { _mm_store_ps(p, v); }
  static void storeu(float* p, T v) { _mm_storeu_ps(p, v); }
  static T add(T a, T b) { return _mm_add_ps(a, b); }
  static T sub(T a, T b) { return _mm_sub_ps(a, b); }
  static T mul(T a, T b) { return _mm_mul_ps(a, b); }
  // A flat top in filterLoop (d1 = d2 = 0) divides 0 by 0 and gives NaN; the gt mask on the sum
  // clears that lane before max sees it.
  static T div(T a, T b) { return _mm_div_ps(a, b); }
  static T max(T a, T b) { return _mm_max_ps(a, b); }
  static T abs(T a) { return _mm_andnot_ps(_mm_set1_ps(-0.0f), a); }
  static T ge(T a, T b) { return _mm_cmpge_ps(a, b); }
  static T gt(T a, T b) { return _mm_cmpgt_ps(a, b); }
  static T andMask(T mask, T v) { return _mm_and_ps(mask, v); }
  // The W x W floats of rows src + r ss (r below W) to rows dst + c ds.
  static void transpose(const float* src, std::size_t ss, float* dst, std::size_t ds) {
    T r0 = _mm_loadu_ps(src), r1 = _mm_loadu_ps(src + ss), r2 = _mm_loadu_ps(src + 2 * ss),
      r3 = _mm_loadu_ps(src + 3 * ss);
    _MM_TRANSPOSE4_PS(r0, r1, r2, r3);
    _mm_storeu_ps(dst, r0);
    _mm_storeu_ps(dst + ds, r1);
    _mm_storeu_ps(dst + 2 * ds, r2);
    _mm_storeu_ps(dst + 3 * ds, r3);
  }
  static float reduceMax(T v) {
    // Swap halves, then neighbours: 1 4 2 3 against 2 3 1 4 gives 2 4 2 4, and against 4 2 4 2
    // gives 4 in every lane.
    v = _mm_max_ps(v, _mm_shuffle_ps(v, v, _MM_SHUFFLE(1, 0, 3, 2)));
    v = _mm_max_ps(v, _mm_shuffle_ps(v, v, _MM_SHUFFLE(2, 3, 0, 1)));
    return _mm_cvtss_f32(v);
  }
};

void runSse2(const float* x, std::size_t blocks, const Filters& f, float* work, float* z0, float* z1, float* q1,
             float* q3, float& peak) {
  filterLoop<Sse2>(x, blocks, f, work, z0, z1, q1, q3, peak);
}

}  // namespace

// availableKernels lists this one first and unconditionally, so it is the default wherever AVX is
// absent.
extern const Kernel kKernelSse2 = {"sse2", runSse2};

}  // namespace zentiq::truepeak
