/*
 * Puts LADSPA plug-in instances behind two lock-guarded processors, one driving a single instance
 * and one a chain of stages. Setters check a value, then store it under the mutex and call
 * controlsChanged, which hands it on for the next run. process, also under the mutex, refuses
 * non-finite input, then passes per-channel pointers to the subclass's run. The mutex is not
 * recursive, so the private overrides (run, activate, controlsChanged, delay) must neither lock it
 * nor call the public getters.
 */
#include "processors.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <new>
#include <stdexcept>
#include <utility>

#include "host/instances.h"
#include "host/ports.h"

extern "C" const LADSPA_Descriptor* ladspa_descriptor(unsigned long index);

namespace zentiq::python {
namespace {

// The plug-ins' audio ports, per channel of the array: input, output.
constexpr unsigned long kMonoAudio[][2] = {{kInLeft, kOutLeft}};
constexpr unsigned long kStereoAudio[][2] = {{kInLeft, kOutLeft}, {kInRight, kOutRight}};
constexpr unsigned long kSurroundAudio[][2] = {
    {kInFrontLeft, kOutFrontLeft}, {kInFrontRight, kOutFrontRight}, {kInCenter, kOutCenter}, {kInLfe, kOutLfe},
    {kInBackLeft, kOutBackLeft},   {kInBackRight, kOutBackRight},
};

// Channel rows of kChunk frames from interleaved frames and back, for a
// channel count known to the compiler, so that the loops are unrolled and
// vectorised.
template <std::size_t CH>
void gather(const float* src, std::size_t n, float* rows) {
  // Rows lie kChunk apart even when n is smaller, so row starts stay fixed for a short last chunk.
  // In stereo, frame 5 of channel 1 goes from src[11] to rows[4096 + 5].
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t c = 0; c < CH; ++c) rows[c * Processor::kChunk + i] = src[i * CH + c];
}

template <std::size_t CH>
void scatter(float* const* rows, std::size_t n, float* dst) {
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t c = 0; c < CH; ++c) dst[i * CH + c] = rows[c][i];
}

// Whether any of n samples is NaN or infinite: all exponent bits set. A
// branch-free pass (vectorised); the caller looks for the first one only
// when there is one.
bool anyNonFinite(const float* x, std::size_t n) {
  std::uint32_t any = 0;
  for (std::size_t i = 0; i < n; ++i) {
    std::uint32_t bits;
    // Copying the bytes reads the bit pattern without breaking the aliasing rules. 1.0f is
    // 0x3f800000, which lacks the top exponent bit and passes; infinity is 0x7f800000 and matches
    // the mask.
    std::memcpy(&bits, x + i, sizeof bits);
    any |= static_cast<std::uint32_t>((bits & 0x7f800000u) == 0x7f800000u);
  }
  return any != 0;
}

}  // namespace

const char* linkName(int mode) { return linkModeKey(mode); }

int linkMode(const std::string& name) {
  const int mode = linkModeOfKey(name);
  if (mode < 0) throw std::invalid_argument("link must be one of " + linkModeKeyList() + ", not '" + name + "'");
  return mode;
}

void checkLevel(const char* what, double dB) {
  // Written as a negated range so that NaN, for which both comparisons are false, is refused too.
  // Both ends are allowed.
  if (!(dB >= kLowestDb && dB <= 0.0))
    throw std::invalid_argument(std::string(what) + " must be between -30 and 0 dB, not " + std::to_string(dB));
}

// --- Processor ---------------------------------------------------------------

Processor::Processor(int channels, long sampleRate) : channels_(channels), rate_(sampleRate) {
  if (channels != 1 && channels != 2 && channels != 6)
    throw std::invalid_argument("channels must be 1, 2 or 6 (mono, stereo, 5.1), not " + std::to_string(channels));
  if (sampleRate < kLowestRate || sampleRate > kHighestRate)
    throw std::invalid_argument("sample_rate must be between 2000 and 384000 Hz, not " + std::to_string(sampleRate));
  // Input rows come first, then as many output rows: for stereo, 4 rows of 4096 floats. Allocated
  // once here, so process itself allocates nothing for its chunks.
  scratch_.resize(2 * kChunk * static_cast<std::size_t>(channels));
}

void Processor::reset() {
  std::lock_guard<std::mutex> lock(mutex_);
  activate();
}

int Processor::latency() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return delay();
}

double Processor::ceiling() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return ceilingDb_;
}

bool Processor::isp() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return isp_;
}

int Processor::link() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return link_;
}

void Processor::setCeiling(double dB) {
  // Checked before the lock and the assignment, so a refused level leaves the controls as they
  // were.
  checkLevel("ceiling_db", dB);
  std::lock_guard<std::mutex> lock(mutex_);
  ceilingDb_ = dB;
  controlsChanged();
}

void Processor::setIsp(bool on) {
  std::lock_guard<std::mutex> lock(mutex_);
  isp_ = on;
  controlsChanged();
}

void Processor::setLink(int mode) {
  // Mode 1 is the default and is accepted at any channel count, so callers can pass it without
  // looking at the layout. channels_ is fixed at construction and needs no lock.
  if (mode != 1 && channels_ != 6)
    throw std::invalid_argument("link sets how the groups of 6 channels are linked; this instance has " +
                                std::to_string(channels_) + " channel" + (channels_ == 1 ? "" : "s"));
  std::lock_guard<std::mutex> lock(mutex_);
  link_ = mode;
  controlsChanged();
}

std::optional<Processor::BadSample> Processor::process(const float* in, float* out, std::size_t frames, Layout layout) {
  std::lock_guard<std::mutex> lock(mutex_);
  const std::size_t ch = static_cast<std::size_t>(channels_);
  // The whole block is scanned before any of it runs, since a bad sample found midway would leave
  // earlier chunks already in the delay lines. The index i turns into a position by layout: with
  // 100 stereo frames, i = 105 is frame 5 of channel 1 when planar, and frame 52 of channel 1 when
  // interleaved.
  if (anyNonFinite(in, frames * ch))
    for (std::size_t i = 0; i < frames * ch; ++i)
      if (!std::isfinite(in[i]))
        return layout == Layout::planar ? BadSample{i % frames, i / frames} : BadSample{i / ch, i % ch};
  if (frames == 0) return std::nullopt;
  const float* ins[StagedChain::kMaxChannels];
  float* outs[StagedChain::kMaxChannels];
  // Mono is the same in both layouts, so it also takes this path, in one run of any length without
  // copying.
  if (layout == Layout::planar || ch == 1) {
    // Each channel's samples lie together: the ports take them as they are.
    for (std::size_t c = 0; c < ch; ++c) {
      ins[c] = in + c * frames;
      outs[c] = out + c * frames;
    }
    run(ins, outs, frames);
    return std::nullopt;
  }
  // Frames of interleaved channels go through in chunks, each channel
  // gathered into its own row of the scratch buffer and scattered back.
  float* rows = scratch_.data();
  for (std::size_t c = 0; c < ch; ++c) {
    ins[c] = rows + c * kChunk;
    outs[c] = rows + (ch + c) * kChunk;
  }
  // 10000 frames run as 4096, 4096 and 1808. Each chunk is gathered in full before its output is
  // scattered to the same range, which is what lets out be in.
  for (std::size_t start = 0; start < frames; start += kChunk) {
    const std::size_t n = std::min(kChunk, frames - start);
    // Only 2 and 6 can arrive here: the constructor admits no other counts and mono has returned
    // above.
    if (ch == 2)
      gather<2>(in + start * ch, n, rows);
    else
      gather<6>(in + start * ch, n, rows);
    run(ins, outs, n);
    if (ch == 2)
      scatter<2>(outs, n, out + start * ch);
    else
      scatter<6>(outs, n, out + start * ch);
  }
  return std::nullopt;
}

// --- Limiter -----------------------------------------------------------------

Limiter::Limiter(int channels, long sampleRate) : Processor(channels, sampleRate) {
  // The catalogue index and the audio port table must be chosen together, as run looks up port
  // numbers of this very descriptor.
  unsigned long index = 0;
  audio_ = kMonoAudio;
  if (channels == 2) {
    index = 1;
    audio_ = kStereoAudio;
  } else if (channels == 6) {
    index = 2;
    audio_ = kSurroundAudio;
  }
  d_ = ladspa_descriptor(index);
  if (!d_) throw std::runtime_error("the plug-in catalogue is empty");
  h_ = d_->instantiate(d_, static_cast<unsigned long>(sampleRate));
  if (!h_) throw std::bad_alloc();
  if (channels == 6) {
    // One float feeds the ports of all three channel groups, so they share a threshold, and
    // likewise a ceiling below. The plug-in keeps these addresses, so the members must stay in
    // place while the handle lives.
    for (unsigned long p : {kThresholdQuad, kThresholdCenter, kThresholdLfe}) d_->connect_port(h_, p, &threshold_);
    for (unsigned long p : {kCeilingQuad, kCeilingCenter, kCeilingLfe}) d_->connect_port(h_, p, &ceiling_);
    d_->connect_port(h_, kLinkMode, &linkPort_);
    d_->connect_port(h_, kIspSurround, &ispPort_);
    // The handle is the plug-in's own instance struct, whose type differs between surround and the
    // other two; the cast must match the index chosen above.
    lookahead_ = static_cast<ZentiqMultiInstance*>(h_)->quadEngine.lookahead;
  } else {
    d_->connect_port(h_, kThreshold, &threshold_);
    d_->connect_port(h_, kCeiling, &ceiling_);
    d_->connect_port(h_, kIsp, &ispPort_);
    lookahead_ = static_cast<ZentiqInstance*>(h_)->engine.lookahead;
  }
  d_->activate(h_);
}

Limiter::~Limiter() { d_->cleanup(h_); }

double Limiter::threshold() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return thresholdDb_;
}

void Limiter::setThreshold(double dB) {
  checkLevel("threshold_db", dB);
  std::lock_guard<std::mutex> lock(mutex_);
  thresholdDb_ = dB;
  controlsChanged();
}

void Limiter::controlsChanged() {
  // The control ports point at these members, so assigning them is enough; nothing is reconnected.
  threshold_ = static_cast<float>(thresholdDb_);
  ceiling_ = static_cast<float>(ceilingDb_);
  ispPort_ = isp_ ? 1.0f : 0.0f;
  linkPort_ = static_cast<float>(link_);
}

void Limiter::run(const float* const* in, float* const* out, std::size_t frames) {
  for (int c = 0; c < channels(); ++c) {
    // Audio ports are connected anew for each block because the buffers change from call to call.
    // connect_port takes a non-const pointer even for an input port, hence the cast.
    d_->connect_port(h_, audio_[c][0], const_cast<float*>(in[c]));
    d_->connect_port(h_, audio_[c][1], out[c]);
  }
  d_->run(h_, frames);
}

void Limiter::activate() { d_->activate(h_); }

// Inter-sample detection adds 6 frames: a look-ahead of 55 gives 55 with it off and 61 with it on.
int Limiter::delay() const { return lookahead_ + (isp_ ? 6 : 0); }

// --- Maximizer ---------------------------------------------------------------

Maximizer::Maximizer(int channels, long sampleRate) : Processor(channels, sampleRate) {
  const auto layout = channels == 1   ? StagedChain::Layout::mono
                      : channels == 2 ? StagedChain::Layout::stereo
                                      : StagedChain::Layout::surround;
  chain_ = std::make_unique<StagedChain>(layout, static_cast<unsigned long>(sampleRate));
  if (!chain_->ok()) throw std::bad_alloc();
  // Inside the constructor this call reaches Maximizer's own override. It comes before the
  // division below, which needs the plan's stage count, and while isp_ is still false.
  controlsChanged();
  // Freshly made, every stage's delay is its look-ahead alone.
  lookahead_ = chain_->latency() / chain_->plan().count;
  chain_->activate();
}

double Maximizer::drive() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return driveDb_;
}

int Maximizer::stages() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return stages_;
}

void Maximizer::setDrive(double dB) {
  // The negated form refuses NaN as well.
  if (!(dB >= 0.0 && dB <= kHighestDriveDb))
    throw std::invalid_argument("drive_db must be between 0 and 30 dB, not " + std::to_string(dB));
  std::lock_guard<std::mutex> lock(mutex_);
  driveDb_ = dB;
  controlsChanged();
}

void Maximizer::setStages(int n) {
  if (n < 1 || n > kMaxStages)
    throw std::invalid_argument("stages must be 1 to " + std::to_string(kMaxStages) + ", not " + std::to_string(n));
  std::lock_guard<std::mutex> lock(mutex_);
  stages_ = n;
  controlsChanged();
}

std::vector<Maximizer::Stage> Maximizer::stageControls() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<Stage> controls;
  // The plan belongs to the chain and changes with the controls, so its values are copied out
  // while the lock is held.
  const StagePlan& plan = chain_->plan();
  controls.reserve(static_cast<std::size_t>(plan.count));
  for (int k = 0; k < plan.count; ++k)
    controls.push_back(
        {levelValue(plan.stage[k].thresholdCode), levelValue(plan.stage[k].outputCode), plan.stage[k].isp});
  return controls;
}

void Maximizer::controlsChanged() {
  StagedChain::Controls c;
  c.drive = static_cast<float>(driveDb_);
  c.ceiling = static_cast<float>(ceilingDb_);
  c.isp = isp_ ? 1.0f : 0.0f;
  c.stages = static_cast<float>(stages_);
  c.linkMode = static_cast<float>(link_);
  chain_->setControls(c);
}

void Maximizer::run(const float* const* in, float* const* out, std::size_t frames) { chain_->run(in, out, frames); }

void Maximizer::activate() { chain_->activate(); }

int Maximizer::delay() const {
  const StagePlan& plan = chain_->plan();
  int frames = 0;
  // The switch is read per stage from the plan, not from isp_, as stages may differ. Three stages
  // with a look-ahead of 55 and detection on the last alone give 55 + 55 + 61 = 171 frames.
  for (int k = 0; k < plan.count; ++k) frames += lookahead_ + (plan.stage[k].isp ? 6 : 0);
  return frames;
}

}  // namespace zentiq::python
