/*
 * Drives one LADSPA plug-in instance for 1, 2 or 6 channels. The constructor picks the descriptor,
 * ties the control ports to member floats and activates the instance; setters then only write
 * those floats, and the plug-in sees them at the next run. process checks the whole input,
 * connects the audio ports and runs, either directly on the caller's arrays or through a scratch
 * buffer. One mutex guards the controls and the instance, so a control cannot change in the middle
 * of a run.
 */
#include "limiter.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <utility>

#include "host/instances.h"
#include "host/ports.h"

extern "C" const LADSPA_Descriptor* ladspa_descriptor(unsigned long index);

namespace zentiq::python {
namespace {

// The plug-ins' audio ports, per channel of the array: input, output.
constexpr unsigned long kMonoAudio[][2] = {{kInLeft, kOutLeft}};
// Rows are indexed by channel number in process, so their order fixes the channel order of the
// arrays, and each table needs as many rows as its plug-in has channels.
constexpr unsigned long kStereoAudio[][2] = {{kInLeft, kOutLeft}, {kInRight, kOutRight}};
constexpr unsigned long kSurroundAudio[][2] = {
    {kInFrontLeft, kOutFrontLeft}, {kInFrontRight, kOutFrontRight}, {kInCenter, kOutCenter}, {kInLfe, kOutLfe},
    {kInBackLeft, kOutBackLeft},   {kInBackRight, kOutBackRight},
};

}  // namespace

const char* linkName(int mode) { return linkModeKey(mode); }

int linkMode(const std::string& name) {
  const int mode = linkModeOfKey(name);
  if (mode < 0) throw std::invalid_argument("link must be one of " + linkModeKeyList() + ", not '" + name + "'");
  return mode;
}

void checkLevel(const char* what, double dB) {
  // Written as a negated "inside" test because NaN fails both comparisons and is refused with it.
  if (!(dB >= kLowestDb && dB <= 0.0))
    throw std::invalid_argument(std::string(what) + " must be between -30 and 0 dB, not " + std::to_string(dB));
}

Limiter::Limiter(int channels, long sampleRate) : channels_(channels), rate_(sampleRate) {
  unsigned long index = 0;
  switch (channels) {
    case 1:
      audio_ = kMonoAudio;
      break;
    case 2:
      index = 1;
      audio_ = kStereoAudio;
      break;
    case 6:
      index = 2;
      audio_ = kSurroundAudio;
      break;
    default:
      throw std::invalid_argument("channels must be 1, 2 or 6 (mono, stereo, 5.1), not " + std::to_string(channels));
  }
  // Both argument checks come before instantiate, so a refused call leaves no instance to clean
  // up.
  if (sampleRate < kLowestRate || sampleRate > kHighestRate)
    throw std::invalid_argument("sample_rate must be between 2000 and 384000 Hz, not " + std::to_string(sampleRate));
  d_ = ladspa_descriptor(index);
  if (!d_) throw std::runtime_error("the plug-in catalogue is empty");
  h_ = d_->instantiate(d_, static_cast<unsigned long>(sampleRate));
  if (!h_) throw std::bad_alloc();
  if (channels == 6) {
    // The 5.1 plug-in has three threshold and three ceiling ports; tying each trio to one float
    // makes a single setter move all of them. The plug-in keeps these addresses, so the object
    // must stay where it is.
    for (unsigned long p : {kThresholdQuad, kThresholdCenter, kThresholdLfe}) d_->connect_port(h_, p, &threshold_);
    for (unsigned long p : {kCeilingQuad, kCeilingCenter, kCeilingLfe}) d_->connect_port(h_, p, &ceiling_);
    d_->connect_port(h_, kLinkMode, &link_);
    d_->connect_port(h_, kIspSurround, &isp_);
    // Reads the delay from the plug-in's own instance struct, which differs between the 5.1
    // plug-in and the other two; the cast must match the branch.
    lookahead_ = static_cast<ZentiqMultiInstance*>(h_)->quadEngine.lookahead;
  } else {
    d_->connect_port(h_, kThreshold, &threshold_);
    d_->connect_port(h_, kCeiling, &ceiling_);
    d_->connect_port(h_, kIsp, &isp_);
    lookahead_ = static_cast<ZentiqInstance*>(h_)->engine.lookahead;
  }
  // Room for input and output rows: for stereo 2 * 4096 * 2 = 16384 floats.
  scratch_.resize(2 * kChunk * static_cast<std::size_t>(channels));
  d_->activate(h_);
}

Limiter::~Limiter() { d_->cleanup(h_); }

void Limiter::reset() {
  std::lock_guard<std::mutex> lock(mutex_);
  d_->activate(h_);
}

void Limiter::setThreshold(double dB) {
  checkLevel("threshold_db", dB);
  std::lock_guard<std::mutex> lock(mutex_);
  // The double is kept for reading back: -0.1 rounded to float would return as about -0.100000001.
  thresholdDb_ = dB;
  threshold_ = static_cast<float>(dB);
}

void Limiter::setCeiling(double dB) {
  checkLevel("ceiling_db", dB);
  std::lock_guard<std::mutex> lock(mutex_);
  ceilingDb_ = dB;
  ceiling_ = static_cast<float>(dB);
}

void Limiter::setIsp(bool on) {
  std::lock_guard<std::mutex> lock(mutex_);
  isp_ = on ? 1.0f : 0.0f;
}

void Limiter::setLink(int mode) {
  // Mode 1 is the default and passes for every channel count. The mode itself is not
  // range-checked, so it should come from linkMode.
  if (mode != 1 && channels_ != 6)
    throw std::invalid_argument("link sets how the groups of the 6-channel limiter are linked; this one has " +
                                std::to_string(channels_) + " channel" + (channels_ == 1 ? "" : "s"));
  std::lock_guard<std::mutex> lock(mutex_);
  link_ = static_cast<float>(mode);
}

double Limiter::threshold() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return thresholdDb_;
}

double Limiter::ceiling() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return ceilingDb_;
}

bool Limiter::isp() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return ispSwitchOn(isp_);
}

int Limiter::link() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return static_cast<int>(link_);
}

// isp() takes the mutex, which is not recursive, so this must not be called with it held.
int Limiter::latency() const { return lookahead_ + (isp() ? 6 : 0); }

std::optional<Limiter::BadSample> Limiter::process(const float* in, float* out, std::size_t frames, Layout layout) {
  std::lock_guard<std::mutex> lock(mutex_);
  const std::size_t ch = static_cast<std::size_t>(channels_);
  // The flat index is split by layout: with 2 channels of 100 frames, index 130 is frame 30 of
  // channel 1 when planar, but frame 65 of channel 0 when interleaved.
  for (std::size_t i = 0; i < frames * ch; ++i)
    if (!std::isfinite(in[i]))
      return layout == Layout::planar ? BadSample{i % frames, i / frames} : BadSample{i / ch, i % ch};
  // With no frames the scan above never divides by frames, and run is not called.
  if (frames == 0) return std::nullopt;
  if (layout == Layout::planar || ch == 1) {
    // Each channel's samples lie together: the ports take them as they are.
    for (std::size_t c = 0; c < ch; ++c) {
      d_->connect_port(h_, audio_[c][0], const_cast<float*>(in + c * frames));
      d_->connect_port(h_, audio_[c][1], out + c * frames);
    }
    // The ports keep pointing at the caller's arrays afterwards; that is harmless to later calls
    // because each one reconnects them before running.
    d_->run(h_, frames);
    return std::nullopt;
  }
  // Frames of interleaved channels go through in chunks, each channel
  // gathered into its own row of the scratch buffer and scattered back.
  float* rowsIn = scratch_.data();
  // For stereo the input rows start at 0 and 4096, the output rows at 8192 and 12288.
  float* rowsOut = rowsIn + kChunk * ch;
  for (std::size_t c = 0; c < ch; ++c) {
    d_->connect_port(h_, audio_[c][0], rowsIn + c * kChunk);
    d_->connect_port(h_, audio_[c][1], rowsOut + c * kChunk);
  }
  for (std::size_t start = 0; start < frames; start += kChunk) {
    const std::size_t n = std::min(kChunk, frames - start);
    const float* src = in + start * ch;
    // A chunk is gathered completely before its results are written, so out may be the same array
    // as in.
    for (std::size_t i = 0; i < n; ++i)
      for (std::size_t c = 0; c < ch; ++c) rowsIn[c * kChunk + i] = src[i * ch + c];
    d_->run(h_, n);
    float* dst = out + start * ch;
    for (std::size_t i = 0; i < n; ++i)
      for (std::size_t c = 0; c < ch; ++c) dst[i * ch + c] = rowsOut[c * kChunk + i];
  }
  return std::nullopt;
}

}  // namespace zentiq::python
