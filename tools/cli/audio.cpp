#include "audio.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <sstream>
#include <stdexcept>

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
  log[0] = 0;
  sf_command(sf, SFC_GET_LOG_INFO, log, sizeof log);
  std::istringstream lines(log);
  for (std::string l; std::getline(lines, l);) {
    std::size_t colon = l.find(':');
    if (colon == std::string::npos) continue;
    std::string chunk = l.substr(0, colon);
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

int slotOfMapEntry(int m) {
  switch (m) {
    case SF_CHANNEL_MAP_LEFT:
    case SF_CHANNEL_MAP_FRONT_LEFT: return kFrontLeft;
    case SF_CHANNEL_MAP_RIGHT:
    case SF_CHANNEL_MAP_FRONT_RIGHT: return kFrontRight;
    case SF_CHANNEL_MAP_CENTER:
    case SF_CHANNEL_MAP_FRONT_CENTER: return kCenter;
    case SF_CHANNEL_MAP_LFE: return kLfe;
    case SF_CHANNEL_MAP_REAR_LEFT:
    case SF_CHANNEL_MAP_SIDE_LEFT: return kBackLeft;
    case SF_CHANNEL_MAP_REAR_RIGHT:
    case SF_CHANNEL_MAP_SIDE_RIGHT: return kBackRight;
  }
  return -1;
}

mode_t fileMode() {
  static mode_t mode;
  static std::once_flag once;
  std::call_once(once, [] {
    mode_t old = umask(0);
    umask(old);
    mode = 0666 & ~old;
  });
  return mode;
}

// Temporary files that the signal handler removes.
constexpr int kTempSlots = 256;
struct TempSlot {
  std::atomic<int> state{0};  // 0 free, 1 being filled, 2 live
  char path[PATH_MAX];
};
TempSlot g_temps[kTempSlots];

extern "C" void onSignal(int sig) {
  for (auto& s : g_temps)
    if (s.state.load() == 2) unlink(s.path);
  static const char msg[] = "\nzentiq: interrupted; temporary files removed\n";
  ssize_t ignored = write(2, msg, sizeof msg - 1);
  (void)ignored;
  _exit(128 + sig);
}

std::string makeTemp(const std::string& path, int& fd) {
  std::string dir = dirName(path);
  std::string tmpl = dir + "/." + baseName(path) + ".zentiq-XXXXXX";
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back(0);
  fd = mkstemp(buf.data());
  if (fd < 0) throw std::runtime_error("cannot write in folder " + dir + ": " + sysError(errno));
  return std::string(buf.data());
}

void renameIntoPlace(const std::string& temp, const std::string& path, bool force) {
  if (!force) {
    if (renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) == 0) return;
    if (errno == EEXIST) throw std::runtime_error("output exists (use --force to replace it)");
    if (errno != EINVAL && errno != ENOSYS)
      throw std::runtime_error("cannot rename the finished file into place: " + sysError(errno));
    if (pathExists(path)) throw std::runtime_error("output exists (use --force to replace it)");
  }
  if (rename(temp.c_str(), path.c_str()) != 0)
    throw std::runtime_error("cannot rename the finished file into place: " + sysError(errno));
}

}  // namespace

// ---- input

InputFile::InputFile(const std::string& path) : path_(path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) throw std::runtime_error("cannot open: " + sysError(errno));
  if (S_ISDIR(st.st_mode)) throw std::runtime_error("is a folder, not a sound file");
  sf_ = sf_open(path.c_str(), SFM_READ, &info_);
  if (!sf_) throw std::runtime_error(std::string("cannot read as a sound file: ") + sf_strerror(nullptr));
  if (logShowsTruncation(sf_))
    throw std::runtime_error("truncated: the file ends before the audio data its header announces");
  layoutForChannels(info_.channels);  // throws for unsupported counts
  if (info_.samplerate < kMinRate || info_.samplerate > kMaxRate)
    throw std::runtime_error("sample rate " + std::to_string(info_.samplerate) +
                             " Hz is outside 2000 to 384000 Hz");
  slots_.resize(info_.channels);
  for (int c = 0; c < info_.channels; ++c) slots_[c] = c;
  std::vector<int> map(info_.channels, 0);
  if (sf_command(sf_, SFC_GET_CHANNEL_MAP_INFO, map.data(), int(map.size() * sizeof(int))) == SF_TRUE) {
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
}

InputFile::~InputFile() {
  if (sf_) sf_close(sf_);
}

void InputFile::rewind() {
  if (sf_seek(sf_, 0, SEEK_SET) != 0)
    throw std::runtime_error(std::string("cannot seek to the start: ") + sf_strerror(sf_));
}

std::size_t InputFile::read(float* interleaved, std::size_t frames) {
  sf_count_t n = sf_readf_float(sf_, interleaved, static_cast<sf_count_t>(frames));
  if (n < 0) n = 0;
  if (sf_error(sf_) != SF_ERR_NO_ERROR)
    throw std::runtime_error(std::string("read error: ") + sf_strerror(sf_));
  return static_cast<std::size_t>(n);
}

void InputFile::checkComplete(std::int64_t framesRead) const {
  if (info_.frames > 0 && info_.frames != SF_COUNT_MAX && framesRead < info_.frames)
    throw std::runtime_error("truncated: read " + std::to_string(framesRead) + " of " +
                             std::to_string(info_.frames) + " frames");
}

// ---- quantizer

Quantizer::Quantizer(const OutputFormat& f, int channels)
    : bits_(f.bits), dither_(f.dither), channels_(channels) {
  reset();
}

void Quantizer::reset() {
  state_ = 0x5a454e5449510001ull;
  clamped_ = 0;
}

// Uniform in [-0.5, 0.5) from splitmix64; the sum of two is TPDF dither of
// one LSB peak each way.
double Quantizer::nextTpdf() {
  auto next = [this] {
    std::uint64_t z = (state_ += 0x9e3779b97f4a7c15ull);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    z ^= z >> 31;
    return double(z >> 11) * 0x1.0p-53 - 0.5;
  };
  double a = next();
  return a + next();
}

void Quantizer::apply(const float* in, std::size_t frames, std::int32_t* ints, float* values) {
  const std::size_t n = frames * static_cast<std::size_t>(channels_);
  if (bits_ == 0) {
    std::memcpy(values, in, n * sizeof(float));
    return;
  }
  const double scale = std::ldexp(1.0, bits_ - 1);
  const double lo = -scale, hi = scale - 1.0;
  const int shift = 32 - bits_;
  for (std::size_t i = 0; i < n; ++i) {
    double v = double(in[i]) * scale;
    if (dither_) v += nextTpdf();
    double r = std::floor(v + 0.5);
    if (std::isnan(r)) r = 0.0;  // the limiter mutes invalid samples; never convert NaN
    if (r > hi) {
      r = hi;
      ++clamped_;
    } else if (r < lo) {
      r = lo;
      ++clamped_;
    }
    std::int64_t q = static_cast<std::int64_t>(r);
    ints[i] = static_cast<std::int32_t>(static_cast<std::uint32_t>(q) << shift);
    values[i] = static_cast<float>(r / scale);
  }
}

// ---- output

OutputFile::OutputFile(const std::string& path, const OutputFormat& format, int channels, int rate,
                       const std::vector<int>& channelMap)
    : path_(path) {
  int fd = -1;
  temp_ = makeTemp(path, fd);
  tempSlot_ = registerTemp(temp_);
  SF_INFO info{};
  info.format = format.format;
  info.channels = channels;
  info.samplerate = rate;
  sf_ = sf_open_fd(fd, SFM_WRITE, &info, SF_TRUE);
  if (!sf_) {
    close(fd);
    fail(std::string("cannot create the output: ") + sf_strerror(nullptr));
  }
  sf_command(sf_, SFC_SET_CLIPPING, nullptr, SF_TRUE);
  if (!channelMap.empty())
    sf_command(sf_, SFC_SET_CHANNEL_MAP_INFO, const_cast<int*>(channelMap.data()),
               int(channelMap.size() * sizeof(int)));
}

OutputFile::~OutputFile() {
  if (sf_) sf_close(sf_);
  if (!temp_.empty()) unlink(temp_.c_str());
  if (tempSlot_ >= 0) unregisterTemp(tempSlot_);
}

void OutputFile::fail(const std::string& cause) {
  if (sf_) sf_close(sf_);
  sf_ = nullptr;
  unlink(temp_.c_str());
  temp_.clear();
  unregisterTemp(tempSlot_);
  tempSlot_ = -1;
  throw std::runtime_error(cause);
}

void OutputFile::writeInts(const std::int32_t* data, std::size_t frames) {
  errno = 0;
  if (sf_writef_int(sf_, data, static_cast<sf_count_t>(frames)) != static_cast<sf_count_t>(frames))
    fail(std::string("write failed: ") + (errno ? sysError(errno) : sf_strerror(sf_)));
}

void OutputFile::writeFloats(const float* data, std::size_t frames) {
  errno = 0;
  if (sf_writef_float(sf_, data, static_cast<sf_count_t>(frames)) != static_cast<sf_count_t>(frames))
    fail(std::string("write failed: ") + (errno ? sysError(errno) : sf_strerror(sf_)));
}

void OutputFile::finish() {
  if (!sf_) return;
  int err = sf_close(sf_);
  sf_ = nullptr;
  if (err != 0) fail(std::string("write failed on close: ") + sf_error_number(err));
}

void OutputFile::commit(bool force) {
  // The descriptor stays open past sf_close so that the final flush to disk
  // can be checked: a full disk can surface only there.
  int fd = open(temp_.c_str(), O_RDONLY);
  errno = 0;
  int err = sf_ ? sf_close(sf_) : 0;
  sf_ = nullptr;
  if (err != 0) {
    if (fd >= 0) close(fd);
    fail(std::string("write failed on close: ") + sf_error_number(err));
  }
  if (fd < 0) fail("the temporary output vanished: " + sysError(errno));
  if (fchmod(fd, fileMode()) != 0 || fsync(fd) != 0) {
    int e = errno;
    close(fd);
    fail("write failed: " + sysError(e));
  }
  close(fd);
  try {
    renameIntoPlace(temp_, path_, force);
  } catch (const std::exception& e) {
    fail(e.what());
  }
  temp_.clear();
  unregisterTemp(tempSlot_);
  tempSlot_ = -1;
}

void writeFileSafely(const std::string& path, const std::string& bytes, bool force) {
  int fd = -1;
  std::string temp = makeTemp(path, fd);
  int slot = registerTemp(temp);
  auto fail = [&](const std::string& cause) {
    if (fd >= 0) close(fd);
    unlink(temp.c_str());
    unregisterTemp(slot);
    throw std::runtime_error(cause);
  };
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail("write failed: " + sysError(errno));
    }
    done += static_cast<std::size_t>(n);
  }
  if (fchmod(fd, fileMode()) != 0 || fsync(fd) != 0) fail("write failed: " + sysError(errno));
  if (close(fd) != 0) {
    fd = -1;
    fail("write failed: " + sysError(errno));
  }
  fd = -1;
  try {
    renameIntoPlace(temp, path, force);
  } catch (const std::exception& e) {
    fail(e.what());
  }
  unregisterTemp(slot);
}

// ---- temporary files and signals

int registerTemp(const std::string& path) {
  for (int i = 0; i < kTempSlots; ++i) {
    int expected = 0;
    if (g_temps[i].state.compare_exchange_strong(expected, 1)) {
      std::snprintf(g_temps[i].path, sizeof g_temps[i].path, "%s", path.c_str());
      g_temps[i].state.store(2);
      return i;
    }
  }
  return -1;  // more files in flight than slots: the handler cannot see this one
}

void unregisterTemp(int slot) {
  if (slot >= 0) g_temps[slot].state.store(0);
}

void installSignalHandlers() {
  struct sigaction sa {};
  sa.sa_handler = onSignal;
  sigemptyset(&sa.sa_mask);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaction(sig, &sa, nullptr);
}

}  // namespace zq
