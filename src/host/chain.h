// The staged maximizer: up to kMaxStages plug-in instances of one layout run
// in series, each taking its part of the drive by the stage rule
// (host/stages.h). The stages are the library's own instance records, driven
// through the same callbacks as the LADSPA plug-ins, so a staged output is,
// bit for bit, the plug-ins run one after another in any host at the
// controls that plan() gives.
//
// Everything is allocated in the constructor (the instances); activate, the
// controls and run allocate nothing, lock nothing and throw nothing, so they
// may be called from an audio thread. One thread at a time per chain.
#pragma once

#include <ladspa.h>

#include "host/ports.h"
#include "host/stages.h"

namespace zentiq {

struct LayoutCallbacks;  // host/callbacks.h
struct StagePorts;       // the audio ports of one layout (chain.cpp)

class StagedChain {
 public:
  enum class Layout { mono, stereo, surround };
  static constexpr int kMaxChannels = 6;

  // Control values, read as the plug-ins read their control ports: drive in
  // dB (0..30), the final ceiling in dB (-30..0), the inter-sample switch (on
  // from 0.5), the number of stages (1..kMaxStages) and the 5.1 link mode.
  // Out of range or not a number, they are clamped the same way (see
  // driveCode, levelCode, ispSwitchOn, stageCount, linkMode).
  struct Controls {
    float drive = 0.0f;
    float ceiling = 0.0f;
    float isp = 1.0f;
    float stages = static_cast<float>(kDefaultStages);
    float linkMode = 1.0f;
  };

  // Creates kMaxStages instances at the sample rate (taken as the plug-ins
  // take it). ok() says whether all of them could be made.
  StagedChain(Layout layout, unsigned long sampleRate) noexcept;
  ~StagedChain();
  StagedChain(const StagedChain&) = delete;
  StagedChain& operator=(const StagedChain&) = delete;

  bool ok() const { return ok_; }
  Layout layout() const { return layout_; }
  // Audio channels, in the order of the layout's plug-in's audio ports.
  int channels() const { return channels_; }

  // The controls of the following runs; the stages take them in at the start
  // of each run, as a plug-in takes its control ports.
  void setControls(const Controls& controls) noexcept;
  // The stage controls of the current controls: one entry per stage in use.
  const StagePlan& plan() const { return plan_; }

  // Only a chain that is ok() may be activated and run.

  // Clears every stage's running state, as activating a plug-in does.
  void activate() noexcept;

  // Runs `frames` frames (any number, 0 too) through the stages in use, in
  // series: channel c from in[c] to out[c]. in[c] may be out[c] (in place).
  // A stage that joins the chain when the number of stages grows starts from
  // an activated state.
  void run(const float* const* in, float* const* out, unsigned long frames) noexcept;

  // Frames of delay from input to output: the sum of the delays of the
  // stages in use, as they stand after the last run.
  int latency() const noexcept;

  // The gain of the chain at rest (host/reduction.h): the product of the rest
  // gains of the stages in use, as they stand after the last run.
  double restGain() const noexcept;

 private:
  Layout layout_;
  const LayoutCallbacks* calls_;
  const StagePorts* ports_;
  int channels_;
  bool ok_ = false;
  LADSPA_Handle stage_[kMaxStages] = {};
  // The control ports of every stage; for mono and stereo only the first
  // three (threshold, output, switch) are used.
  float control_[kMaxStages][kIspSurround + 1] = {};
  StagePlan plan_{};
  // Stages whose state has run on without a gap since activate; a stage
  // beyond them is activated before it runs.
  int running_ = 0;
};

}  // namespace zentiq
