// Frames per chunk of the sample loops: a chunk's inputs are gathered in
// local arrays, run through the engines and copied to the host's buffers.
#pragma once

#include "engine/maximizer.h"

namespace zentiq {

constexpr unsigned long kChunk = Maximizer::kChunkFrames;

}  // namespace zentiq
