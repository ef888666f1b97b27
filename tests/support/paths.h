// Test support: small checks and set-up on paths.
#pragma once

#include <sys/stat.h>

#include <cstdlib>
#include <string>

namespace testsupport {

// True when anything is at `path`, a dangling link included.
inline bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// Puts `dir` first on PATH, e.g. the stand-in programs' directory; once: a second call changes nothing.
inline void putFirstOnPath(const std::string& dir) {
  const char* path = std::getenv("PATH");
  const std::string old = path ? path : "/usr/bin:/bin";
  if (old.starts_with(dir + ":")) return;
  ::setenv("PATH", (dir + ":" + old).c_str(), 1);
}

}  // namespace testsupport
