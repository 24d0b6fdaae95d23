#include "audio.h"

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <sstream>
#include <stdexcept>

#include "paths.h"

namespace zq {
namespace {

std::string sysError(int err) { return std::strerror(err); }

// A header that announces more bytes than the file holds: the file was cut
// short. libsndfile reads what is there and notes the mismatch in its log
// ("data : 192000 (should be 99956)", "SSND : ...", "Data Size : ..." for
// the audio data; "RIFF", "riff", "FORM" for the whole file, where some
// writers are off by a few bytes). A declared length of 0 or all ones is how
// streaming writers mark an unknown length and is fine.
bool logShowsTruncation(SNDFILE* sf) {
  char log[16384];
  // Leaves an empty string to parse if the command stores nothing.
  log[0] = 0;
  sf_command(sf, SFC_GET_LOG_INFO, log, sizeof log);
  std::istringstream lines(log);
  for (std::string l; std::getline(lines, l);) {
    std::size_t colon = l.find(':');
    if (colon == std::string::npos) continue;
    std::string chunk = l.substr(0, colon);
    // On a blank name the search returns npos, so this erases everything; the next line then
    // computes npos + 1 = 0, which is valid on an empty string.
    chunk.erase(0, chunk.find_first_not_of(" \t"));
    chunk.erase(chunk.find_last_not_of(" \t") + 1);
    for (auto& ch : chunk) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    unsigned long long slack;
    if (chunk == "data" || chunk == "ssnd" || chunk == "data size")
      slack = 0;
    else if (chunk == "riff" || chunk == "form" || chunk == "rf64")
      slack = 8;
    else
      continue;
    unsigned long long declared = 0, actual = 0;
    if (std::sscanf(l.c_str() + colon + 1, " %llu (should be %llu)", &declared, &actual) == 2 &&
        declared > actual + slack && declared != 0xFFFFFFFFull && declared != 0x7FFFFFFFull &&
        declared != 0xFFFFFFFFFFFFFFFFull)
      return true;
  }
  return false;
}

// An Ogg file is a run of pages, each of which says how long it is; every
// logical stream ends with a page flagged end-of-stream. A file that stops
// inside a page, or before a stream's last page, was cut short: the decoder
// would take it as a shorter whole. "" when the pages are complete; the walk
// stops without a verdict where the file holds something other than pages.
std::string oggShortfall(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "";
  struct stat st;
  std::string cut;
  if (fstat(fd, &st) == 0) {
    const std::uint64_t size = static_cast<std::uint64_t>(st.st_size);
    std::set<std::uint32_t> live;  // streams begun and not yet ended
    std::uint64_t at = 0;
    unsigned char h[27 + 255];
    while (at < size) {
      if (size - at < 27) {
        cut = "its last Ogg page is cut short";
        break;
      }
      if (pread(fd, h, 27, static_cast<off_t>(at)) != 27 || std::memcmp(h, "OggS", 4) != 0) break;
      const unsigned segments = h[26];
      if (size - at < 27 + segments) {
        cut = "its last Ogg page is cut short";
        break;
      }
      if (pread(fd, h + 27, segments, static_cast<off_t>(at + 27)) != static_cast<ssize_t>(segments)) break;
      std::uint64_t body = 0;
      for (unsigned i = 0; i < segments; ++i) body += h[27 + i];
      const std::uint32_t serial =
          std::uint32_t(h[14]) | std::uint32_t(h[15]) << 8 | std::uint32_t(h[16]) << 16 | std::uint32_t(h[17]) << 24;
      if (h[5] & 0x02) live.insert(serial);
      if (h[5] & 0x04) live.erase(serial);
      at += 27 + segments + body;
      if (at > size) {
        cut = "its last Ogg page is cut short";
        break;
      }
    }
    if (cut.empty() && at == size && !live.empty()) cut = "it ends before the last page of its Ogg stream";
  }
  close(fd);
  return cut;
}

// libsndfile keeps the error and the log of a failed open in one place for
// the whole process, and every open clears them: the files of jobs that run
// at once are opened one at a time, and a failure is read before the next
// open (else a file that is not audio may be reported as "No Error.").
std::mutex& openLock() {
  static std::mutex m;
  return m;
}

// Why libsndfile refused a file, in words where its message is about its
// own workings: the header's facts that it could not take, from the log it
// keeps of the last failed open. Called with openLock() held.
std::string openFailure() {
  const std::string message = sf_strerror(nullptr);
  char log[4096] = {0};
  sf_command(nullptr, SFC_GET_LOG_INFO, log, sizeof log);
  std::istringstream lines(log);
  for (std::string l; std::getline(lines, l);) {
    long long v = -1;
    if (std::sscanf(l.c_str(), " Sample Rate : %lld", &v) == 1 && v <= 0)
      return "the header gives a sample rate of " + std::to_string(v) + " Hz";
    if (std::sscanf(l.c_str(), " Channels : %lld", &v) == 1 && v <= 0)
      return "the header gives " + std::to_string(v) + " channels";
  }
  return "cannot read as a sound file: " + message;
}

// Rear and side positions share the two back slots, so a map naming both rear left and side left
// yields one slot twice, which the InputFile constructor rejects. Positions without a slot give
// -1.
int slotOfMapEntry(int m) {
  switch (m) {
    case SF_CHANNEL_MAP_LEFT:
    case SF_CHANNEL_MAP_FRONT_LEFT:
      return kFrontLeft;
    case SF_CHANNEL_MAP_RIGHT:
    case SF_CHANNEL_MAP_FRONT_RIGHT:
      return kFrontRight;
    case SF_CHANNEL_MAP_CENTER:
    case SF_CHANNEL_MAP_FRONT_CENTER:
      return kCenter;
    case SF_CHANNEL_MAP_LFE:
      return kLfe;
    case SF_CHANNEL_MAP_REAR_LEFT:
    case SF_CHANNEL_MAP_SIDE_LEFT:
      return kBackLeft;
    case SF_CHANNEL_MAP_REAR_RIGHT:
    case SF_CHANNEL_MAP_SIDE_RIGHT:
      return kBackRight;
  }
  return -1;
}

// $TMPDIR, else /tmp: where standard input and output are staged.
std::string temporaryFolder() {
  const char* t = std::getenv("TMPDIR");
  return t && *t ? t : "/tmp";
}

// Opening this path gives access to a file by its descriptor even when it has no name. On Linux a
// regular file opened this way gets its own offset, so reading starts at byte 0 even though
// copyAll() left the descriptor at the end.
std::string fdPath(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

// Copies everything readable from one descriptor to another.
void copyAll(int from, int to, const char* what) {
  char buf[1 << 16];
  for (;;) {
    ssize_t n = read(from, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw std::runtime_error(std::string("cannot read ") + what + ": " + sysError(errno));
    if (n == 0) return;
    for (ssize_t done = 0; done < n;) {
      ssize_t w = write(to, buf + done, static_cast<std::size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) throw std::runtime_error(std::string("cannot write ") + what + ": " + sysError(errno));
      done += w;
    }
  }
}

}  // namespace

// ---- input

InputFile::InputFile(const std::string& path) : path_(path) {
  std::string open = path;
  if (path == "-") {
    spool_ = std::make_unique<TempFile>(joinPath(temporaryFolder(), "zentiq-stdin"));
    copyAll(0, spool_->fd(), "standard input");
    open = fdPath(spool_->fd());
  }
  struct stat st;
  if (stat(open.c_str(), &st) != 0) throw std::runtime_error("cannot open: " + sysError(errno));
  if (S_ISDIR(st.st_mode)) throw std::runtime_error("is a folder, not a sound file");
  if (S_ISREG(st.st_mode) && st.st_size == 0)
    throw std::runtime_error(path == "-" ? "standard input is empty: nothing was sent" : "the file is empty (0 bytes)");
  {
    const std::lock_guard<std::mutex> l(openLock());
    sf_.reset(sf_open(open.c_str(), SFM_READ, &info_));
    if (!sf_) throw std::runtime_error(openFailure());
  }
  lengthKnown_ = info_.frames >= 0 && info_.frames != SF_COUNT_MAX;
  if (logShowsTruncation(sf_.get()))
    throw std::runtime_error("truncated: the file ends before the audio data its header announces");
  if ((info_.format & SF_FORMAT_TYPEMASK) == SF_FORMAT_OGG) {
    const std::string cut = oggShortfall(open);
    if (!cut.empty()) throw std::runtime_error("truncated: " + cut);
  }
  if (info_.samplerate < kMinRate || info_.samplerate > kMaxRate)
    throw std::runtime_error("sample rate " + std::to_string(info_.samplerate) + " Hz is outside 2000 to 384000 Hz");
  slots_.resize(info_.channels);
  for (int c = 0; c < info_.channels; ++c) slots_[c] = c;
  std::vector<int> map(info_.channels, 0);
  if (sf_command(sf_.get(), SFC_GET_CHANNEL_MAP_INFO, map.data(), int(map.size() * sizeof(int))) == SF_TRUE) {
    map_ = map;
    if (info_.channels == 6) {
      std::vector<int> slots(6, -1);
      bool used[kSlotCount] = {};
      bool ok = true;
      for (int c = 0; c < 6; ++c) {
        int s = slotOfMapEntry(map[c]);
        if (s < 0 || used[s]) {
          ok = false;
          break;
        }
        used[s] = true;
        slots[c] = s;
      }
      if (ok)
        slots_ = slots;
      else
        mapNote_ = "channel map is not a 5.1 layout; channels taken in the order FL FR C LFE BL BR";
    }
  }
  metadata_ = readMetadata(sf_.get());
}

void InputFile::rewind() {
  // The resampler's history and the pending block belong to the old position, so they are cleared
  // even when no file frame has been read.
  if (resampler_) {
    resampler_->reset();
    pendingFrames_ = pendingAt_ = 0;
    fileEnded_ = drained_ = false;
  }
  if (position_ == 0) return;
  if (sf_seek(sf_.get(), 0, SEEK_SET) != 0)
    throw std::runtime_error(std::string("cannot seek to the start: ") + sf_strerror(sf_.get()));
  position_ = 0;
}

void InputFile::resampleTo(int rate) {
  if (rate == info_.samplerate) return;
  // Must run before resampler_ is set: counting goes through read(), which would otherwise count
  // resampled frames instead of the file's own.
  countFrames();
  resampler_ = std::make_unique<Resampler>(info_.channels, info_.samplerate, rate);
  pending_.resize(Limiter::kBlock * static_cast<std::size_t>(info_.channels));
  const double ratio = double(rate) / info_.samplerate;
  fileRate_ = info_.samplerate;
  fileFrames_ = info_.frames;
  info_.samplerate = rate;
  // The length is scaled and rounded: 1000 frames going from 44100 to 48000 Hz become 1088.
  info_.frames = static_cast<sf_count_t>(std::llround(double(fileFrames_) * ratio));
  metadata_.rescale(ratio);
}

std::size_t InputFile::read(float* interleaved, std::size_t frames) {
  if (!resampler_) return readFile(interleaved, frames);
  const std::size_t ch = static_cast<std::size_t>(info_.channels);
  std::size_t got = 0;
  // Loops until the request is filled or the resampler is drained, so a short count means the end
  // of the signal.
  while (got < frames && !drained_) {
    if (pendingFrames_ == 0 && !fileEnded_) {
      pendingFrames_ = readFile(pending_.data(), Limiter::kBlock);
      pendingAt_ = 0;
      fileEnded_ = pendingFrames_ == 0;
    }
    std::size_t used = 0;
    // A null input tells the resampler that the file has ended and its remaining output is wanted.
    // It may take only part of the pending block; used says how much, and the rest is offered on
    // the next turn.
    const std::size_t n = resampler_->process(fileEnded_ ? nullptr : pending_.data() + pendingAt_ * ch, pendingFrames_,
                                              used, interleaved + got * ch, frames - got);
    pendingAt_ += used;
    pendingFrames_ -= used;
    got += n;
    // No output means the end only once the file has ended; before that the resampler may just
    // need more input.
    if (fileEnded_ && n == 0) drained_ = true;
  }
  return got;
}

std::size_t InputFile::readFile(float* interleaved, std::size_t frames) {
  sf_count_t n = sf_readf_float(sf_.get(), interleaved, static_cast<sf_count_t>(frames));
  if (n < 0) n = 0;
  if (sf_error(sf_.get()) != SF_ERR_NO_ERROR)
    throw std::runtime_error(std::string("read error: ") + sf_strerror(sf_.get()));
  // inf or NaN in a float file: no loudness or peak means anything then.
  // The block is looked at as a whole first (all exponent bits set is
  // what the two have in common), and searched only when it holds one.
  const std::size_t samples = static_cast<std::size_t>(n) * static_cast<std::size_t>(info_.channels);
  std::uint32_t notFinite = 0;
  for (std::size_t i = 0; i < samples; ++i) {
    std::uint32_t bits;
    std::memcpy(&bits, interleaved + i, sizeof bits);
    notFinite |= static_cast<std::uint32_t>((bits & 0x7f800000u) == 0x7f800000u);
  }
  for (std::size_t i = 0; notFinite && i < samples; ++i)
    if (!std::isfinite(interleaved[i])) {
      const std::int64_t frame = position_ + static_cast<std::int64_t>(i) / info_.channels;
      char at[32];
      std::snprintf(at, sizeof at, "%.3f", double(frame) / info_.samplerate);
      throw std::runtime_error(std::string("holds a sample that is not a number (") +
                               (std::isnan(interleaved[i]) ? "NaN" : "inf") + ") at frame " + std::to_string(frame) +
                               " (" + at + " s); a file with such samples cannot be measured or limited");
    }
  position_ += n;
  return static_cast<std::size_t>(n);
}

void InputFile::countFrames() {
  if (lengthKnown_) return;
  rewind();
  std::vector<float> buf(Limiter::kBlock * static_cast<std::size_t>(info_.channels));
  std::int64_t n = 0;
  while (std::size_t k = read(buf.data(), Limiter::kBlock)) n += static_cast<std::int64_t>(k);
  info_.frames = n;
  lengthKnown_ = true;
  rewind();
}

// Without resampling the caller's total is compared; with it, framesRead is ignored. Unknown or
// zero lengths are not checked, and extra frames are no error.
void InputFile::checkComplete(std::int64_t framesRead) const {
  // Resampled, the file's own frames are what a cut file falls short of.
  const std::int64_t read = resampler_ ? position_ : framesRead;
  const std::int64_t announced = resampler_ ? fileFrames_ : info_.frames;
  if (lengthKnown_ && announced > 0 && read < announced)
    throw std::runtime_error("truncated: read " + std::to_string(read) + " of " + std::to_string(announced) +
                             " frames");
}

// ---- quantizer

Quantizer::Quantizer(const OutputFormat& f, int channels) : bits_(f.bits), dither_(f.dither), channels_(channels) {
  reset();
}

void Quantizer::reset() {
  state_ = dither::kSeed;
  clamped_ = 0;
}

void Quantizer::apply(const float* in, std::size_t frames, std::int32_t* ints, float* values) {
  const std::size_t n = frames * static_cast<std::size_t>(channels_);
  if (bits_ == 0) {
    std::memcpy(values, in, n * sizeof(float));
    return;
  }
  if (dither_)
    quantize<true>(in, n, ints, values);
  else
    quantize<false>(in, n, ints, values);
}

// Each sample scaled to the integer range, dithered, rounded to the nearest
// step with halves up (the floor of v + 0.5), clamped, NaN made 0. Inside
// the range the floor is the truncation, one less below zero where that
// rounded up; outside it the value is the range's end, counted. The dither
// is drawn first for a block, four values at a time in AVX2 where the
// processor has it (dither.h); then two samples at a time in SSE2 doubles,
// the same arithmetic one at a time for the rest. (An AVX build of the
// rounding, four at a time, cut instructions but no measured CPU time.)
template <bool Dither>
void Quantizer::quantize(const float* in, std::size_t n, std::int32_t* ints, float* values) {
  const double scale = std::ldexp(1.0, bits_ - 1);
  const double step = 1.0 / scale;  // a power of two: the product is the quotient, exactly
  const double lo = -scale, top = scale;
  const int shift = 32 - bits_;
  std::int64_t clamped = 0;
  constexpr std::size_t kChunk = 256;
  alignas(32) double dither[kChunk];
#ifdef __SSE2__
  const __m128d vScale = _mm_set1_pd(scale), vHalf = _mm_set1_pd(0.5), vLo = _mm_set1_pd(lo), vTop = _mm_set1_pd(top),
                vMax = _mm_set1_pd(top - 1.0), vStep = _mm_set1_pd(step);
  const __m128i vShift = _mm_cvtsi32_si128(shift);
  // The low 32 bits of each 64-bit lane, in the two low 32-bit lanes.
  const auto low32 = [](__m128d mask) { return _mm_shuffle_epi32(_mm_castpd_si128(mask), _MM_SHUFFLE(3, 3, 2, 0)); };
#endif
  for (std::size_t i = 0; i < n;) {
    const std::size_t m = std::min(kChunk, n - i);
    if (Dither) fill_(state_, dither, m);
    std::size_t done = 0;
#ifdef __SSE2__
    done = m & ~std::size_t(1);
    for (std::size_t k = 0; k < done; k += 2) {
      const __m128 f = _mm_castsi128_ps(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(in + i + k)));
      __m128d v = _mm_mul_pd(_mm_cvtps_pd(f), vScale);
      if (Dither) v = _mm_add_pd(v, _mm_load_pd(dither + k));
      const __m128d t = _mm_add_pd(v, vHalf);
      const int outside = _mm_movemask_pd(_mm_or_pd(_mm_cmpge_pd(t, vTop), _mm_cmplt_pd(t, vLo)));
      clamped += (outside & 1) + (outside >> 1);
      const __m128d c = _mm_min_pd(_mm_max_pd(t, vLo), vMax);  // a NaN comes out as lo, made 0 below
      __m128i q = _mm_cvttpd_epi32(c);
      q = _mm_add_epi32(q, low32(_mm_cmpgt_pd(_mm_cvtepi32_pd(q), c)));
      q = _mm_andnot_si128(low32(_mm_cmpunord_pd(t, t)), q);
      _mm_storel_epi64(reinterpret_cast<__m128i*>(ints + i + k), _mm_sll_epi32(q, vShift));
      _mm_storel_pi(reinterpret_cast<__m64*>(values + i + k), _mm_cvtpd_ps(_mm_mul_pd(_mm_cvtepi32_pd(q), vStep)));
    }
#endif
    for (std::size_t k = done; k < m; ++k) {
      double v = double(in[i + k]) * scale;
      if (Dither) v += dither[k];
      const double t = v + 0.5;
      std::int64_t q;
      if (t >= lo && t < top) {
        q = static_cast<std::int64_t>(t);
        q -= double(q) > t;
      } else if (t >= top) {
        q = static_cast<std::int64_t>(top) - 1;
        ++clamped;
      } else if (t < lo) {
        q = static_cast<std::int64_t>(lo);
        ++clamped;
      } else {
        q = 0;  // the limiter mutes invalid samples; never convert NaN
      }
      ints[i + k] = static_cast<std::int32_t>(static_cast<std::uint32_t>(q) << shift);
      values[i + k] = static_cast<float>(double(q) * step);
    }
    i += m;
  }
  clamped_ += clamped;
}

// ---- output

OutputFile::OutputFile(const std::string& path, const OutputFormat& format, int channels, int rate,
                       const std::vector<int>& channelMap, const Metadata* metadata)
    : path_(path), format_(format.format), channels_(channels) {
  temp_ = std::make_unique<TempFile>(path == "-" ? joinPath(temporaryFolder(), "zentiq-stdout") : path);
  SF_INFO info{};
  info.format = format.format;
  info.channels = channels;
  info.samplerate = rate;
  // The descriptor stays the TempFile's: after sf_close the header is read
  // back through it and the file flushed and linked.
  std::string refused;
  {
    const std::lock_guard<std::mutex> l(openLock());
    sf_ = sf_open_fd(temp_->fd(), SFM_WRITE, &info, SF_FALSE);
    if (!sf_) refused = sf_strerror(nullptr);
  }
  if (!sf_) fail("cannot create the output: " + refused + (encodedFormat(format.format) ? " (--rate resamples)" : ""));
  sf_command(sf_, SFC_SET_CLIPPING, nullptr, SF_TRUE);
  // A 5.1 input without a map was taken in the order of the plug-in's
  // ports, FL FR C LFE BL BR; the output says so.
  static const std::vector<int> kSurroundMap = {SF_CHANNEL_MAP_LEFT,      SF_CHANNEL_MAP_RIGHT,
                                                SF_CHANNEL_MAP_CENTER,    SF_CHANNEL_MAP_LFE,
                                                SF_CHANNEL_MAP_REAR_LEFT, SF_CHANNEL_MAP_REAR_RIGHT};
  const std::vector<int>& map = channelMap.empty() && channels == 6 ? kSurroundMap : channelMap;
  if (!map.empty())
    sf_command(sf_, SFC_SET_CHANNEL_MAP_INFO, const_cast<int*>(map.data()), int(map.size() * sizeof(int)));
  if (metadata) notes_ = writeMetadata(sf_, *metadata);
  notes_.insert(notes_.end(), temp_->notes().begin(), temp_->notes().end());
  try {
    applyEncoderSettings(sf_, format, channels, rate);
  } catch (const std::exception& e) {
    fail(e.what());
  }
}

// Runs before the members are destroyed, so temp_ still holds the descriptor open while sf_close()
// completes the file.
OutputFile::~OutputFile() {
  if (sf_) sf_close(sf_);
}

void OutputFile::fail(const std::string& cause) {
  if (sf_) sf_close(sf_);
  sf_ = nullptr;
  temp_->discard();
  throw std::runtime_error((path_ == "-" ? std::string("standard output") : "output " + path_) + ": " + cause);
}

std::string OutputFile::shortfallCause() const {
  struct statvfs fs;
  if (fstatvfs(temp_->fd(), &fs) == 0 && std::uint64_t(fs.f_bavail) * fs.f_frsize < (1u << 16))
    return " (the disk is full)";
  struct rlimit limit;
  struct stat st;
  if (getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY && fstat(temp_->fd(), &st) == 0 &&
      std::uint64_t(st.st_size) + (1u << 16) >= limit.rlim_cur)
    return " (the file reached the size limit of this process, ulimit -f)";
  return "";
}

void OutputFile::writeInts(const std::int32_t* data, std::size_t frames) {
  // Cleared so that a nonzero value after a failure comes from this call; the system's reason is
  // then preferred to libsndfile's text.
  errno = 0;
  if (sf_writef_int(sf_, data, static_cast<sf_count_t>(frames)) != static_cast<sf_count_t>(frames)) {
    const int e = errno;
    fail(std::string("write failed: ") + (e ? sysError(e) : sf_strerror(sf_)));
  }
  // Reached only after a complete write; checkHeader() compares this total with the header.
  frames_ += static_cast<std::int64_t>(frames);
}

void OutputFile::writeFloats(const float* data, std::size_t frames) {
  errno = 0;
  if (sf_writef_float(sf_, data, static_cast<sf_count_t>(frames)) != static_cast<sf_count_t>(frames)) {
    const int e = errno;
    fail(std::string("write failed: ") + (e ? sysError(e) : sf_strerror(sf_)));
  }
  frames_ += static_cast<std::int64_t>(frames);
}

HeaderCheck readHeader(int fd) {
  HeaderCheck h;
  if (lseek(fd, 0, SEEK_SET) != 0) {
    h.error = sysError(errno);
    return h;
  }
  SF_INFO info{};
  SNDFILE* sf = nullptr;
  {
    const std::lock_guard<std::mutex> l(openLock());
    sf = sf_open_fd(fd, SFM_READ, &info, SF_FALSE);
    if (!sf) h.error = sf_strerror(nullptr);
  }
  if (!sf) return h;
  h.readable = true;
  h.frames = info.frames;
  h.channels = info.channels;
  sf_close(sf);
  return h;
}

// A header with a 32-bit size field that wrapped, or any other writer's
// slip, shows as a frame count other than the one written. Containers whose
// length is not in a header (Ogg, MP3, raw samples) are left to their decoders.
void OutputFile::checkHeader() {
  const int major = format_ & SF_FORMAT_TYPEMASK;
  if (major == SF_FORMAT_OGG || major == SF_FORMAT_MPEG || major == SF_FORMAT_RAW) return;
  const HeaderCheck h = readHeader(temp_->fd());
  if (!h.readable) fail("the file written cannot be read back: " + h.error + shortfallCause());
  if (h.frames != frames_ || h.channels != channels_) {
    const std::string cause = shortfallCause();
    if (!cause.empty() || h.frames < 0 || h.frames == SF_COUNT_MAX)
      fail("the file was not written whole" + (cause.empty() ? ": its header was never completed" : cause) +
           "; nothing was put in place");
    fail("the header written announces " + std::to_string(h.frames) + " frames of " + std::to_string(h.channels) +
         " channels, not the " + std::to_string(frames_) + " of " + std::to_string(channels_) +
         " written; nothing was put in place");
  }
}

void OutputFile::checkDecoded(const std::string& error, std::int64_t decodedFrames) {
  if (!error.empty())
    fail("the file written does not decode whole (" + error + ")" + shortfallCause() + "; nothing was put in place");
  if (decodedFrames != frames_)
    fail("the file written decodes to " + std::to_string(decodedFrames) + " frames, not the " +
         std::to_string(frames_) + " written" + shortfallCause() + "; nothing was put in place");
}

void OutputFile::finish() {
  // Makes a repeated call harmless, so commit() can follow an explicit finish().
  if (!sf_) return;
  errno = 0;
  const int err = sf_close(sf_);
  const int e = errno;
  // The handle is gone whatever sf_close() returned, so it is cleared before fail() could close it
  // twice.
  sf_ = nullptr;
  if (err != 0) fail(std::string("write failed on close: ") + (e ? sysError(e) : sf_error_number(err)));
}

// The path names a descriptor of this process, so it is usable only while temp_ keeps that
// descriptor open.
std::string OutputFile::readBackPath() const { return fdPath(temp_->fd()); }

void OutputFile::commitAll(const std::vector<OutputFile*>& files, bool force) {
  std::vector<TempFile*> temps;
  for (OutputFile* f : files) {
    f->finish();
    f->checkHeader();
    temps.push_back(f->temp_.get());
  }
  commitTogether(temps, force);
}

void OutputFile::commit(bool force) {
  finish();
  checkHeader();
  if (path_ != "-") {
    temp_->commit(force);
    return;
  }
  // copyAll() reads from the current offset, which writing or the header check has moved.
  if (lseek(temp_->fd(), 0, SEEK_SET) != 0) fail("cannot read the output back: " + sysError(errno));
  try {
    // Nothing reaches standard output before the close and header check succeed, though a failure
    // during this copy can leave part of the data sent.
    copyAll(temp_->fd(), 1, "to standard output");
  } catch (const std::exception& e) {
    fail(e.what());
  }
  temp_->discard();
}

}  // namespace zq
