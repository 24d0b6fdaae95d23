// Sound files through libsndfile: the checked input, the conversion of the
// limiter's float output into the samples that are written (dither,
// rounding, clamping), and the output written to a temporary file that is
// put into place only once it is complete.
#pragma once

#include <sndfile.h>

#include <cstdint>
#include <string>
#include <vector>

#include "format.h"
#include "host.h"
#include "paths.h"

namespace zq {

constexpr int kMinRate = 2000;
constexpr int kMaxRate = 384000;

class InputFile {
 public:
  // Opens and checks the file; throws with the cause (unreadable, channel
  // count, sample rate, truncated header).
  explicit InputFile(const std::string& path);
  ~InputFile();
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;

  void rewind();
  // Reads up to frames interleaved frames; 0 at the end. Throws on a read error.
  std::size_t read(float* interleaved, std::size_t frames);
  // Called after the last read: throws if fewer frames came than announced.
  void checkComplete(std::int64_t framesRead) const;

  const std::string& path() const { return path_; }
  const SF_INFO& info() const { return info_; }
  int channels() const { return info_.channels; }
  int rate() const { return info_.samplerate; }
  std::int64_t frames() const { return info_.frames; }
  // slot[c]: the limiter slot that file channel c goes to.
  const std::vector<int>& slots() const { return slots_; }
  // The file's channel map (empty if it has none).
  const std::vector<int>& channelMap() const { return map_; }
  // A note about the channel map when it could not be used.
  const std::string& mapNote() const { return mapNote_; }

 private:
  std::string path_;
  SNDFILE* sf_ = nullptr;
  SF_INFO info_{};
  std::vector<int> slots_;
  std::vector<int> map_;
  std::string mapNote_;
};

// Turns float samples into what the output file will hold. For integer
// output: optional TPDF dither of one LSB peak each way, rounding to the
// nearest step, clamping to the integer range. ints receives the samples for
// sf_writef_int (left-aligned in 32 bits); values receives them back as
// floats, exactly as a reader of the file will see them. Deterministic: the
// dither sequence depends only on the seed and the sample position.
class Quantizer {
 public:
  Quantizer(const OutputFormat& format, int channels);
  void reset();
  void apply(const float* in, std::size_t frames, std::int32_t* ints, float* values);
  bool integer() const { return bits_ > 0; }
  std::int64_t clamped() const { return clamped_; }

 private:
  double nextTpdf();
  int bits_;
  bool dither_;
  int channels_;
  std::uint64_t state_;
  std::int64_t clamped_ = 0;
};

// The output, written to a temporary file in the target folder. commit()
// closes it, checks every error and renames it into place; destroying an
// uncommitted output removes the temporary file.
class OutputFile {
 public:
  OutputFile(const std::string& path, const OutputFormat& format, int channels, int rate,
             const std::vector<int>& channelMap);
  ~OutputFile();
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  void writeInts(const std::int32_t* data, std::size_t frames);
  void writeFloats(const float* data, std::size_t frames);
  // Completes the encoding and closes the sound file, keeping the temporary
  // file, which can then be read back from tempPath(). commit() does this
  // itself when it has not been done.
  void finish();
  const std::string& tempPath() const { return temp_; }
  void commit(bool force);

 private:
  void fail(const std::string& cause);
  std::string path_, temp_;
  int tempSlot_ = -1;
  SNDFILE* sf_ = nullptr;
};

// Temporary files in progress, removed by the signal handler on SIGINT and
// SIGTERM. Slots are fixed storage so that the handler needs no allocation.
int registerTemp(const std::string& path);
void unregisterTemp(int slot);
void installSignalHandlers();

// Writes bytes to a temporary file beside path and renames it into place.
void writeFileSafely(const std::string& path, const std::string& bytes, bool force);

}  // namespace zq
