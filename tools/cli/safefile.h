// Files written safely: the bytes go to a temporary file in the target's
// folder that has no name (O_TMPFILE) until it is complete, flushed and
// linked into place, so that nothing is left behind on any failure or
// signal, nor by SIGKILL but in the instant a replacing file (--force) has
// a short name before it is renamed over its target. Where the filesystem has no unnamed files, a short hidden name
// (.zentiq-XXXXXX) is used instead: it is removed on failure and on the
// signals the tool catches, and one that a SIGKILL left is removed by the
// next run that writes into its folder (the file is locked while its run
// lives, so a file of that name nobody holds is a dead run's). An existing
// target is replaced only with force, and only if it is a regular file.
#pragma once

#include <string>
#include <vector>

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
  // What creating the file found in its folder: temporary files of runs
  // that were killed, removed or (where that cannot be proven) listed.
  const std::vector<std::string>& notes() const { return notes_; }

 private:
  friend void commitTogether(const std::vector<TempFile*>& files, bool force);
  void createNamed();
  void lock();
  void flush();
  void nameInFolder();
  void close();
  [[noreturn]] void failToPlace(int err) const;
  std::string path_, dir_;
  std::string name_;  // the short name in dir_, "" while unnamed
  int dirFd_ = -1, fd_ = -1;
  struct TempSlot* slot_ = nullptr;  // where the signal handler finds name_
  std::vector<std::string> notes_;
};

// Puts every file at its path, or none of them: every target is checked
// again (checkReplaceable) before the first goes into place, and a failure
// part-way puts every target back as it was. The signals the tool catches
// wait until it is done. On success every file is committed; on failure
// (a throw naming the target and the cause) every file is gone.
void commitTogether(const std::vector<TempFile*>& files, bool force);

// Writes bytes to path through a TempFile.
void writeFileSafely(const std::string& path, const std::string& bytes, bool force);

// Removes the named temporary files on SIGINT, SIGTERM, SIGHUP, SIGQUIT,
// SIGPIPE, SIGUSR1, SIGUSR2 and SIGALRM, then exits with 128 + signal.
void installSignalHandlers();

}  // namespace zq
