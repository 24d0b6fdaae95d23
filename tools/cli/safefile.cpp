#include "safefile.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <random>
#include <set>
#include <stdexcept>
#include <utility>

#include "paths.h"

namespace zq {

// A named temporary file in progress, for the signal handler: fixed storage,
// so that the handler needs no allocation. state: 0 free, 1 being created or
// named (the file may or may not exist yet), 2 live.
struct TempSlot {
  std::atomic<int> state{0};
  char path[PATH_MAX];
};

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

// The slots in chunks that are linked as they are needed and never freed,
// so that the handler can walk them while other threads add more.
constexpr int kChunkSlots = 64;
struct Chunk {
  TempSlot slots[kChunkSlots];
  std::atomic<Chunk*> next{nullptr};
};
Chunk g_slots;

// Set by the handler before it walks the slots: from then on no slot is
// taken, so no file is made that the walk could miss.
std::atomic<bool> g_stopping{false};
// Sections that put several files in place (commitTogether) hold off the
// handler; a signal that came meanwhile is acted on at their end.
std::atomic<int> g_deferring{0};
std::atomic<int> g_pendingSignal{0};

constexpr int kCaughtSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE, SIGUSR1, SIGUSR2, SIGALRM};

// The caught signals blocked in this thread while a slot is in state 1, so
// that the handler, which waits for such slots, never runs on top of one.
class CaughtSignalsBlocked {
 public:
  CaughtSignalsBlocked() {
    sigset_t set;
    sigemptyset(&set);
    for (int sig : kCaughtSignals) sigaddset(&set, sig);
    pthread_sigmask(SIG_BLOCK, &set, &old_);
  }
  ~CaughtSignalsBlocked() { pthread_sigmask(SIG_SETMASK, &old_, nullptr); }
  CaughtSignalsBlocked(const CaughtSignalsBlocked&) = delete;
  CaughtSignalsBlocked& operator=(const CaughtSignalsBlocked&) = delete;

 private:
  sigset_t old_;
};

// A slot in state 1 holding path. Once the handler has begun, the process
// is about to end and no new file may appear: the thread waits for the end.
TempSlot* claimSlot(const std::string& path) {
  for (Chunk* c = &g_slots;;) {
    for (TempSlot& s : c->slots) {
      int expected = 0;
      if (!s.state.compare_exchange_strong(expected, 1)) continue;
      if (g_stopping.load()) {
        s.state.store(0);
        // The handler is at work and ends the process; a section that
        // holds it off (this thread's) ends first.
        if (g_deferring.load() > 0) throw std::runtime_error("interrupted");
        for (;;) pause();
      }
      std::snprintf(s.path, sizeof s.path, "%s", path.c_str());
      return &s;
    }
    Chunk* next = c->next.load();
    if (!next) {
      auto* fresh = new Chunk;
      if (c->next.compare_exchange_strong(next, fresh))
        next = fresh;
      else
        delete fresh;  // another thread linked one first: next is that one
    }
    c = next;
  }
}

void releaseSlot(TempSlot*& slot) {
  if (slot) slot->state.store(0);
  slot = nullptr;
}

// Removes every named temporary file: waits (boundedly) for the slots in
// state 1, which a thread with the signals blocked finishes in a system call.
void removeTemporaries() {
  g_stopping.store(true);
  for (Chunk* c = &g_slots; c; c = c->next.load())
    for (TempSlot& s : c->slots) {
      for (int spins = 0; s.state.load() == 1 && spins < 1000000; ++spins) sched_yield();
      if (s.state.load() == 2) unlink(s.path);
    }
}

[[noreturn]] void exitOnSignal(int sig) {
  removeTemporaries();
  static const char msg[] = "\nzentiq: interrupted; temporary files removed\n";
  ssize_t ignored = write(2, msg, sizeof msg - 1);
  (void)ignored;
  _exit(128 + sig);
}

extern "C" void onSignal(int sig) {
  g_stopping.store(true);
  if (g_deferring.load() > 0) {
    int none = 0;
    g_pendingSignal.compare_exchange_strong(none, sig);
    // The section may have ended meanwhile without seeing the signal.
    if (g_deferring.load() > 0) return;
    sig = g_pendingSignal.exchange(0);
    if (sig == 0) return;  // the section took it
  }
  exitOnSignal(sig);
}

// Holds off the handler while files are put in place together.
class SignalsDeferred {
 public:
  SignalsDeferred() {
    g_deferring.fetch_add(1);
    if (g_stopping.load()) {
      end();
      throw std::runtime_error("interrupted");
    }
  }
  ~SignalsDeferred() { end(); }
  SignalsDeferred(const SignalsDeferred&) = delete;
  SignalsDeferred& operator=(const SignalsDeferred&) = delete;

 private:
  static void end() {
    if (g_deferring.fetch_sub(1) == 1)
      if (int sig = g_pendingSignal.exchange(0)) exitOnSignal(sig);
  }
};

constexpr char kPrefix[] = ".zentiq-";
constexpr std::size_t kPrefixLength = sizeof kPrefix - 1;
constexpr std::size_t kRandomLetters = 6;
const char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";

// A short name that no file in the folder has yet: ".zentiq-" and six
// random letters, created with O_EXCL.
std::string shortName() {
  thread_local std::mt19937 rng{std::random_device{}()};
  std::string n = kPrefix;
  for (std::size_t i = 0; i < kRandomLetters; ++i) n += kLetters[rng() % (sizeof kLetters - 1)];
  return n;
}

bool isShortName(const char* name) {
  if (std::strncmp(name, kPrefix, kPrefixLength) != 0 || std::strlen(name) != kPrefixLength + kRandomLetters)
    return false;
  for (const char* p = name + kPrefixLength; *p; ++p)
    if (!std::strchr(kLetters, *p)) return false;
  return true;
}

std::string procPath(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

// An empty temporary file younger than this may be one whose run has made
// it and not yet locked it.
constexpr time_t kFreshSeconds = 600;

// The temporary files of killed runs in the folder open at dirFd, once per
// folder and process: a regular file of the tool's short name, this user's,
// with one link, that no process holds locked (every run locks its
// temporary files for as long as it lives; the lock goes with the process)
// is removed. Where the filesystem cannot lock, such a file is listed.
std::vector<std::string> cleanFolder(int dirFd, const std::string& dir) {
  static std::mutex m;
  static std::set<std::pair<dev_t, ino_t>> done;
  std::vector<std::string> notes;
  struct stat st;
  if (fstat(dirFd, &st) != 0) return notes;
  {
    std::lock_guard<std::mutex> l(m);
    if (!done.insert({st.st_dev, st.st_ino}).second) return notes;
  }
  const int listFd = openat(dirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listFd < 0) return notes;
  DIR* d = fdopendir(listFd);
  if (!d) {
    ::close(listFd);
    return notes;
  }
  const std::string where = dir == "." ? "" : dir;
  while (const dirent* e = readdir(d)) {
    if (!isShortName(e->d_name)) continue;
    const int fd = openat(dirFd, e->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat f;
    if (fstat(fd, &f) == 0 && S_ISREG(f.st_mode) && f.st_uid == geteuid() && f.st_nlink == 1 &&
        (f.st_size > 0 || f.st_mtime + kFreshSeconds < time(nullptr))) {
      const std::string path = joinPath(where, e->d_name);
      struct stat now;
      if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
        // Unlocked: its run is gone. Removed only if the name still leads
        // to the file that was checked.
        if (fstatat(dirFd, e->d_name, &now, AT_SYMLINK_NOFOLLOW) == 0 && now.st_dev == f.st_dev &&
            now.st_ino == f.st_ino && unlinkat(dirFd, e->d_name, 0) == 0)
          notes.push_back("removed " + path + ", a temporary file left by an earlier run that was killed");
      } else if (errno != EWOULDBLOCK) {
        notes.push_back(path +
                        " looks like a temporary file left by a run that was killed, but this filesystem "
                        "cannot show whether a run still writes it; it is left (remove it if no zentiq writes there)");
      }
    }
    ::close(fd);
  }
  closedir(d);
  return notes;
}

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
  if (dirFd_ < 0) fail("cannot write in folder " + dir_ + " (for " + path_ + ")", errno);
  notes_ = cleanFolder(dirFd_, dir_);
  fd_ = openat(dirFd_, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0666);
  // An unnamed file is linked through /proc at commit; without /proc (or
  // without O_TMPFILE in this filesystem) the file gets a short name.
  if (fd_ >= 0 && access(procPath(fd_).c_str(), F_OK) != 0) {
    ::close(fd_);
    fd_ = -1;
  }
  try {
    if (fd_ >= 0)
      lock();  // it may get a short name at commit
    else
      createNamed();
  } catch (...) {
    discard();
    throw;
  }
}

// Takes a slot, then creates the file under a fresh short name and locks it
// before a byte is written (the cleaning of stale files leaves empty ones).
void TempFile::createNamed() {
  CaughtSignalsBlocked blocked;
  int err = 0;
  for (int attempt = 0; attempt < 100 && fd_ < 0; ++attempt) {
    const std::string n = shortName();
    slot_ = claimSlot(joinPath(dir_ == "." ? "" : dir_, n));
    fd_ = openat(dirFd_, n.c_str(), O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC, 0600);
    err = errno;
    if (fd_ < 0) {
      releaseSlot(slot_);
      if (err != EEXIST) break;
      continue;
    }
    name_ = n;
    slot_->state.store(2);
  }
  if (fd_ < 0) fail("cannot write in folder " + dir_ + " (for " + path_ + ")", err);
  lock();
}

// Locks the file for as long as this process holds it open. A cleaner that
// holds it for a moment (it found the file empty) lets go at once.
void TempFile::lock() {
  for (int attempt = 0; attempt < 1000; ++attempt) {
    if (flock(fd_, LOCK_EX | LOCK_NB) == 0) return;
    if (errno != EWOULDBLOCK && errno != EINTR) return;  // no locks here: nothing is ever removed as stale
    sched_yield();
  }
  throw std::runtime_error("cannot write in folder " + dir_ + ": the temporary file stays locked by another process");
}

TempFile::~TempFile() { discard(); }

void TempFile::discard() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  if (!name_.empty() && dirFd_ >= 0) unlinkat(dirFd_, name_.c_str(), 0);
  name_.clear();
  releaseSlot(slot_);
  if (dirFd_ >= 0) ::close(dirFd_);
  dirFd_ = -1;
}

// Sets the file's final mode and flushes it to disk. A filesystem that has
// no modes to set (some FUSE ones answer ENOSYS) keeps its own.
void TempFile::flush() {
  if (fchmod(fd_, fileMode()) != 0 && errno != ENOSYS && errno != EOPNOTSUPP)
    fail("cannot set the permissions of the output " + path_, errno);
  if (fsync(fd_) != 0) fail("cannot write the output " + path_ + " to disk", errno);
}

// The failure to put the file at its path, with the cause in words where
// the system's is unclear: the folder went away during the run.
[[noreturn]] void TempFile::failToPlace(int err) const {
  std::string cause = sysError(err);
  if (err == ENOENT && !isDirectory(dir_)) cause += " (its folder " + dir_ + " was removed or renamed during the run)";
  throw std::runtime_error("cannot put the output " + path_ + " in place: " + cause);
}

// Gives an unnamed file a short name in the target's folder.
void TempFile::nameInFolder() {
  if (!unnamed()) return;
  CaughtSignalsBlocked blocked;
  for (int attempt = 0;; ++attempt) {
    const std::string n = shortName();
    const std::string p = joinPath(dir_ == "." ? "" : dir_, n);
    slot_ = claimSlot(p);
    if (linkat(AT_FDCWD, procPath(fd_).c_str(), AT_FDCWD, p.c_str(), AT_SYMLINK_FOLLOW) == 0) {
      name_ = n;
      slot_->state.store(2);
      return;
    }
    const int e = errno;
    releaseSlot(slot_);
    if (e != EEXIST || attempt > 100) failToPlace(e);
  }
}

// Closes the committed file; its name is the target's now.
void TempFile::close() {
  name_.clear();
  releaseSlot(slot_);
  const int rc = ::close(fd_);
  const int e = errno;
  fd_ = -1;
  discard();
  if (rc != 0) fail("cannot write the output " + path_, e);
}

void TempFile::commit(bool force) {
  try {
    flush();
    checkReplaceable(path_, force);
    if (unnamed() && !force) {
      // linkat never replaces: an output that appeared meanwhile stays.
      if (linkat(AT_FDCWD, procPath(fd_).c_str(), AT_FDCWD, path_.c_str(), AT_SYMLINK_FOLLOW) != 0) {
        const int e = errno;
        if (e == EEXIST) throw std::runtime_error("output " + path_ + " exists (use --force to replace it)");
        failToPlace(e);
      }
    } else {
      // A short name in the target's folder, renamed over the target in one step.
      nameInFolder();
      const unsigned flags = force ? 0 : RENAME_NOREPLACE;
      if (renameat2(dirFd_, name_.c_str(), AT_FDCWD, path_.c_str(), flags) != 0) {
        int e = errno;
        if (e == EEXIST) throw std::runtime_error("output " + path_ + " exists (use --force to replace it)");
        if (force || (e != EINVAL && e != ENOSYS)) failToPlace(e);
        // No RENAME_NOREPLACE here: a hard link refuses an existing name.
        if (linkat(dirFd_, name_.c_str(), AT_FDCWD, path_.c_str(), 0) != 0) {
          e = errno;
          if (e == EEXIST) throw std::runtime_error("output " + path_ + " exists (use --force to replace it)");
          failToPlace(e);
        }
        unlinkat(dirFd_, name_.c_str(), 0);
      }
    }
  } catch (...) {
    discard();
    throw;
  }
  close();
}

namespace {

// How one file of commitTogether went into place, to undo it.
enum class Placed { nothing, created, exchanged, backedUp };

bool sameInode(int fd, const std::string& path) {
  struct stat a, b;
  return fstat(fd, &a) == 0 && lstat(path.c_str(), &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

}  // namespace

void commitTogether(const std::vector<TempFile*>& files, bool force) {
  std::vector<Placed> placed(files.size(), Placed::nothing);
  std::vector<std::string> backups(files.size());
  try {
    SignalsDeferred deferred;
    for (TempFile* f : files) {
      f->flush();
      f->nameInFolder();
    }
    // Every target again, as it is now, before the first one changes.
    for (TempFile* f : files) checkReplaceable(f->path_, force);
    try {
      for (std::size_t i = 0; i < files.size(); ++i) {
        TempFile& f = *files[i];
        if (!pathExists(f.path_)) {
          if (renameat2(f.dirFd_, f.name_.c_str(), AT_FDCWD, f.path_.c_str(), RENAME_NOREPLACE) != 0) {
            const int e = errno;
            if (e == EEXIST) throw std::runtime_error("output " + f.path_ + " appeared while the album was written");
            if (e != EINVAL && e != ENOSYS) f.failToPlace(e);
            if (linkat(f.dirFd_, f.name_.c_str(), AT_FDCWD, f.path_.c_str(), 0) != 0) f.failToPlace(errno);
            unlinkat(f.dirFd_, f.name_.c_str(), 0);
            f.name_.clear();
          }
          placed[i] = Placed::created;
          continue;
        }
        checkReplaceable(f.path_, force);
        if (renameat2(AT_FDCWD, f.path_.c_str(), f.dirFd_, f.name_.c_str(), RENAME_EXCHANGE) == 0) {
          placed[i] = Placed::exchanged;
          // What came out must be the regular file that was checked.
          struct stat old;
          if (fstatat(f.dirFd_, f.name_.c_str(), &old, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(old.st_mode))
            throw std::runtime_error("output " + f.path_ + " changed while the album was put in place");
          continue;
        }
        if (errno != EINVAL && errno != ENOSYS) f.failToPlace(errno);
        // No exchange on this filesystem: the old file keeps a second name
        // until every track is in place.
        for (int attempt = 0; backups[i].empty(); ++attempt) {
          const std::string b = joinPath(f.dir_ == "." ? "" : f.dir_, shortName());
          if (link(f.path_.c_str(), b.c_str()) == 0)
            backups[i] = b;
          else if (errno != EEXIST || attempt > 100)
            fail("cannot keep the old output " + f.path_ + " aside", errno);
        }
        placed[i] = Placed::backedUp;
        if (renameat(f.dirFd_, f.name_.c_str(), AT_FDCWD, f.path_.c_str()) != 0) f.failToPlace(errno);
        f.name_.clear();
      }
    } catch (...) {
      // Every target back as it was, the last placed first.
      for (std::size_t i = placed.size(); i-- > 0;) {
        TempFile& f = *files[i];
        switch (placed[i]) {
          case Placed::created:
            if (sameInode(f.fd_, f.path_)) unlink(f.path_.c_str());
            break;
          case Placed::exchanged:
            renameat2(AT_FDCWD, f.path_.c_str(), f.dirFd_, f.name_.c_str(), RENAME_EXCHANGE);
            break;
          case Placed::backedUp:
            if (rename(backups[i].c_str(), f.path_.c_str()) == 0) backups[i].clear();
            break;
          case Placed::nothing:
            break;
        }
      }
      for (const std::string& b : backups)
        if (!b.empty()) unlink(b.c_str());
      throw;
    }
    // In place: the old files go (an exchanged one is under the short name).
    for (std::size_t i = 0; i < files.size(); ++i) {
      TempFile& f = *files[i];
      if (placed[i] == Placed::exchanged) unlinkat(f.dirFd_, f.name_.c_str(), 0);
      if (!backups[i].empty()) unlink(backups[i].c_str());
    }
  } catch (...) {
    for (TempFile* f : files) f->discard();
    throw;
  }
  std::string error;
  for (TempFile* f : files) try {
      f->close();
    } catch (const std::exception& e) {
      if (error.empty()) error = e.what();
    }
  if (!error.empty()) throw std::runtime_error(error);
}

void writeFileSafely(const std::string& path, const std::string& bytes, bool force) {
  TempFile t(path);
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = write(t.fd(), bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail("cannot write " + path, errno);
    }
    done += static_cast<std::size_t>(n);
  }
  t.commit(force);
}

void installSignalHandlers() {
  struct sigaction sa {};
  sa.sa_handler = onSignal;
  sigemptyset(&sa.sa_mask);
  for (int sig : kCaughtSignals) sigaddset(&sa.sa_mask, sig);
  for (int sig : kCaughtSignals) sigaction(sig, &sa, nullptr);
}

}  // namespace zq
