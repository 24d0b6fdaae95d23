#include "dither.h"

namespace zq::dither {

#if defined(__x86_64__)
// dither_avx2.cpp: fillScalar's values, n a multiple of four.
void fillAvx2Blocks(std::uint64_t& state, double* out, std::size_t n);
#endif

namespace {

// Draw k of the sequence from a state is splitmix64's output at state +
// (k + 1) gamma, its top 53 bits a uniform double in [0, 1), less a half.
inline double uniform(std::uint64_t& state) {
  std::uint64_t z = (state += 0x9e3779b97f4a7c15ull);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
  z ^= z >> 31;
  return double(z >> 11) * 0x1.0p-53 - 0.5;
}

#if defined(__x86_64__)
void fillAvx2(std::uint64_t& state, double* out, std::size_t n) {
  const std::size_t blocks = n & ~std::size_t(3);
  fillAvx2Blocks(state, out, blocks);
  fillScalar(state, out + blocks, n - blocks);
}
#endif

}  // namespace

void fillScalar(std::uint64_t& state, double* out, std::size_t n) {
  for (std::size_t k = 0; k < n; ++k) {
    const double a = uniform(state);
    out[k] = a + uniform(state);
  }
}

std::vector<Fill> availableFills() {
  std::vector<Fill> f{&fillScalar};
#if defined(__x86_64__)
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx2")) f.push_back(&fillAvx2);
#endif
  return f;
}

Fill fastestFill() {
  static const Fill f = availableFills().back();
  return f;
}

}  // namespace zq::dither
