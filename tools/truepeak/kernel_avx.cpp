// The meter's loop with AVX (x86-64 build only; this file is compiled with
// -mavx and called only where the processor has AVX).
#include <immintrin.h>

#include "kernel.h"

namespace zentiq::truepeak {
namespace {

// Supplies eight-lane float operations to filterLoop and wraps the resulting loop in a Kernel that
// the meter calls by pointer. One pass filters eight blocks, so the block count handed to it must
// be a multiple of 8, or lanes past the end are read and written. Comparisons give all-ones or
// all-zero lanes for andMask.
struct Avx {
  using T = __m256;
  static constexpr std::size_t kWidth = 8;
  static T set1(float v) { return _mm256_set1_ps(v); }
  static T zero() { return _mm256_setzero_ps(); }
  // Faults unless p is a multiple of 32 bytes, so filterLoop uses it on the aligned work area and
  // filter taps, and loadu on the point buffers.
  static T load(const float* p) { return _mm256_load_ps(p); }
  static T loadu(const float* p) { return _mm256_loadu_ps(p); }
  static void store(float* p, T v) { _mm256_store_ps(p, v); }
  static void storeu(float* p, T v) { _mm256_storeu_ps(p, v); }
  static T add(T a, T b) { return _mm256_add_ps(a, b); }
  static T sub(T a, T b) { return _mm256_sub_ps(a, b); }
  static T mul(T a, T b) { return _mm256_mul_ps(a, b); }
  static T div(T a, T b) { return _mm256_div_ps(a, b); }
  static T max(T a, T b) { return _mm256_max_ps(a, b); }
  static T abs(T a) { return _mm256_andnot_ps(_mm256_set1_ps(-0.0f), a); }
  static T ge(T a, T b) { return _mm256_cmp_ps(a, b, _CMP_GE_OQ); }
  static T gt(T a, T b) { return _mm256_cmp_ps(a, b, _CMP_GT_OQ); }
  static T andMask(T mask, T v) { return _mm256_and_ps(mask, v); }
  // The W x W floats of rows src + r ss (r below W) to rows dst + c ds.
  static void transpose(const float* src, std::size_t ss, float* dst, std::size_t ds) {
    T r[8], t[8], u[8];
    for (int i = 0; i < 8; ++i) r[i] = _mm256_loadu_ps(src + i * ss);
    // Unpacking stays within each 128-bit half: t[0] is r0[0] r1[0] r0[1] r1[1], then the same for
    // columns 4 and 5.
    for (int i = 0; i < 8; i += 2) {
      t[i] = _mm256_unpacklo_ps(r[i], r[i + 1]);
      t[i + 1] = _mm256_unpackhi_ps(r[i], r[i + 1]);
    }
    for (int i = 0; i < 8; i += 4) {
      u[i] = _mm256_shuffle_ps(t[i], t[i + 2], _MM_SHUFFLE(1, 0, 1, 0));
      u[i + 1] = _mm256_shuffle_ps(t[i], t[i + 2], _MM_SHUFFLE(3, 2, 3, 2));
      u[i + 2] = _mm256_shuffle_ps(t[i + 1], t[i + 3], _MM_SHUFFLE(1, 0, 1, 0));
      u[i + 3] = _mm256_shuffle_ps(t[i + 1], t[i + 3], _MM_SHUFFLE(3, 2, 3, 2));
    }
    // u[i] and u[i + 4] hold column i in their low halves and column i + 4 in their high ones;
    // 0x20 joins the low halves, 0x31 the high.
    for (int i = 0; i < 4; ++i) {
      _mm256_storeu_ps(dst + i * ds, _mm256_permute2f128_ps(u[i], u[i + 4], 0x20));
      _mm256_storeu_ps(dst + (i + 4) * ds, _mm256_permute2f128_ps(u[i], u[i + 4], 0x31));
    }
  }
  static float reduceMax(T v) {
    __m128 h = _mm_max_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
    h = _mm_max_ps(h, _mm_shuffle_ps(h, h, _MM_SHUFFLE(1, 0, 3, 2)));
    h = _mm_max_ps(h, _mm_shuffle_ps(h, h, _MM_SHUFFLE(2, 3, 0, 1)));
    return _mm_cvtss_f32(h);
  }
};

void runAvx(const float* x, std::size_t blocks, const Filters& f, float* work, float* z0, float* z1, float* q1,
            float* q3, float& peak) {
  filterLoop<Avx>(x, blocks, f, work, z0, z1, q1, q3, peak);
}

}  // namespace

// Last in availableKernels where the processor allows it, so a meter given no kernel runs this
// one.
extern const Kernel kKernelAvx = {"avx", runAvx};

}  // namespace zentiq::truepeak
