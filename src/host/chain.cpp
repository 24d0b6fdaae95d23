// The staged maximizer's instances and how a block passes through them.
#include "host/chain.h"

#include "host/callbacks.h"

namespace zentiq {

// The audio ports of one layout, channel by channel.
struct StagePorts {
  bool surround;
  int channels;
  // Only the first `channels` entries hold port numbers; the rest are zero-filled, so loops must
  // stop at `channels`.
  unsigned long in[StagedChain::kMaxChannels];
  unsigned long out[StagedChain::kMaxChannels];
};

namespace {

// By Layout: mono, stereo, 5.1.
constexpr StagePorts kPorts[] = {
    {false, 1, {kInLeft}, {kOutLeft}},
    {false, 2, {kInLeft, kInRight}, {kOutLeft, kOutRight}},
    {true,
     6,
     {kInFrontLeft, kInFrontRight, kInCenter, kInLfe, kInBackLeft, kInBackRight},
     {kOutFrontLeft, kOutFrontRight, kOutCenter, kOutLfe, kOutBackLeft, kOutBackRight}},
};

}  // namespace

// The layout's value indexes both tables, so surround (2) picks the third row of each; their order
// must follow the enum. channels_ reads ports_, which therefore has to be declared before it.
StagedChain::StagedChain(Layout layout, unsigned long sampleRate) noexcept
    : layout_(layout),
      calls_(&kLayoutCallbacks[static_cast<int>(layout)]),
      ports_(&kPorts[static_cast<int>(layout)]),
      channels_(ports_->channels) {
  for (auto& h : stage_) {
    h = calls_->instantiate(nullptr, sampleRate);
    // ok_ stays false and the later handles stay null, so the destructor releases just the
    // instances that were made.
    if (!h) return;
  }
  // Counts on the control ports being numbered from 0 with the switch last. They are connected
  // once; later changes only rewrite control_.
  const unsigned long controls = ports_->surround ? kIspSurround + 1 : kIsp + 1;
  for (int k = 0; k < kMaxStages; ++k)
    for (unsigned long port = 0; port < controls; ++port) calls_->connect(stage_[k], port, &control_[k][port]);
  setControls(Controls{});
  ok_ = true;
}

StagedChain::~StagedChain() {
  for (LADSPA_Handle h : stage_)
    if (h) calls_->cleanup(h);
}

// Stages beyond the new count keep their old values, which are overwritten here before a larger
// plan uses them.
void StagedChain::setControls(const Controls& c) noexcept {
  plan_ = planStages(driveCode(c.drive), levelCode(c.ceiling), ispSwitchOn(c.isp), stageCount(c.stages));
  for (int k = 0; k < plan_.count; ++k) {
    const float threshold = levelValue(plan_.stage[k].thresholdCode);
    const float output = levelValue(plan_.stage[k].outputCode);
    const float isp = plan_.stage[k].isp ? 1.0f : 0.0f;
    float* port = control_[k];
    if (ports_->surround) {
      port[kThresholdQuad] = port[kThresholdCenter] = port[kThresholdLfe] = threshold;
      port[kCeilingQuad] = port[kCeilingCenter] = port[kCeilingLfe] = output;
      port[kLinkMode] = c.linkMode;
      port[kIspSurround] = isp;
    } else {
      port[kThreshold] = threshold;
      port[kCeiling] = output;
      port[kIsp] = isp;
    }
  }
}

// Resets the unused stages too, so the next run need not activate any stage again, whatever the
// count.
void StagedChain::activate() noexcept {
  for (LADSPA_Handle h : stage_) calls_->activate(h);
  running_ = kMaxStages;
}

void StagedChain::run(const float* const* in, float* const* out, unsigned long frames) noexcept {
  const int n = plan_.count;
  for (int k = running_; k < n; ++k) calls_->activate(stage_[k]);
  // Lowered as well as raised: going from 3 stages to 1 and back, with a run at each, activates
  // stages 1 and 2 again, so they don't resume with stale delayed audio.
  running_ = n;
  for (int k = 0; k < n; ++k) {
    // The first stage reads the caller's input, every later one works in
    // place on the output. The plug-ins only read their input ports.
    for (int ch = 0; ch < channels_; ++ch) {
      calls_->connect(stage_[k], ports_->in[ch], k == 0 ? const_cast<float*>(in[ch]) : out[ch]);
      calls_->connect(stage_[k], ports_->out[ch], out[ch]);
    }
    calls_->run(stage_[k], frames);
  }
}

int StagedChain::latency() const noexcept {
  int frames = 0;
  for (int k = 0; k < plan_.count; ++k) frames += calls_->latency(stage_[k]);
  return frames;
}

// Gains in series multiply: two stages at 0.5 give 0.25. Group 0 can stand for the chain because
// setControls gives all 5.1 groups the same threshold and ceiling.
double StagedChain::restGain() const noexcept {
  double gain = 1.0;
  for (int k = 0; k < plan_.count; ++k) gain *= calls_->rest(stage_[k], 0);
  return gain;
}

}  // namespace zentiq
