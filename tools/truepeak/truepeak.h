// The tool's true-peak meter: the largest magnitude of a signal between its
// samples as well as at them. The signal is oversampled 4x in two steps, and
// the peak between neighbouring 4x points is read from a parabola:
//   1. 2x: a linear-phase FIR of 2 x kTaps taps (Kaiser-windowed sinc, flat
//      to 0.475 of the rate, its stop band from 0.5), in two phases of kTaps,
//      run as a fast convolution (overlap-save with a transform of kFft);
//   2. 4x: a half-band FIR of 2 x kHalfTaps taps on the 2x points (what it
//      must reject lies far from what it keeps, so a few taps suffice);
//   3. at each 4x point that is a local maximum of the magnitude, the vertex
//      of the parabola through it and its two neighbours.
// The largest of the samples, the 4x points and the vertices is the peak.
// docs/truepeak.md gives the measurements behind these choices and the
// accuracy against a 16x reference.
//
// Streaming and allocation-free after construction: add() takes interleaved
// frames in any number; the peaks can be read at any time and include the
// filter's ringing after the last sample. A NaN sample counts as silence; an
// infinite one makes its channel's peaks infinite and enters the filter as
// silence, so that no figure is ever NaN.
#pragma once

#include <cstddef>
#include <vector>

namespace zentiq::truepeak {

constexpr int kTaps = 320;    // per phase of the 2x filter
constexpr int kHalfTaps = 6;  // per side of the half-band filter

// Stage 1 by fast convolution: blocks of kBlock samples, each transformed
// with the kTaps - 1 samples before it in kFft points; a lane of a vector
// takes one block, and a meter gathers kGroup blocks per channel before
// its loop runs.
constexpr std::size_t kFft = 1024;
constexpr std::size_t kBlock = (kFft - (kTaps - 1)) / 8 * 8;
constexpr std::size_t kGroup = 8;
constexpr std::size_t kChunk = kGroup * kBlock;  // frames gathered per channel before the loop runs

// Vectors of any width up to kRepeat: the half-band taps are each repeated
// kRepeat times so that such a vector loads one whole.
constexpr int kRepeat = 8;
static_assert(kBlock % kRepeat == 0 && kGroup % kRepeat == 0 && kBlock + kTaps - 1 <= kFft);

// What the loops read, made once and shared by every meter (from 32-byte
// boundaries): the twiddles of the transforms, cos and sin of 2 pi j /
// (2 s) at index s + j for each half-size s of a stage and j below it;
// those of the step from the transform of a real block's samples taken two
// at a time to the block's spectrum, cos and sin of 2 pi k / kFft at the
// position p of point k of kFft / 2 in bit-reversed order; the spectrum of
// the 2x filter's two phases H0 + i H1 over kFft, in the order the inverse
// transform takes its points, divided by 2 kFft; and the half-band taps
// from the centre out.
struct Filters {
  std::vector<float> storage;
  const float* twiddleRe;   // kFft
  const float* twiddleIm;   // kFft
  const float* splitRe;     // kFft / 2
  const float* splitIm;     // kFft / 2
  const float* spectrumRe;  // kFft
  const float* spectrumIm;  // kFft
  const float* stage2;      // kHalfTaps * kRepeat
};

// The 2x points kept from one run of the loop for the next: the half-band
// filter and the parabolas reach this far back.
constexpr std::size_t kKept = 16;

// One build of the meter's loop over blocks * kBlock new samples (blocks a
// multiple of the vector width). x points at the first of them, with
// kTaps - 1 samples before it; work holds 2 kFft kRepeat floats from a
// 32-byte boundary; z0 and z1 hold the two 2x phases, kKept carried ones and
// then the new ones; q1 and q3 (8 more than the new samples each) receive
// the 4x points between. peak is raised to the largest magnitude of the
// points and vertices.
struct Kernel {
  const char* name;
  void (*run)(const float* x, std::size_t blocks, const Filters& f, float* work, float* z0, float* z1, float* q1,
              float* q3, float& peak);
};

// Every build this processor runs, baseline first (SSE2; AVX in the x86-64
// build on processors that have it). A meter takes the last.
std::vector<const Kernel*> availableKernels();
// The loop written one sample at a time: the same operations in the same
// order, used for the blocks of an unfinished group and the tail.
extern const Kernel kKernelScalar;

class TruePeakMeter {
 public:
  explicit TruePeakMeter(int channels, const Kernel* kernel = nullptr);
  void add(const float* interleaved, std::size_t frames);
  void reset();
  int channels() const { return static_cast<int>(channels_.size()); }
  // Linear magnitudes; the largest of all channels without an argument.
  double truePeak(int channel) const;
  double truePeak() const;
  double samplePeak(int channel) const;
  double samplePeak() const;
  const char* instructionSet() const { return kernel_->name; }

 private:
  struct Buffers {
    std::vector<float> x, z0, z1, q1, q3;
    Buffers(std::size_t samples, std::size_t points);
  };
  struct Channel {
    Buffers b{kTaps - 1 + kChunk, kChunk};
    float peak = 0;  // of the 4x points and vertices of the groups run
    float samplePeak = 0;
    bool infinite = false;
  };
  // The n frames from interleaved into the channels' blocks and sample
  // peaks: copyFast for the usual layouts where every sample is finite
  // (false, having changed no figure, otherwise), copySlow one sample at a
  // time for any input.
  bool copyFast(const float* interleaved, std::size_t n);
  void copySlow(const float* interleaved, std::size_t n);
  void runGroup(Channel& c);
  float tailPeak(const Channel& c) const;

  const Kernel* kernel_;
  const Filters& filters_;  // one set, shared by every meter
  std::vector<Channel> channels_;
  std::size_t filled_ = 0;  // frames of the group gathered
  mutable Buffers tail_;    // for reading the peaks of an unfinished group and the ringing
  mutable std::vector<float> workStorage_;
  float* work_;  // the transforms' points, from a 32-byte boundary in workStorage_
};

}  // namespace zentiq::truepeak
