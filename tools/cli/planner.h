// Every path a process run will write, settled before any work: the audio
// output and the plot of each input, from -o, -d and --plot, with the names
// that collide with an input or with another path of the run refused.
#pragma once

#include <string>
#include <vector>

namespace zq {

struct PlanRequest {
  std::vector<std::string> inputs;
  std::string output;     // -o (one input; a folder acts as -d)
  std::string dir;        // -d
  std::string plot;       // --plot; with several inputs each gets PLOT-STEM.EXT
  std::string extension;  // of outputs named here ("" keeps each input's)
};

struct Task {
  std::string input, output, plot;
  std::string error;  // set when the task must not run
};

// Throws std::invalid_argument for a request that cannot be planned at all
// (both -o and -d, -o with several inputs, -d naming a file, a plot name
// that is not .png or .svg). Collisions make the task's error: the later of
// two tasks that would write the same file does not run, nor does a task
// that would write over an input or its own output with its plot.
std::vector<Task> planOutputs(const PlanRequest& request);

// The plot of one input when a run has `inputs` of them.
std::string plotPathFor(const std::string& plot, const std::string& input, std::size_t inputs);

}  // namespace zq
