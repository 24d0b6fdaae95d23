/*
 * Reads and writes sound files and measures their levels. Material holds one vector per channel
 * while libsndfile, libebur128 and the tool's own meter take interleaved frames, so readSound,
 * writeSound and measure each convert between the two. measure gathers loudness, two true peaks,
 * sample peak and RMS, calling truePeak16 for the reference peak, and toDb turns linear peaks into
 * dB.
 */
#include "meter.h"

#include <ebur128.h>
#include <sndfile.h>
#include <soxr.h>

#include "truepeak.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <vector>

namespace zentiq::quality {

// Silence gives minus infinity; 1.0 gives 0 dB and 0.5 about -6.02 dB.
double toDb(double linear) { return linear > 0 ? 20.0 * std::log10(linear) : -std::numeric_limits<double>::infinity(); }

Material readSound(const std::string& path) {
  // libsndfile wants the format field zero when it opens a file for reading, hence the braces.
  SF_INFO info{};
  SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
  if (!f) throw std::runtime_error("cannot read " + path + ": " + sf_strerror(nullptr));
  std::vector<float> inter(static_cast<std::size_t>(info.frames) * info.channels);
  const sf_count_t got = sf_readf_float(f, inter.data(), info.frames);
  sf_close(f);
  Material m;
  m.rate = info.samplerate;
  // The frames actually read set the length, not the count in the header, so a file that ends
  // early yields a shorter Material.
  m.frames = static_cast<std::size_t>(got);
  m.channel.assign(info.channels, std::vector<float>(m.frames));
  for (std::size_t i = 0; i < m.frames; ++i)
    for (int c = 0; c < info.channels; ++c) m.channel[c][i] = inter[i * info.channels + c];
  return m;
}

void writeSound(const std::string& path, const Material& m) {
  SF_INFO info{};
  info.samplerate = static_cast<int>(m.rate);
  info.channels = static_cast<int>(m.channel.size());
  info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
  SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
  if (!f) throw std::runtime_error("cannot write " + path + ": " + sf_strerror(nullptr));
  std::vector<float> inter(m.frames * m.channel.size());
  for (std::size_t i = 0; i < m.frames; ++i)
    for (std::size_t c = 0; c < m.channel.size(); ++c) inter[i * m.channel.size() + c] = m.channel[c][i];
  const sf_count_t put = sf_writef_float(f, inter.data(), static_cast<sf_count_t>(m.frames));
  sf_close(f);
  // Checked after the close, so that the file handle is released before the throw.
  if (put != static_cast<sf_count_t>(m.frames)) throw std::runtime_error("short write to " + path);
}

double truePeak16(const Material& m) {
  constexpr int kFactor = 16;
  constexpr std::size_t kChunk = 8192;
  double peak = 0;
  // Room for a full chunk at 16x (8192 * 16 = 131072 samples) and a little more; feed loops if a
  // call leaves input over.
  std::vector<double> out(kChunk * kFactor + 64);
  for (const auto& ch : m.channel) {
    soxr_error_t err = nullptr;
    const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT64_I);
    soxr_quality_spec_t q = soxr_quality_spec(SOXR_VHQ, SOXR_LINEAR_PHASE);
    q.passband_end = 0.95;
    q.stopband_begin = 1.0;
    // Each channel gets its own one-channel resampler, so no filter state carries over from one
    // channel to the next.
    soxr_t s = soxr_create(m.rate, m.rate * kFactor, 1, &err, &io, &q, nullptr);
    if (err) throw std::runtime_error(std::string("soxr: ") + err);
    // The signal, then silence long enough for the filter's ringing after the last sample.
    std::vector<float> tail(kChunk, 0.0f);
    // Pushes one block through the resampler and folds its output into `peak`. A null `in` tells
    // soxr that the input has ended, and the loop then runs until no more output comes.
    auto feed = [&](const float* in, std::size_t n) {
      for (;;) {
        std::size_t used = 0, done = 0;
        err = soxr_process(s, in, n, &used, out.data(), out.size(), &done);
        if (err) throw std::runtime_error(std::string("soxr: ") + err);
        for (std::size_t i = 0; i < done; ++i) peak = std::max(peak, std::fabs(out[i]));
        if (in) {
          in += used;
          n -= used;
          // Output still held inside the resampler is no reason to stay: later calls or the final
          // null feed bring it out. The second condition ends the loop when a call makes no
          // progress.
          if (n == 0 || (used == 0 && done == 0)) break;
        } else if (done == 0) {
          break;
        }
      }
    };
    // The last chunk may be short: 10000 frames go in as 8192 and 1808.
    for (std::size_t a = 0; a < m.frames; a += kChunk) feed(ch.data() + a, std::min(kChunk, m.frames - a));
    feed(tail.data(), tail.size());
    feed(nullptr, 0);
    soxr_delete(s);
  }
  return peak;
}

Levels measure(const Material& m) {
  const unsigned nch = static_cast<unsigned>(m.channel.size());
  ebur128_state* st = ebur128_init(nch, static_cast<unsigned long>(m.rate), EBUR128_MODE_I | EBUR128_MODE_LRA);
  if (!st) throw std::runtime_error("ebur128_init failed");
  // Six channels are taken as left, right, centre, LFE, left surround, right surround; the LFE is
  // marked unused to keep it out of the loudness. The RMS and the peaks still include it.
  if (nch == 6) {
    const int map[6] = {EBUR128_LEFT,   EBUR128_RIGHT,         EBUR128_CENTER,
                        EBUR128_UNUSED, EBUR128_LEFT_SURROUND, EBUR128_RIGHT_SURROUND};
    for (unsigned c = 0; c < 6; ++c) ebur128_set_channel(st, c, map[c]);
  }
  std::vector<float> inter(m.frames * nch);
  double sumSquares = 0;
  for (std::size_t i = 0; i < m.frames; ++i)
    for (unsigned c = 0; c < nch; ++c) {
      const float v = m.channel[c][i];
      inter[i * nch + c] = v;
      sumSquares += double(v) * v;
    }
  ebur128_add_frames_float(st, inter.data(), m.frames);
  zentiq::truepeak::TruePeakMeter peaks(static_cast<int>(nch));
  peaks.add(inter.data(), m.frames);
  Levels l;
  const double tp = peaks.truePeak(), sp = peaks.samplePeak();
  ebur128_loudness_global(st, &l.lufs);
  ebur128_loudness_range(st, &l.lra);
  // Both loudness values must be read before this, as it frees the state.
  ebur128_destroy(&st);
  l.truePeakToolDb = toDb(tp);
  l.samplePeakDb = toDb(sp);
  l.truePeak16Db = toDb(truePeak16(m));
  // The divisor is at least 1, so an empty file does not divide by zero. A full-scale sine has a
  // mean square of 0.5, thus about -3.01 dB RMS and a crest of 3.01 dB.
  l.rmsDb = 10.0 * std::log10(sumSquares / double(std::max<std::size_t>(1, m.frames * nch)));
  l.crestDb = l.truePeak16Db - l.rmsDb;
  return l;
}

}  // namespace zentiq::quality
