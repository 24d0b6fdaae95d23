#include "safefile.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <random>
#include <stdexcept>

#include "paths.h"

namespace zq {
namespace {

std::string sysError(int err) { return std::strerror(err); }

[[noreturn]] void fail(const std::string& what, int err) { throw std::runtime_error(what + ": " + sysError(err)); }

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

// Named temporary files in progress, for the signal handler. Fixed storage,
// so that the handler needs no allocation.
constexpr int kTempSlots = 256;
struct TempSlot {
  std::atomic<int> state{0};  // 0 free, 1 being filled, 2 live
  char path[PATH_MAX];
};
TempSlot g_temps[kTempSlots];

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

void unregisterTemp(int& slot) {
  if (slot >= 0) g_temps[slot].state.store(0);
  slot = -1;
}

extern "C" void onSignal(int sig) {
  for (auto& s : g_temps)
    if (s.state.load() == 2) unlink(s.path);
  static const char msg[] = "\nzentiq: interrupted; temporary files removed\n";
  ssize_t ignored = write(2, msg, sizeof msg - 1);
  (void)ignored;
  _exit(128 + sig);
}

// A short name that no file in the folder has yet: ".zentiq-" and six
// random letters, created with O_EXCL.
std::string shortName() {
  static const char kChars[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  thread_local std::mt19937 rng{std::random_device{}()};
  std::string n = ".zentiq-";
  for (int i = 0; i < 6; ++i) n += kChars[rng() % (sizeof kChars - 1)];
  return n;
}

std::string procPath(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

}  // namespace

void checkReplaceable(const std::string& path, bool force) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return;
    fail("cannot check the output " + path, errno);
  }
  if (!S_ISREG(st.st_mode))
    throw std::runtime_error("output " + path +
                             " exists and is not a regular file (a folder, device, FIFO or link); it is never "
                             "replaced, not even with --force");
  if (!force) throw std::runtime_error("output " + path + " exists (use --force to replace it)");
}

TempFile::TempFile(const std::string& path) : path_(path), dir_(dirName(path)) {
  dirFd_ = open(dir_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (dirFd_ < 0) fail("cannot write in folder " + dir_, errno);
  fd_ = openat(dirFd_, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0666);
  // An unnamed file is linked through /proc at commit; without /proc (or
  // without O_TMPFILE in this filesystem) the file gets a short name.
  if (fd_ >= 0 && access(procPath(fd_).c_str(), F_OK) != 0) {
    close(fd_);
    fd_ = -1;
  }
  if (fd_ >= 0) return;
  for (int attempt = 0; attempt < 100 && fd_ < 0; ++attempt) {
    name_ = shortName();
    fd_ = openat(dirFd_, name_.c_str(), O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC, 0600);
    if (fd_ < 0 && errno != EEXIST) break;
  }
  if (fd_ < 0) {
    const int e = errno;
    close(dirFd_);
    dirFd_ = -1;
    fail("cannot write in folder " + dir_, e);
  }
  slot_ = registerTemp(joinPath(dir_ == "." ? "" : dir_, name_));
}

TempFile::~TempFile() { discard(); }

void TempFile::discard() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
  if (!name_.empty() && dirFd_ >= 0) unlinkat(dirFd_, name_.c_str(), 0);
  name_.clear();
  unregisterTemp(slot_);
  if (dirFd_ >= 0) close(dirFd_);
  dirFd_ = -1;
}

// Links the unnamed file at target (which must not exist).
void TempFile::linkInto(const std::string& target, bool replace) {
  if (linkat(AT_FDCWD, procPath(fd_).c_str(), AT_FDCWD, target.c_str(), AT_SYMLINK_FOLLOW) == 0) return;
  const int e = errno;
  if (e == EEXIST && !replace) throw std::runtime_error("output " + path_ + " exists (use --force to replace it)");
  fail("cannot put the finished file in place", e);
}

void TempFile::commit(bool force) {
  try {
    if (fchmod(fd_, fileMode()) != 0 || fsync(fd_) != 0) fail("write failed", errno);
    checkReplaceable(path_, force);
    if (unnamed() && !force) {
      // linkat never replaces: an output that appeared meanwhile stays.
      linkInto(path_, false);
    } else {
      if (unnamed()) {
        // Give the file a short name in the target's folder, then rename
        // it over the target in one step.
        for (int attempt = 0;; ++attempt) {
          const std::string n = shortName();
          const std::string p = joinPath(dir_ == "." ? "" : dir_, n);
          if (linkat(AT_FDCWD, procPath(fd_).c_str(), AT_FDCWD, p.c_str(), AT_SYMLINK_FOLLOW) == 0) {
            name_ = n;
            slot_ = registerTemp(p);
            break;
          }
          if (errno != EEXIST || attempt > 100) fail("cannot put the finished file in place", errno);
        }
      }
      const unsigned flags = force ? 0 : RENAME_NOREPLACE;
      if (renameat2(dirFd_, name_.c_str(), AT_FDCWD, path_.c_str(), flags) != 0) {
        int e = errno;
        if (e == EEXIST) throw std::runtime_error("output " + path_ + " exists (use --force to replace it)");
        if (!force && (e == EINVAL || e == ENOSYS)) {
          // No RENAME_NOREPLACE here: a hard link refuses an existing name.
          if (linkat(dirFd_, name_.c_str(), AT_FDCWD, path_.c_str(), 0) != 0) {
            e = errno;
            if (e == EEXIST) throw std::runtime_error("output " + path_ + " exists (use --force to replace it)");
            fail("cannot put the finished file in place", e);
          }
          unlinkat(dirFd_, name_.c_str(), 0);
        } else {
          fail("cannot put the finished file in place", e);
        }
      }
      name_.clear();
      unregisterTemp(slot_);
    }
  } catch (...) {
    discard();
    throw;
  }
  if (close(fd_) != 0) {
    fd_ = -1;
    const int e = errno;
    discard();
    fail("write failed", e);
  }
  fd_ = -1;
  discard();
}

void writeFileSafely(const std::string& path, const std::string& bytes, bool force) {
  TempFile t(path);
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = write(t.fd(), bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail("write failed", errno);
    }
    done += static_cast<std::size_t>(n);
  }
  t.commit(force);
}

void installSignalHandlers() {
  struct sigaction sa {};
  sa.sa_handler = onSignal;
  sigemptyset(&sa.sa_mask);
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE, SIGUSR1, SIGUSR2, SIGALRM}) sigaction(sig, &sa, nullptr);
}

}  // namespace zq
