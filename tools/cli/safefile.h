// Files written safely: the bytes go to a temporary file in the target's
// folder that has no name (O_TMPFILE) until it is complete, flushed and
// linked into place, so that nothing is left behind on any failure, signal
// or SIGKILL. Where the filesystem has no unnamed files, a short hidden name
// (.zentiq-XXXXXX) is used instead and removed on failure and on the
// signals the tool catches. An existing target is replaced only with force,
// and only if it is a regular file.
#pragma once

#include <string>

namespace zq {

// Throws std::runtime_error if path may not be written: it exists and force
// is off, or it exists and is not a regular file (a device, FIFO, symlink,
// socket or folder: never replaced).
void checkReplaceable(const std::string& path, bool force);

class TempFile {
 public:
  // Creates the temporary file for path; throws "cannot write in folder ...".
  explicit TempFile(const std::string& path);
  ~TempFile();  // removes the file unless committed
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;

  int fd() const { return fd_; }
  bool unnamed() const { return name_.empty(); }
  // Flushes the file to disk and puts it at the path (checkReplaceable's
  // rules); throws with the cause, after which the file is gone.
  void commit(bool force);
  // Closes and removes the file now.
  void discard();

 private:
  void linkInto(const std::string& target, bool replace);
  std::string path_, dir_;
  std::string name_;  // the short name in dir_, "" while unnamed
  int dirFd_ = -1, fd_ = -1;
  int slot_ = -1;
};

// Writes bytes to path through a TempFile.
void writeFileSafely(const std::string& path, const std::string& bytes, bool force);

// Removes the named temporary files on SIGINT, SIGTERM, SIGHUP, SIGQUIT,
// SIGPIPE, SIGUSR1, SIGUSR2 and SIGALRM, then exits with 128 + signal.
void installSignalHandlers();

}  // namespace zq
