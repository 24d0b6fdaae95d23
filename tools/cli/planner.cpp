/*
 * Turns a request into one Task per input, with its output and plot paths settled before any work.
 * Faults of the request as a whole throw; a clash of a single task's paths goes into its error,
 * and the other tasks go on.
 */
#include "planner.h"

#include <map>
#include <stdexcept>

#include "paths.h"
#include "plot.h"

namespace zq {

// For several inputs the input's stem goes in before the extension: "out/p.svg" with "a.wav" gives
// "out/p-a.svg". The plot name must have an extension, which planOutputs checks first.
std::string plotPathFor(const std::string& plot, const std::string& input, std::size_t inputs) {
  if (plot.empty() || inputs == 1) return plot;
  const std::string ext = extensionOf(plot);
  const std::string base = plot.substr(0, plot.size() - ext.size() - 1);
  return base + "-" + stemOf(input) + "." + ext;
}

std::vector<Task> planOutputs(const PlanRequest& req) {
  std::string output = req.output, dir = req.dir;
  if (!output.empty() && !dir.empty()) throw std::invalid_argument("give either -o or -d, not both");
  if (!output.empty() && req.inputs.size() > 1)
    throw std::invalid_argument("-o names one output; use -d DIR for several inputs");
  if (!req.plot.empty() && !plotExtensionSupported(req.plot))
    throw std::invalid_argument("--plot writes .png or .svg files, not " + req.plot);
  // A missing folder is created before the work (makeFolders); a file in
  // its place is refused now.
  if (!dir.empty() && pathExists(dir) && !isDirectory(dir)) throw std::invalid_argument("-d " + dir + ": not a folder");
  // An -o that names an existing folder is treated as -d.
  if (!output.empty() && isDirectory(output)) {
    dir = output;
    output.clear();
  }

  std::vector<Task> tasks(req.inputs.size());
  // Every path claimed so far, resolved, with what claims it.
  std::map<std::string, std::string> claimed;
  for (std::size_t i = 0; i < tasks.size(); ++i) {
    Task& t = tasks[i];
    t.input = req.inputs[i];
    std::string ext = req.extension.empty() ? extensionOf(t.input) : req.extension;
    if (ext.empty()) ext = "wav";
    if (!output.empty())
      t.output = output;
    else if (!dir.empty())
      t.output = joinPath(dir, stemOf(t.input) + "." + ext);
    else
      t.output = joinPath(dirName(t.input), stemOf(t.input) + "-zentiq." + ext);
    t.plot = plotPathFor(req.plot, t.input, tasks.size());

    struct Path {
      const std::string& path;
      const char* what;
    };
    std::vector<Path> paths = {{t.output, "output"}};
    if (!t.plot.empty()) paths.push_back({t.plot, "plot"});
    if (!t.plot.empty() && canonicalTarget(t.plot) == canonicalTarget(t.output))
      t.error = "plot " + t.plot + " is also the output";
    for (const Path& p : paths) {
      // Checked against every input, not just the task's own, since a later task may still have to
      // read that file.
      for (const auto& in : req.inputs)
        if (t.error.empty() && sameFile(in, p.path)) t.error = "refusing to write " + p.path + ": it is an input";
      // Inputs x/a.wav and y/a.wav with -d out both lead to out/a.wav; the second is refused as
      // the output of x/a.wav.
      const auto it = claimed.find(canonicalTarget(p.path));
      if (t.error.empty() && it != claimed.end())
        t.error = std::string(p.what) + " " + p.path + " is also the " + it->second;
    }
    // A refused task claims nothing, so its paths stay free for later ones.
    if (t.error.empty())
      for (const Path& p : paths) claimed.emplace(canonicalTarget(p.path), std::string(p.what) + " of " + t.input);
  }
  return tasks;
}

}  // namespace zq
