// Path names as the tool handles them: splitting, joining, and comparing
// names of files that may not exist yet.
#pragma once

#include <string>

namespace zq {

std::string dirName(const std::string& path);
std::string baseName(const std::string& path);
std::string stemOf(const std::string& path);
std::string extensionOf(const std::string& path);  // without the dot; "" if none
std::string joinPath(const std::string& dir, const std::string& name);
bool pathExists(const std::string& path);  // lstat: a dangling symlink exists
bool isDirectory(const std::string& path);
// Creates the folder and any of its parents that are missing, as mkdir -p
// does; throws "cannot create the folder P: cause" naming the part that failed.
void makeFolders(const std::string& path);
// True if both name the same existing file, or the same path once resolved.
bool sameFile(const std::string& a, const std::string& b);
// Comparable form of a path that may not exist yet: its folder resolved.
std::string canonicalTarget(const std::string& path);

}  // namespace zq
