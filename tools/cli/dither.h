// The quantiser's TPDF dither: a counter-based sequence (splitmix64), so
// value k depends only on the start state and k, whatever generator draws
// it and however the draws are split into calls.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace zq::dither {

// The start state of every output's sequence.
constexpr std::uint64_t kSeed = 0x5a454e5449510001ull;

// Writes the sequence's next n values at state into out and moves state
// past them. Each value is the sum of two uniform draws in [-0.5, 0.5):
// TPDF dither of one LSB peak each way, in LSB.
using Fill = void (*)(std::uint64_t& state, double* out, std::size_t n);

// One draw at a time in 64-bit integers, on any processor.
void fillScalar(std::uint64_t& state, double* out, std::size_t n);

// The generators this processor runs, all giving the same values: the
// scalar one first, the fastest last.
std::vector<Fill> availableFills();

// The fastest of them, chosen once per process.
Fill fastestFill();

}  // namespace zq::dither
