/*
 * Splits and joins path names as plain text, and asks the file system where existence or identity
 * matters. The text functions know only '/' as separator.
 */
#include "paths.h"

#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace zq {

std::string dirName(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string baseName(const std::string& path) {
  auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Only the last dot counts, and a leading one is part of the name: "a.b.wav" gives "a.b",
// ".profile" stays whole and has no extension.
std::string stemOf(const std::string& path) {
  std::string b = baseName(path);
  auto dot = b.rfind('.');
  return dot == std::string::npos || dot == 0 ? b : b.substr(0, dot);
}

std::string extensionOf(const std::string& path) {
  std::string b = baseName(path);
  auto dot = b.rfind('.');
  return dot == std::string::npos || dot == 0 ? std::string() : b.substr(dot + 1);
}

std::string joinPath(const std::string& dir, const std::string& name) {
  if (dir.empty() || dir == ".") return name;
  return dir.back() == '/' ? dir + name : dir + "/" + name;
}

bool pathExists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

bool isDirectory(const std::string& p) {
  struct stat st;
  return stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

void makeFolders(const std::string& path) {
  // Each turn makes one prefix of the path: "a//b" gives "a", then "a//b". Runs of slashes and a
  // trailing slash add no turn.
  for (std::size_t pos = path.find_first_not_of('/'); pos != std::string::npos;) {
    pos = path.find('/', pos);
    const std::string part = path.substr(0, pos);
    if (pos != std::string::npos) pos = path.find_first_not_of('/', pos);
    // Tries mkdir first and looks afterwards, so a folder that another process makes in between is
    // accepted.
    if (mkdir(part.c_str(), 0777) == 0) continue;
    const int e = errno;
    if (e == EEXIST && isDirectory(part)) continue;
    throw std::runtime_error("cannot create the folder " + part + ": " +
                             (e == EEXIST ? std::string("a file of that name is in the way") : std::strerror(e)));
  }
}

bool sameFile(const std::string& a, const std::string& b) {
  struct stat sa, sb;
  // Device and inode are compared, so hard links and symlinks to one file match whatever their
  // names.
  if (stat(a.c_str(), &sa) == 0 && stat(b.c_str(), &sb) == 0) return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
  char ra[PATH_MAX], rb[PATH_MAX];
  return realpath(a.c_str(), ra) && realpath(b.c_str(), rb) && std::strcmp(ra, rb) == 0;
}

std::string canonicalTarget(const std::string& path) {
  char buf[PATH_MAX];
  std::string dir = dirName(path);
  // Only the folder has to exist; if it does not resolve, the path comes back unchanged.
  if (realpath(dir.c_str(), buf)) return std::string(buf) + "/" + baseName(path);
  return path;
}

}  // namespace zq
