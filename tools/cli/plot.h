// The picture of one processed file: input and output peak envelopes with the
// ceiling, and the gain reduction over time, drawn with Cairo.
#pragma once

#include <string>

#include "job.h"

namespace zq {

// True for the names the plot can be written as (.png, .svg).
bool plotExtensionSupported(const std::string& path);
// Renders the plot in the format that the extension of path names and
// returns the file's bytes. Throws on a drawing error.
std::string renderPlot(const JobResult& result, const std::string& path);

}  // namespace zq
