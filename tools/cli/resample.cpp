/*
 * Keeps one libsoxr stream: the constructor sets it up, process moves audio through it call by
 * call, and libsoxr's error strings become exceptions.
 */
#include "resample.h"

#include <soxr.h>

#include <stdexcept>
#include <string>

namespace zq {

Resampler::Resampler(int channels, int fromRate, int toRate) {
  soxr_error_t err = nullptr;
  // Interleaved float on both sides, so process can pass its frame counts on unscaled by the
  // channel count.
  const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
  const soxr_quality_spec_t q = soxr_quality_spec(SOXR_VHQ, 0);
  s_ = soxr_create(fromRate, toRate, static_cast<unsigned>(channels), &err, &io, &q, nullptr);
  if (!s_ || err) throw std::runtime_error(std::string("cannot set up the resampler: ") + soxr_strerror(err));
}

Resampler::~Resampler() { soxr_delete(s_); }

void Resampler::reset() {
  if (soxr_error_t err = soxr_clear(s_)) throw std::runtime_error(std::string("resampler: ") + soxr_strerror(err));
}

std::size_t Resampler::process(const float* in, std::size_t inFrames, std::size_t& used, float* out,
                               std::size_t outFrames) {
  std::size_t done = 0;
  used = 0;
  // A null in goes with length 0 and no counter; used then stays 0.
  if (soxr_error_t err = soxr_process(s_, in, in ? inFrames : 0, in ? &used : nullptr, out, outFrames, &done))
    throw std::runtime_error(std::string("resampler: ") + soxr_strerror(err));
  return done;
}

}  // namespace zq
