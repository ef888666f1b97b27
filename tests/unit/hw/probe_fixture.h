// Fixture machines and scratch trees for the probe tests.
#pragma once

#include <sys/stat.h>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "hw/hwinfo.h"

namespace hw::testing {

constexpr std::uint64_t kGiB = std::uint64_t{1} << 30;

inline std::string fixtureDir(std::string_view machine) {
  return std::string(KELV_TEST_SRC_DIR) + "/unit/hw/fixtures/" + std::string(machine);
}

// A fixture machine: its /proc, /sys and vendor commands, 8 processors, and a disk of 512 GiB with 100 GiB
// free wherever the probe asks.
inline ProbeEnv fixtureEnv(std::string_view machine, std::string home = "/home/user") {
  const std::string root = fixtureDir(machine);
  ProbeEnv env;
  env.procRoot = root + "/proc";
  env.sysRoot = root + "/sys";
  env.searchPath = root + "/bin";
  env.home = std::move(home);
  env.cpuCores = 8;
  env.commandTimeout = std::chrono::seconds(20);
  env.statFs = [](const std::string&) -> util::Result<DiskUsage> {
    return DiskUsage{512 * kGiB, 100 * kGiB};
  };
  return env;
}

// A scratch directory, removed with everything in it at the end of the test.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "kelv-hw-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }

  // Writes `content` to the relative path `name`, creating its directories.
  std::string write(const std::string& name, std::string_view content, bool executable = false) const {
    const std::filesystem::path file = std::filesystem::path(path_) / name;
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << content;
    if (executable) ::chmod(file.c_str(), 0755);
    return file.string();
  }

 private:
  std::string path_;
};

// Records which vendor commands the fake scripts were run with (they append to $KELV_FAKE_LOG).
class CommandLog {
 public:
  CommandLog() : file_(dir_.path() + "/commands.log") { ::setenv("KELV_FAKE_LOG", file_.c_str(), 1); }
  ~CommandLog() { ::unsetenv("KELV_FAKE_LOG"); }

  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    std::ifstream in(file_);
    for (std::string line; std::getline(in, line);)
      out.push_back(line);
    return out;
  }

 private:
  TempDir dir_;
  std::string file_;
};

}  // namespace hw::testing
