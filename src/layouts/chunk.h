// Frames per chunk of the sample loops: a chunk's inputs are gathered in
// local arrays, run through the engines and written to the host's buffers.
#pragma once

#include "engine/maximizer.h"

// Each sample loop is built twice: for the baseline instruction set and,
// for processors that have it, with AVX encodings (the same operations in
// the same order, no fused multiply-add: the outputs are identical). The
// run callback picks one by Maximizer::hasAvx.
#define ZENTIQ_AVX_BUILD __attribute__((target("avx")))

namespace zentiq {

constexpr unsigned long kChunk = Maximizer::kChunkFrames;

}  // namespace zentiq
