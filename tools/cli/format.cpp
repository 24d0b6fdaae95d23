/*
 * Turns the user's format options into a concrete libsndfile format for each output, using two
 * tables: one maps names to libsndfile codes, the other maps file extensions to the names they may
 * stand for. parseFormatRequest checks the options once, and chooseOutputFormat then combines them
 * with one input's format, the output name, channels and rate. fitToLength can still swap the
 * container when the audio is too long for it, and applyEncoderSettings works on the output once
 * it is open. Whether a combination can be written is decided by asking libsndfile, not by rules
 * kept here.
 */
#include "format.h"

#include <algorithm>
#include <cstdio>
#include <stdexcept>
#include <vector>

#include "paths.h"

namespace zq {
namespace {

// One name the user can give. major and subtype are libsndfile codes that are ORed together to
// make a full format.
struct FormatRow {
  const char* name;
  int major;
  int subtype;  // default subtype when the input's cannot be kept
  const char* ext;
};

// Lookups take the first matching row. "ogg" and "opus" share a major code and differ only by
// subtype, which rowForFormat has to take into account. The text in formatNames() lists the same
// names by hand, so a new row needs an entry there too.
constexpr FormatRow kFormats[] = {
    {"wav", SF_FORMAT_WAV, SF_FORMAT_PCM_24, "wav"},
    {"wavex", SF_FORMAT_WAVEX, SF_FORMAT_PCM_24, "wav"},
    {"w64", SF_FORMAT_W64, SF_FORMAT_PCM_24, "w64"},
    {"rf64", SF_FORMAT_RF64, SF_FORMAT_PCM_24, "rf64"},
    {"aiff", SF_FORMAT_AIFF, SF_FORMAT_PCM_24, "aiff"},
    {"caf", SF_FORMAT_CAF, SF_FORMAT_PCM_24, "caf"},
    {"au", SF_FORMAT_AU, SF_FORMAT_PCM_24, "au"},
    {"flac", SF_FORMAT_FLAC, SF_FORMAT_PCM_24, "flac"},
    {"ogg", SF_FORMAT_OGG, SF_FORMAT_VORBIS, "ogg"},
    {"opus", SF_FORMAT_OGG, SF_FORMAT_OPUS, "opus"},
    {"mp3", SF_FORMAT_MPEG, SF_FORMAT_MPEG_LAYER_III, "mp3"},
    // Headerless samples, little-endian, for pipes into other programs.
    {"raw", SF_FORMAT_RAW, SF_FORMAT_PCM_16, "raw"},
};

// Extensions and the containers they stand for; the first is written when
// the input's container is not among them.
struct ExtensionRow {
  const char* ext;
  // Unused places are null, which extensionAllows skips.
  const char* containers[3];
};

constexpr ExtensionRow kExtensions[] = {
    {"wav", {"wav", "wavex", "rf64"}},
    {"wave", {"wav", "wavex", "rf64"}},
    {"w64", {"w64"}},
    {"rf64", {"rf64"}},
    {"aif", {"aiff"}},
    {"aiff", {"aiff"}},
    {"aifc", {"aiff"}},
    {"caf", {"caf"}},
    {"au", {"au"}},
    {"snd", {"au"}},
    {"flac", {"flac"}},
    {"ogg", {"ogg", "opus"}},
    {"oga", {"ogg", "opus"}},
    {"opus", {"opus"}},
    {"mp3", {"mp3"}},
    {"raw", {"raw"}},
    {"pcm", {"raw"}},
};

// The extension is lowercased first, so "WAV" and "wav" find the same row. The result points into
// the static table, or is null for an extension that is not listed.
const ExtensionRow* rowForExtension(const std::string& path) {
  std::string ext = extensionOf(path);
  // tolower is undefined for negative values, which a plain char can hold for non-ASCII bytes;
  // hence the cast to unsigned char.
  for (auto& ch : ext) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  for (const auto& r : kExtensions)
    if (ext == r.ext) return &r;
  return nullptr;
}

bool extensionAllows(const ExtensionRow& e, const std::string& container) {
  for (const char* c : e.containers)
    if (c && container == c) return true;
  return false;
}

// The match is exact and case-sensitive: "wav" is found, "WAV" is not. Null means an unknown name.
const FormatRow* rowForName(const std::string& name) {
  for (const auto& r : kFormats)
    if (name == r.name) return &r;
  return nullptr;
}

// The masks drop the endianness bits, so a big-endian and a little-endian WAV find the same row.
// For Ogg the subtype must match as well; an Ogg stream that is neither Vorbis nor Opus gives
// null, and callers have to handle that.
const FormatRow* rowForFormat(int format) {
  const int major = format & SF_FORMAT_TYPEMASK, sub = format & SF_FORMAT_SUBMASK;
  for (const auto& r : kFormats)
    if (r.major == major && (major != SF_FORMAT_OGG || r.subtype == sub)) return &r;
  return nullptr;
}

// Asks libsndfile without opening a file. Channels and rate are part of the question because a
// container and subtype may be valid for some of them only.
bool writable(int format, int channels, int rate) {
  SF_INFO i{};
  i.format = format;
  i.channels = channels;
  i.samplerate = rate;
  return sf_format_check(&i) != 0;
}

// The subtypes a --bits value may be written as, in order of preference.
std::vector<int> subtypesFor(SampleBits b) {
  // Only 8-bit has two candidates, because containers differ in the signedness they store: WAV
  // takes unsigned samples, so the signed form is tried, fails, and the second is used.
  switch (b) {
    case SampleBits::pcm8:
      return {SF_FORMAT_PCM_S8, SF_FORMAT_PCM_U8};
    case SampleBits::pcm16:
      return {SF_FORMAT_PCM_16};
    case SampleBits::pcm24:
      return {SF_FORMAT_PCM_24};
    case SampleBits::pcm32:
      return {SF_FORMAT_PCM_32};
    case SampleBits::float32:
      return {SF_FORMAT_FLOAT};
    case SampleBits::float64:
      return {SF_FORMAT_DOUBLE};
    case SampleBits::asInput:
      break;
  }
  // asInput has no candidates; callers test for it before they ask.
  return {};
}

const char* bitsText(SampleBits b) {
  switch (b) {
    case SampleBits::pcm8:
      return "8-bit";
    case SampleBits::pcm16:
      return "16-bit";
    case SampleBits::pcm24:
      return "24-bit";
    case SampleBits::pcm32:
      return "32-bit";
    case SampleBits::float32:
      return "float";
    case SampleBits::float64:
      return "double";
    case SampleBits::asInput:
      break;
  }
  return "";
}

// 0 stands for everything that is not integer PCM, float and encoded subtypes alike.
// chooseOutputFormat stores this value in OutputFormat::bits.
int bitsOfSubtype(int sub) {
  switch (sub) {
    case SF_FORMAT_PCM_S8:
    case SF_FORMAT_PCM_U8:
      return 8;
    case SF_FORMAT_PCM_16:
      return 16;
    case SF_FORMAT_PCM_24:
      return 24;
    case SF_FORMAT_PCM_32:
      return 32;
  }
  return 0;
}

std::string formatInfoName(int value) {
  // SFC_GET_FORMAT_INFO looks up majors and subtypes in one table.
  SF_FORMAT_INFO fi{};
  fi.format = value;
  // For this command sf_command returns 0 on success, unlike the encoder settings further down,
  // which return SF_TRUE.
  if (sf_command(nullptr, SFC_GET_FORMAT_INFO, &fi, sizeof fi) == 0 && fi.name) return fi.name;
  return "format 0x" + std::to_string(value);
}

std::string subtypeName(int format) {
  const int sub = format & SF_FORMAT_SUBMASK;
  switch (sub) {
    case SF_FORMAT_PCM_S8:
      return "PCM 8-bit signed";
    case SF_FORMAT_PCM_U8:
      return "PCM 8-bit unsigned";
    case SF_FORMAT_PCM_16:
      return "PCM 16-bit";
    case SF_FORMAT_PCM_24:
      return "PCM 24-bit";
    case SF_FORMAT_PCM_32:
      return "PCM 32-bit";
    case SF_FORMAT_FLOAT:
      return "32-bit float";
    case SF_FORMAT_DOUBLE:
      return "64-bit float";
  }
  return formatInfoName(sub);
}

}  // namespace

const char* formatNames() { return "wav, wavex, w64, rf64, aiff, caf, au, flac, ogg, opus, mp3, raw"; }

// An unknown name falls back to "wav" instead of failing.
std::string formatExtension(const std::string& name) {
  const FormatRow* r = rowForName(name);
  return r ? r->ext : "wav";
}

// Lists the plain sample formats and treats any other subtype as encoded, so a subtype not named
// here counts as encoded by default.
bool encodedFormat(int format) {
  switch (format & SF_FORMAT_SUBMASK) {
    case SF_FORMAT_PCM_S8:
    case SF_FORMAT_PCM_U8:
    case SF_FORMAT_PCM_16:
    case SF_FORMAT_PCM_24:
    case SF_FORMAT_PCM_32:
    case SF_FORMAT_FLOAT:
    case SF_FORMAT_DOUBLE:
      return false;
  }
  return true;
}

std::string describeFormat(int format) {
  const FormatRow* r = rowForFormat(format);
  std::string major = r ? std::string(r->name) : formatInfoName(format & SF_FORMAT_TYPEMASK);
  for (auto& ch : major) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  const int m = format & SF_FORMAT_TYPEMASK;
  // Ogg and MPEG names stand alone, since the row found by subtype already tells Vorbis from Opus.
  // A 16-bit WAV gives "WAV, PCM 16-bit", an Opus file just "OPUS".
  if (m == SF_FORMAT_OGG || m == SF_FORMAT_MPEG) return major;
  return major + ", " + subtypeName(format);
}

std::string OutputFormat::describe() const {
  std::string s = describeFormat(format);
  // Dither is mentioned for integer samples up to 24 bits; float, encoded and 32-bit outputs get
  // no note.
  if (bits > 0 && bits <= 24) s += dither ? ", TPDF dither" : ", no dither";
  char b[48];
  if (quality >= 0) {
    std::snprintf(b, sizeof b, ", quality %g", quality);
    s += b;
  }
  if (bitrateKbps > 0) s += ", " + std::to_string(bitrateKbps) + " kbit/s";
  return s;
}

void applyEncoderSettings(SNDFILE* sf, const OutputFormat& f, int channels, int rate) {
  const int sub = f.format & SF_FORMAT_SUBMASK;
  // Both helpers turn a refusal into an exception carrying libsndfile's own message, so a setting
  // is never dropped silently.
  auto command = [&](int cmd, double v) {
    if (sf_command(sf, cmd, &v, sizeof v) != SF_TRUE)
      throw std::runtime_error("the encoder refuses the setting: " + std::string(sf_strerror(sf)));
  };
  auto mode = [&](int m) {
    if (sf_command(sf, SFC_SET_BITRATE_MODE, &m, sizeof m) != SF_TRUE)
      throw std::runtime_error("the encoder refuses the bitrate mode: " + std::string(sf_strerror(sf)));
  };
  if (f.quality >= 0) {
    if (sub == SF_FORMAT_VORBIS) {
      // The two scales run in opposite directions. Quality 8 becomes 0.8 for Vorbis, where higher
      // is better, but a compression level of 0.2 for the other encoders, where lower is better.
      command(SFC_SET_VBR_ENCODING_QUALITY, f.quality / 10.0);
    } else {
      // The MP3 encoder reinterprets the level when its mode changes: the
      // level goes first.
      command(SFC_SET_COMPRESSION_LEVEL, 1.0 - f.quality / 10.0);
      if (sub == SF_FORMAT_MPEG_LAYER_III) mode(SF_BITRATE_MODE_VARIABLE);
    }
  }
  if (f.bitrateKbps > 0) {
    // libsndfile takes a compression level from 0 (best) to 1 and maps it
    // linearly onto the encoder's bitrates: MP3 from the top to the bottom
    // of the layer's range, Opus from 256 to 6 kbit/s per channel. The half
    // step keeps its rounding down from landing below the bitrate asked for.
    double top, bottom, k = f.bitrateKbps;
    if (sub == SF_FORMAT_OPUS) {
      top = 256.0 * channels;
      bottom = 6.0 * channels;
    } else {
      // The MP3 range depends on the sample rate: 32 to 320 kbit/s from 32 kHz up, 8 to 160 from
      // 16 kHz, and 8 to 64 below that.
      top = rate >= 32000 ? 320 : rate >= 16000 ? 160 : 64;
      bottom = rate >= 32000 ? 32 : 8;
    }
    // Checked before the mapping, because the clamp below would otherwise turn an impossible
    // bitrate into the nearest end of the range. Stereo Opus accepts 12 to 512 kbit/s.
    if (k < bottom || k > top)
      throw std::runtime_error("the encoder takes " + std::to_string(int(bottom)) + " to " + std::to_string(int(top)) +
                               " kbit/s here, not " + std::to_string(f.bitrateKbps));
    const double half = sub == SF_FORMAT_OPUS ? 0.0005 * channels : 0.5;
    // For MP3 at 48 kHz and 192 kbit/s this is (320 - 192 - 0.5) / 288, about 0.443. Mapped back
    // it gives 192.5, which rounds down to 192. At the top bitrate the half step makes the value
    // slightly negative, and the clamp brings it to 0.
    command(SFC_SET_COMPRESSION_LEVEL, std::clamp((top - k - half) / (top - bottom), 0.0, 1.0));
    // The mode follows the level here too, for the same reason as in the quality branch.
    if (sub != SF_FORMAT_OPUS) mode(SF_BITRATE_MODE_CONSTANT);
  }
}

// Fills in container, bits and dither only; quality and bitrateKbps keep their defaults of -1 and
// 0 until the caller sets them. An empty string means the option was not given, so it is not an
// error.
FormatRequest parseFormatRequest(const std::string& container, const std::string& bits, int dither) {
  FormatRequest r;
  r.dither = dither;
  if (!container.empty()) {
    if (!rowForName(container))
      throw std::invalid_argument("--format takes one of " + std::string(formatNames()) + ", not '" + container + "'");
    r.container = container;
  }
  if (!bits.empty()) {
    static const std::pair<const char*, SampleBits> kBits[] = {
        {"8", SampleBits::pcm8},   {"16", SampleBits::pcm16},      {"24", SampleBits::pcm24},
        {"32", SampleBits::pcm32}, {"float", SampleBits::float32}, {"double", SampleBits::float64}};
    bool found = false;
    for (const auto& [name, b] : kBits)
      if (bits == name) {
        r.bits = b;
        found = true;
      }
    if (!found) throw std::invalid_argument("--bits takes 8, 16, 24, 32, float or double, not '" + bits + "'");
  }
  if (!r.container.empty() && r.bits != SampleBits::asInput) {
    // A container that cannot hold the sample format at all is refused
    // here; one that fails only for a file's rate or channels, per file.
    const FormatRow* row = rowForName(r.container);
    // Six combinations of common channel counts and rates are tried for each candidate subtype,
    // and one success is enough. FLAC with float samples fails them all and is refused before any
    // file is touched.
    bool any = false;
    for (int sub : subtypesFor(r.bits))
      for (int ch : {1, 2, 6})
        for (int rate : {44100, 48000}) any |= writable(row->major | sub, ch, rate);
    if (!any) throw std::invalid_argument(r.container + " cannot hold " + bitsText(r.bits) + " samples");
  }
  return r;
}

// Gives the first container listed for the extension, so "wav" for a .wav name even though wavex
// and rf64 may use it too.
std::string containerOfExtension(const std::string& path) {
  const ExtensionRow* e = rowForExtension(path);
  return e ? e->containers[0] : "";
}

// An unknown or absent extension fits any container. "wavex" fits "x.wav", while "flac" does not.
bool extensionFits(const std::string& container, const std::string& outputPath) {
  const ExtensionRow* e = rowForExtension(outputPath);
  return !e || extensionAllows(*e, container);
}

// Settles the container first, then the subtype, then checks the pair with libsndfile before
// deriving bits, dither and extension from it. A null row means that the input's own container is
// kept.
OutputFormat chooseOutputFormat(const FormatRequest& req, const SF_INFO& input, const std::string& inputPath,
                                const std::string& outputPath, int channels, int rate) {
  const FormatRow* row = req.container.empty() ? nullptr : rowForName(req.container);
  if (row && !extensionFits(row->name, outputPath))
    throw std::invalid_argument("--format " + std::string(row->name) + " does not fit the name " + outputPath);
  if (!row) {
    // The output's extension picks the container unless it stands for the
    // input's own.
    const ExtensionRow* e = rowForExtension(outputPath);
    const FormatRow* in = rowForFormat(input.format);
    // An Opus input written to "x.ogg" stays Opus, and a WAVEX input written to "x.wav" stays
    // WAVEX. A FLAC input written to "x.wav" takes the first container listed, plain WAV.
    if (e && !(in && extensionAllows(*e, in->name))) row = rowForName(e->containers[0]);
  }
  const int major = row ? row->major : input.format & SF_FORMAT_TYPEMASK;
  int sub = input.format & SF_FORMAT_SUBMASK;
  // The input's subtype survives a change of container where it can: 24-bit FLAC to WAV stays
  // 24-bit, while float WAV to FLAC falls back to the row's 24-bit PCM. With no row there is no
  // fallback, and an unwritable input format is caught by the check further down.
  if (row && !writable(major | sub, channels, rate)) sub = row->subtype;
  if (req.bits != SampleBits::asInput) {
    // An explicit --bits replaces whatever was chosen above. No candidate subtype has the value 0,
    // so 0 can mean that none was writable.
    sub = 0;
    for (int c : subtypesFor(req.bits))
      if (writable(major | c, channels, rate)) {
        sub = c;
        break;
      }
    if (!sub)
      throw std::invalid_argument(std::string(row ? row->name : "the input's format") + " cannot hold " +
                                  bitsText(req.bits) + " samples");
  }
  OutputFormat out;
  out.format = major | sub;
  // More than two channels need WAVE_FORMAT_EXTENSIBLE, whose channel mask
  // says which speaker each is on; the plain WAV header has no mask.
  if (major == SF_FORMAT_WAV && channels > 2) out.format = SF_FORMAT_WAVEX | sub;
  // The final check covers every path above, including the switch to WAVEX. The --rate hint is
  // added for encoded formats, since codecs such as Opus accept only certain sample rates.
  if (!writable(out.format, channels, rate))
    throw std::invalid_argument("libsndfile cannot write " + describeFormat(out.format) + " with " +
                                std::to_string(channels) + " channels at " + std::to_string(rate) + " Hz" +
                                (encodedFormat(out.format) ? " (--rate resamples)" : ""));
  out.bits = bitsOfSubtype(sub);
  out.quality = req.quality;
  out.bitrateKbps = req.bitrateKbps;
  // Tested against the settled format, because the container may have come from the output name or
  // the input rather than from --format.
  if ((req.quality >= 0 || req.bitrateKbps > 0) && !encodedFormat(out.format))
    throw std::invalid_argument("--quality and --bitrate are for lossy outputs (ogg, opus, mp3), not " +
                                describeFormat(out.format));
  if (req.bitrateKbps > 0 && sub == SF_FORMAT_VORBIS)
    throw std::invalid_argument("Vorbis is set by --quality, not --bitrate");
  // Without a dither option, 8 and 16 bits are dithered and 24 bits are not. With bits at 0 the
  // result is false whatever was asked.
  out.dither = out.bits > 0 && (req.dither < 0 ? out.bits <= 16 : req.dither > 0);
  if (out.bits == 32) out.dither = req.dither > 0;
  const FormatRow* outRow = rowForFormat(out.format);
  const std::string inExt = extensionOf(inputPath);
  // With neither a requested container nor a known output extension, the input's container is
  // kept, and so is its spelling: "aifc" stays "aifc" instead of becoming the table's "aiff".
  if (req.container.empty() && !inExt.empty() && !rowForExtension(outputPath))
    out.extension = inExt;
  else
    out.extension = outRow ? outRow->ext : (inExt.empty() ? "wav" : inExt);
  return out;
}

std::uint64_t dataBytes(int format, std::int64_t frames, int channels) {
  int bytes;
  switch (format & SF_FORMAT_SUBMASK) {
    case SF_FORMAT_PCM_S8:
    case SF_FORMAT_PCM_U8:
    case SF_FORMAT_ULAW:
    case SF_FORMAT_ALAW:
      bytes = 1;
      break;
    case SF_FORMAT_PCM_24:
      bytes = 3;
      break;
    case SF_FORMAT_PCM_32:
    case SF_FORMAT_FLOAT:
      bytes = 4;
      break;
    case SF_FORMAT_DOUBLE:
      bytes = 8;
      break;
    default:
      bytes = 2;
      break;  // 16-bit PCM; the ADPCM subtypes are smaller
  }
  // A negative frame count is treated as zero. Each factor is widened to 64 bits before
  // multiplying, so long files do not overflow: an hour of 48 kHz stereo at 24 bits is 172,800,000
  // * 2 * 3 = 1,036,800,000 bytes.
  return static_cast<std::uint64_t>(std::max<std::int64_t>(0, frames)) * static_cast<std::uint64_t>(channels) *
         static_cast<std::uint64_t>(bytes);
}

std::string fitToLength(OutputFormat& f, std::int64_t frames, int channels) {
  // A 32-bit size field counts the data and, in the RIFF and FORM sizes,
  // the header chunks too: a megabyte is left for those.
  constexpr std::uint64_t kLimit = 0xFFFFFFFFull - (1u << 20);
  const int major = f.format & SF_FORMAT_TYPEMASK;
  if (major != SF_FORMAT_WAV && major != SF_FORMAT_WAVEX && major != SF_FORMAT_AIFF && major != SF_FORMAT_AU) return "";
  const std::uint64_t bytes = dataBytes(f.format, frames, channels);
  // 8,000 seconds of 96 kHz stereo at 24 bits come to 4,608,000,000 bytes, past the limit of
  // 4,293,918,719, and are reported as 4.3 GiB. The empty string tells the caller that nothing
  // changed.
  if (bytes <= kLimit) return "";
  char gib[32];
  std::snprintf(gib, sizeof gib, "%.1f", double(bytes) / double(1ull << 30));
  if (major == SF_FORMAT_AIFF || major == SF_FORMAT_AU)
    throw std::invalid_argument(std::string(major == SF_FORMAT_AU ? "AU" : "AIFF") + " cannot hold the " + gib +
                                " GiB of audio data of this output (4 GiB at most); use --format w64, rf64 or caf");
  // Only the container code changes. The subtype stays, so the bits, dither and encoder settings
  // chosen earlier still apply, and the extension is left as it was.
  f.format = SF_FORMAT_RF64 | (f.format & SF_FORMAT_SUBMASK);
  return std::string("written as RF64: the ") + gib + " GiB of audio data do not fit in a WAV file (4 GiB at most)";
}

}  // namespace zq
