// Sample-rate conversion through libsoxr (very high quality, linear
// phase), as a stream: the output starts at the input's first sample, with
// the resampler's own delay taken out, and a file of n frames at rate a
// gives n * b / a frames at rate b, rounded to the nearest.
#pragma once

#include <cstddef>

struct soxr;

namespace zq {

class Resampler {
 public:
  Resampler(int channels, int fromRate, int toRate);  // throws with libsoxr's reason
  ~Resampler();
  Resampler(const Resampler&) = delete;
  Resampler& operator=(const Resampler&) = delete;

  // Back to the state before the first frame.
  void reset();
  // Takes up to inFrames interleaved frames (in null: the input has ended,
  // flush what remains) and writes up to outFrames; returns the frames
  // written and sets used to the input frames taken. Throws on an error.
  std::size_t process(const float* in, std::size_t inFrames, std::size_t& used, float* out, std::size_t outFrames);

 private:
  soxr* s_ = nullptr;
};

}  // namespace zq
