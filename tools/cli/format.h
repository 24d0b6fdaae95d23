// The choice of output format: from --format and --bits, parsed and checked
// once for the run, then settled per file against the input's format, its
// channel count and rate.
#pragma once

#include <sndfile.h>

#include <cstdint>
#include <string>

namespace zq {

// What to write. bits: 8..32 for integer PCM (converted and dithered by the
// Quantizer), 0 for float, double and encoded subtypes (handed to libsndfile
// as float).
struct OutputFormat {
  int format = 0;  // libsndfile major format | subtype
  int bits = 0;
  bool dither = false;
  // Encoder settings of lossy outputs: quality 0 (smallest) .. 10 (best),
  // or a bitrate in kbit/s (MP3 constant, Opus target); -1 and 0: the
  // encoder's defaults.
  double quality = -1;
  int bitrateKbps = 0;
  std::string extension;
  std::string describe() const;
};

enum class SampleBits { asInput, pcm8, pcm16, pcm24, pcm32, float32, float64 };

// The format options of a run. Made only by parseFormatRequest, so that every
// name in it is known.
struct FormatRequest {
  std::string container;  // a --format name; "" keeps the input's container
  SampleBits bits = SampleBits::asInput;
  int dither = -1;      // -1 default (on for 16 bits or fewer), 0 off, 1 on
  double quality = -1;  // --quality, see OutputFormat
  int bitrateKbps = 0;  // --bitrate
};

// Checks --format NAME and --bits B (either may be empty) and that the
// container can hold that sample format at all. Throws std::invalid_argument
// with the message for the user.
FormatRequest parseFormatRequest(const std::string& container, const std::string& bits, int dither);

// The --format name of the container an output name's extension stands for
// ("wav", "aiff", "ogg", ...), or "" for no extension or an unknown one.
std::string containerOfExtension(const std::string& path);
// Whether a --format container may be written under that output name: true
// unless the name's extension stands for another container.
bool extensionFits(const std::string& container, const std::string& outputPath);

// The output format for one input, written as outputPath: the container from
// the request, else the one the output's extension names (the input's, if
// that is one the extension stands for), else the input's. Throws
// std::invalid_argument for a combination libsndfile cannot write.
OutputFormat chooseOutputFormat(const FormatRequest& request, const SF_INFO& input, const std::string& inputPath,
                                const std::string& outputPath, int channels, int rate);

// Fits the container to the length: past the 4 GiB that a 32-bit size field
// holds, WAV and WAVEX become RF64 (the returned note says so) and AIFF and
// AU are refused with std::invalid_argument; other containers have 64-bit
// sizes or none.
std::string fitToLength(OutputFormat& format, std::int64_t frames, int channels);
// Bytes of audio data of that many frames; an estimate for encoded subtypes.
std::uint64_t dataBytes(int format, std::int64_t frames, int channels);

// True for formats whose samples a reader gets back other than they were
// handed over (lossy codecs such as Vorbis, Opus and MP3, ADPCM, companding):
// what was written must be decoded to be measured.
bool encodedFormat(int format);

// Hands the encoder settings of f to an output opened for writing; throws
// std::runtime_error if the encoder refuses them.
void applyEncoderSettings(SNDFILE* sf, const OutputFormat& f, int channels, int rate);

// Describes a format, e.g. "WAV, PCM 16-bit".
std::string describeFormat(int format);
// File extension for a --format name ("wav", "flac", ...).
std::string formatExtension(const std::string& name);
const char* formatNames();

}  // namespace zq
