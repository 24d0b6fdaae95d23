// The quantiser's rounding four samples at a time in AVX doubles: the
// arithmetic of Quantizer::quantize (audio.cpp), compiled for AVX and called
// only where the processor has it.
#include <immintrin.h>

#include <cstddef>
#include <cstdint>

namespace zq {

std::int64_t quantizeAvx(const float* in, const double* dither, std::size_t n, double scale, int shift,
                         std::int32_t* ints, float* values) {
  const __m256d vScale = _mm256_set1_pd(scale), vHalf = _mm256_set1_pd(0.5), vLo = _mm256_set1_pd(-scale),
                vTop = _mm256_set1_pd(scale), vMax = _mm256_set1_pd(scale - 1.0), vStep = _mm256_set1_pd(1.0 / scale);
  const __m128i vShift = _mm_cvtsi32_si128(shift);
  // The low 32 bits of each 64-bit lane, in four 32-bit lanes.
  const auto low32 = [](__m256d mask) {
    const __m128 a = _mm_castpd_ps(_mm256_castpd256_pd128(mask)), b = _mm_castpd_ps(_mm256_extractf128_pd(mask, 1));
    return _mm_castps_si128(_mm_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0)));
  };
  std::int64_t clamped = 0;
  for (std::size_t i = 0; i + 4 <= n; i += 4) {
    __m256d v = _mm256_mul_pd(_mm256_cvtps_pd(_mm_loadu_ps(in + i)), vScale);
    if (dither) v = _mm256_add_pd(v, _mm256_loadu_pd(dither + i));
    const __m256d t = _mm256_add_pd(v, vHalf);
    const int outside =
        _mm256_movemask_pd(_mm256_or_pd(_mm256_cmp_pd(t, vTop, _CMP_GE_OQ), _mm256_cmp_pd(t, vLo, _CMP_LT_OQ)));
    clamped += __builtin_popcount(static_cast<unsigned>(outside));
    const __m256d c = _mm256_min_pd(_mm256_max_pd(t, vLo), vMax);  // a NaN comes out as lo, made 0 below
    __m128i q = _mm256_cvttpd_epi32(c);
    q = _mm_add_epi32(q, low32(_mm256_cmp_pd(_mm256_cvtepi32_pd(q), c, _CMP_GT_OQ)));
    q = _mm_andnot_si128(low32(_mm256_cmp_pd(t, t, _CMP_UNORD_Q)), q);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(ints + i), _mm_sll_epi32(q, vShift));
    _mm_storeu_ps(values + i, _mm256_cvtpd_ps(_mm256_mul_pd(_mm256_cvtepi32_pd(q), vStep)));
  }
  return clamped;
}

}  // namespace zq
