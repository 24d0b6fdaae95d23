// The tool's job library as the Python module calls it: keyword options
// checked and turned into the job's options, one file processed or
// analysed, its report as the tool's JSON document, the outputs of a run
// named as the tool names them.
#pragma once

#include <pybind11/pybind11.h>

#include <string>
#include <vector>

#include "zentiq_job.h"

namespace zentiq::python {

struct FileOptions {
  zq::JobOptions job;
  std::string plugin;      // the zentiq.so to load ("" for the tool's search)
  std::string plot;        // plot=: the plot's file (one input) or name (several)
  std::string formatName;  // format=, "" keeps the input's container
  std::string extension;   // of outputs that the plan names, from format=
};

// Throws TypeError for an unknown option or a value of the wrong type and
// ValueError for one out of range or options that contradict each other,
// with the tool's rules. None leaves an option at the tool's default.
FileOptions fileOptions(const pybind11::kwargs& options);

struct PlannedOutput {
  std::string input, output, error;  // error: why the task must not run
};

// The tool's plan of the outputs of a run into the folder dir (-d), their
// extension from format=, plots from plot=.
std::vector<PlannedOutput> planOutputs(const std::vector<std::string>& inputs, const std::string& dir,
                                       const FileOptions& options);

// One file through the tool's job, the interpreter lock released while it
// runs; returns the file's record of the tool's JSON report (failures too).
std::string processFile(const std::string& input, const std::string& output, const FileOptions& options);
std::string analyzeFile(const std::string& path, bool dualMono);

// The delivery presets: name, target_lufs, ceiling_db, use, source.
pybind11::list presets();

}  // namespace zentiq::python
