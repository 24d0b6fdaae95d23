// A plain LADSPA host loop for benchmarking: load a library, pick a plug-in
// by label, set controls by port name, feed fixed material block by block.
#pragma once

#include <ladspa.h>

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "material.h"

namespace zentiq::benchhost {

struct CaseSpec {
  std::string name;
  std::string library;  // file name (searched in LADSPA_PATH) or path
  std::string label;
  std::vector<std::pair<std::string, float>> controls;  // port name = value
};

// What one pass of a plug-in over a material produced (computed outside the
// timed calls).
struct PassResult {
  double runNs = 0.0;           // sum of the run calls
  std::vector<double> blockNs;  // each run call, when asked for
  double outputPeak = 0.0;      // largest output magnitude
  std::size_t nonFinite = 0;    // NaN or infinite output samples
  uint64_t outputHash = 0;      // FNV-1a over the output bits
};

// What an empty timed interval measures (median of many): subtracted from
// every run call's time.
double clockOverheadNs();

class Plugin {
 public:
  Plugin(const CaseSpec& wanted, double rate, std::size_t block);
  ~Plugin();
  Plugin(const Plugin&) = delete;
  Plugin& operator=(const Plugin&) = delete;

  int channels() const { return static_cast<int>(audioIn_.size()); }
  const std::string& resolvedPath() const { return path_; }

  // Resets the instance (deactivate, activate) and runs it over `m` in blocks.
  // Times only the run calls; with `perBlock` every call's time is kept.
  // With `callgrind` the calls are the only code that callgrind collects.
  PassResult pass(const zentiq::bench::Material& m, bool perBlock, bool callgrind = false);

  // Resets the instance and runs it over `m` in blocks like `pass`, untimed,
  // and returns what its outputs wrote (one channel per audio output).
  zentiq::bench::Material render(const zentiq::bench::Material& m);

 private:
  std::string path_;
  void* library_ = nullptr;
  const LADSPA_Descriptor* descriptor_ = nullptr;
  LADSPA_Handle handle_ = nullptr;
  bool active_ = false;
  std::size_t block_;
  std::vector<float> controls_;  // one value per port
  std::vector<unsigned long> audioIn_, audioOut_;
  std::vector<std::vector<float>> inBuffers_, outBuffers_;
};

}  // namespace zentiq::benchhost
