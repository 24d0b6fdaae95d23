// Sound files through libsndfile: the checked input, the conversion of the
// limiter's float output into the samples that are written (dither,
// rounding, clamping), and the output written to a temporary file that is
// put into place only once it is complete.
#pragma once

#include <sndfile.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "dither.h"
#include "format.h"
#include "host.h"
#include "metadata.h"
#include "paths.h"
#include "resample.h"
#include "safefile.h"

namespace zq {

constexpr int kMinRate = 2000;
constexpr int kMaxRate = 384000;

class InputFile {
 public:
  // Opens and checks the file; throws with the cause (unreadable, sample
  // rate, truncated header). Any channel count is taken: the limiter's
  // layouts are checked where it is set up. "-" is standard input, first
  // copied to an unnamed temporary file so that it can be read again. The file is closed again on
  // every path, a refusal included.
  explicit InputFile(const std::string& path);
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;

  // Back to the first frame (nothing to do if nothing was read since).
  void rewind();
  // Reads up to frames interleaved frames; 0 at the end. Throws on a read error.
  std::size_t read(float* interleaved, std::size_t frames);
  // Called after the last read: throws if fewer frames came than announced.
  void checkComplete(std::int64_t framesRead) const;
  // False for a file whose header gives no length (a FLAC stream written
  // to a pipe, a cut Ogg file): frames() is 0 until countFrames().
  bool lengthKnown() const { return lengthKnown_; }
  // Reads the file to its end to learn its length, then rewinds.
  void countFrames();
  // From here on read() hands out the file resampled to `rate` (see
  // resample.h); rate(), frames() and the metadata's sample positions are
  // those of the resampled signal. Call with nothing read yet.
  void resampleTo(int rate);
  int fileRate() const { return fileRate_ ? fileRate_ : info_.samplerate; }
  // False for pipes and other streams, which can be read only once.
  bool seekable() const { return info_.seekable != 0; }

  const std::string& path() const { return path_; }
  const SF_INFO& info() const { return info_; }
  int channels() const { return info_.channels; }
  int rate() const { return info_.samplerate; }
  std::int64_t frames() const { return lengthKnown_ ? info_.frames : 0; }
  // slot[c]: the limiter slot that file channel c goes to.
  const std::vector<int>& slots() const { return slots_; }
  // The file's channel map (empty if it has none).
  const std::vector<int>& channelMap() const { return map_; }
  // A note about the channel map when it could not be used.
  const std::string& mapNote() const { return mapNote_; }
  // Tags, chunks, cues and loops, to carry into the output.
  const Metadata& metadata() const { return metadata_; }

 private:
  struct Closer {
    void operator()(SNDFILE* sf) const { sf_close(sf); }
  };
  std::string path_;
  std::unique_ptr<SNDFILE, Closer> sf_;
  SF_INFO info_{};
  bool lengthKnown_ = true;
  std::int64_t position_ = 0;  // frames read since the start
  std::vector<int> slots_;
  std::vector<int> map_;
  std::string mapNote_;
  Metadata metadata_;
  std::unique_ptr<TempFile> spool_;  // standard input, copied ("-")
  // Resampling: the file's own rate and length, the resampler, the file
  // frames read but not yet taken by it, and whether it has been flushed.
  std::size_t readFile(float* interleaved, std::size_t frames);
  int fileRate_ = 0;
  std::int64_t fileFrames_ = 0;
  std::unique_ptr<Resampler> resampler_;
  std::vector<float> pending_;
  std::size_t pendingAt_ = 0, pendingFrames_ = 0;
  bool fileEnded_ = false, drained_ = false;
};

// Turns float samples into what the output file will hold. For integer
// output: optional TPDF dither of one LSB peak each way, rounding to the
// nearest step, clamping to the integer range. ints receives the samples for
// sf_writef_int (left-aligned in 32 bits); values receives them back as
// floats, exactly as a reader of the file will see them. Deterministic: the
// dither sequence depends only on the seed and the sample position
// (dither.h).
class Quantizer {
 public:
  Quantizer(const OutputFormat& format, int channels);
  void reset();
  void apply(const float* in, std::size_t frames, std::int32_t* ints, float* values);
  bool integer() const { return bits_ > 0; }
  std::int64_t clamped() const { return clamped_; }

 private:
  template <bool Dither>
  void quantize(const float* in, std::size_t n, std::int32_t* ints, float* values);
  int bits_;
  bool dither_;
  int channels_;
  dither::Fill fill_ = dither::fastestFill();
  std::uint64_t state_;
  std::int64_t clamped_ = 0;
};

// The output, written to a TempFile. commit() closes it, checks every
// error and that the header it wrote announces the frames written, then puts
// it in place; destroying an uncommitted output removes it.
class OutputFile {
 public:
  // metadata, if given, is set in the file as far as its container holds
  // it; notes() says what it could not hold. Path "-" is standard output:
  // the file is made in the temporary folder and copied there by commit().
  OutputFile(const std::string& path, const OutputFormat& format, int channels, int rate,
             const std::vector<int>& channelMap, const Metadata* metadata = nullptr);
  ~OutputFile();
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  void writeInts(const std::int32_t* data, std::size_t frames);
  void writeFloats(const float* data, std::size_t frames);
  // Completes the encoding and closes the sound file, keeping the temporary
  // file, which can then be read back through readBackPath(). commit() does
  // this itself when it has not been done.
  void finish();
  std::string readBackPath() const;
  // After finish(), with what a decoder made of the file (error "" when it
  // read it whole): throws, removing the file, unless it gave back every
  // frame written (an encoder that lost its last pages to a full disk can
  // leave a file that decodes as a shorter whole).
  void checkDecoded(const std::string& error, std::int64_t decodedFrames);
  const std::vector<std::string>& notes() const { return notes_; }
  void commit(bool force);
  // Commits every file or none (commitTogether in safefile.h).
  static void commitAll(const std::vector<OutputFile*>& files, bool force);

 private:
  // Removes the file and throws "output PATH: cause".
  [[noreturn]] void fail(const std::string& cause);
  // Why the file may have come out short: a full disk, the file size limit.
  std::string shortfallCause() const;
  void checkHeader();
  std::string path_;
  int format_, channels_;
  std::unique_ptr<TempFile> temp_;
  SNDFILE* sf_ = nullptr;
  std::int64_t frames_ = 0;
  std::vector<std::string> notes_;
};

// What a header announces about a file it reads back: the frames and
// channels, or the reason it cannot be read.
struct HeaderCheck {
  bool readable = false;
  std::int64_t frames = 0;
  int channels = 0;
  std::string error;
};
// Reads the header of the sound file open at fd (from its start).
HeaderCheck readHeader(int fd);

}  // namespace zq
