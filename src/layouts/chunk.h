// Frames per chunk of the sample loops: outputs are gathered in a local
// array of this many frames before they are copied to the host's buffers.
#pragma once

namespace zentiq {

constexpr unsigned long kChunk = 64;

}  // namespace zentiq
