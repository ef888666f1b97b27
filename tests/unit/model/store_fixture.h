// Test helpers for the model store: a temporary models directory and the stand-in hub.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "util/path.h"
#include "util/process.h"

namespace model::testing {

// A stand-in hub on 127.0.0.1 with a request log, for the whole test program.
class Hub {
 public:
  static Hub& get() {
    // Ended at exit: the destructor stops the stand-in and removes its log.
    static Hub hub;
    return hub;
  }
  ~Hub() {
    child_.kill();
    child_.wait();
    std::system(("rm -rf '" + dir_ + "'").c_str());
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // The request lines logged since the last clearLog.
  std::vector<std::string> requests() const {
    std::ifstream in(logPath_);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);)
      lines.push_back(line);
    return lines;
  }
  void clearLog() const { std::ofstream(logPath_, std::ios::trunc); }

 private:
  Hub() {
    char dir[] = "/tmp/kelv-hub-XXXXXX";
    if (!::mkdtemp(dir)) std::abort();
    dir_ = dir;
    logPath_ = dir_ + "/requests.log";
    util::process::SpawnOptions options;
    options.argv = {std::string(KELV_FAKES_BIN_DIR) + "/fake-hub", "--log", logPath_};
    options.captureStdout = true;
    auto child = util::process::Child::spawn(options);
    if (!child) std::abort();
    child_ = std::move(*child);
    std::string line;
    char c;
    while (::read(child_.stdoutFd(), &c, 1) == 1 && c != '\n')
      line += c;
    port_ = std::atoi(line.c_str());
    if (port_ <= 0) std::abort();
  }

  util::process::Child child_;
  std::string dir_;
  std::string logPath_;
  int port_ = 0;
};

// A fresh, empty directory removed at the end of the test.
class TempDir {
 public:
  TempDir() {
    char dir[] = "/tmp/kelv-store-XXXXXX";
    if (!::mkdtemp(dir)) std::abort();
    path_ = dir;
  }
  ~TempDir() { std::system(("rm -rf '" + path_ + "'").c_str()); }
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return util::path::join(path_, name); }

 private:
  std::string path_;
};

inline void writeFile(const std::string& path, const std::string& content) {
  std::ofstream(path, std::ios::binary) << content;
}

inline std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline bool exists(const std::string& path) {
  return ::access(path.c_str(), F_OK) == 0;
}

// A sparse file of `bytes` bytes.
inline void sizedFile(const std::string& path, off_t bytes) {
  writeFile(path, "");
  if (::truncate(path.c_str(), bytes) != 0) std::abort();
}

// The stand-in's body of n bytes: byte i is 'a' + i % 26.
inline std::string hubBody(std::size_t n) {
  std::string s(n, 'a');
  for (std::size_t i = 0; i < n; ++i)
    s[i] = static_cast<char>('a' + i % 26);
  return s;
}

}  // namespace model::testing
