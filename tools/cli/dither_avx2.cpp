// The dither sequence four values at a time in AVX2 integers (x86-64 build
// only; this file is compiled with -mavx2 and called only where the
// processor has it). The same integer steps as dither.cpp's scalar draw, and
// the conversion to double exact, so the values are the same to the bit.
// (Intrinsics only: no inline library code that the linker could take from
// here for the other builds.)
#include <immintrin.h>

#include <cstddef>
#include <cstdint>

namespace zq::dither {
namespace {

constexpr std::uint64_t kGamma = 0x9e3779b97f4a7c15ull;

__m256i set1(std::uint64_t v) { return _mm256_set1_epi64x(static_cast<long long>(v)); }

// The low 64 bits of x m in each lane, from the three 32 x 32 products that
// reach them (AVX2 has no 64-bit multiply).
__m256i mulLow(__m256i x, std::uint64_t m) {
  const __m256i mLo = set1(m), mHi = set1(m >> 32);  // the products take each lane's low 32 bits
  const __m256i ll = _mm256_mul_epu32(x, mLo);
  const __m256i cross = _mm256_add_epi64(_mm256_mul_epu32(_mm256_srli_epi64(x, 32), mLo), _mm256_mul_epu32(x, mHi));
  return _mm256_add_epi64(ll, _mm256_slli_epi64(cross, 32));
}

// The draws at the states s, times 2^53: splitmix64's output z, v = z >> 11
// its top 53 bits, v - 2^52. v's high 21 bits (z >> 43) go into the
// mantissa of 2^84 (hi = 2^84 + 2^32 h) and its low 32 into that of 2^52
// (lo = 2^52 + l); hi - (2^84 + 2^53) + lo is then v - 2^52, each step an
// integer below 2^53 in magnitude and so exact.
__m256d draw(__m256i s) {
  __m256i z = _mm256_xor_si256(s, _mm256_srli_epi64(s, 30));
  z = mulLow(z, 0xbf58476d1ce4e5b9ull);
  z = _mm256_xor_si256(z, _mm256_srli_epi64(z, 27));
  z = mulLow(z, 0x94d049bb133111ebull);
  z = _mm256_xor_si256(z, _mm256_srli_epi64(z, 31));
  const __m256d hi = _mm256_castsi256_pd(_mm256_or_si256(_mm256_srli_epi64(z, 43), set1(0x4530000000000000ull)));
  const __m256d lo =
      _mm256_castsi256_pd(_mm256_blend_epi32(_mm256_srli_epi64(z, 11), set1(0x4330000000000000ull), 0xaa));
  return _mm256_add_pd(_mm256_sub_pd(hi, _mm256_set1_pd(0x1p84 + 0x1p53)), lo);
}

}  // namespace

// Value j of a block of four is draws 2j and 2j + 1 from the state: lane j
// of a holds the state of the first, of b the second's. Their sum times
// 2^-53 is the sum of the two draws rounded once, as in the scalar build
// (scaling by a power of two commutes with the rounding).
void fillAvx2Blocks(std::uint64_t& state, double* out, std::size_t n) {
  const std::uint64_t s = state;
  alignas(32) const std::uint64_t first[4] = {s + kGamma, s + 3 * kGamma, s + 5 * kGamma, s + 7 * kGamma};
  __m256i a = _mm256_load_si256(reinterpret_cast<const __m256i*>(first));
  __m256i b = _mm256_add_epi64(a, set1(kGamma));
  const __m256i step = set1(8 * kGamma);
  const __m256d unit = _mm256_set1_pd(0x1p-53);
  for (std::size_t i = 0; i < n; i += 4) {
    _mm256_storeu_pd(out + i, _mm256_mul_pd(_mm256_add_pd(draw(a), draw(b)), unit));
    a = _mm256_add_epi64(a, step);
    b = _mm256_add_epi64(b, step);
  }
  state = s + 2 * n * kGamma;
}

}  // namespace zq::dither
