// The one-time hardware probe: processor, memory, GPU and GPU tool kits. Thread-safe: the functions keep no
// state of their own (the processor count is taken once per process).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "util/error.h"

namespace hw {

struct CPUFeatures {
  bool HasAVX = false;
  bool HasAVX2 = false;
  bool HasAVX512 = false;
  bool HasFMA = false;
  bool HasNEON = false;
  bool HasSSE4_1 = false;
  bool HasSSE4_2 = false;
  bool HasAMX = false;
};

struct GPUInfo {
  std::string Name;
  double VRAMGB = 0;  // GiB; 0 unless the NVIDIA query gave a figure
};

// What the probe found; every reading that could not be taken is left empty, 0 or false.
struct HardwareInfo {
  std::string CPUName;
  std::int64_t CPUCores = 0;
  double TotalRAMGB = 0;
  GPUInfo GPU;
  bool HasCUDA = false;
  bool HasROCm = false;
  bool HasVulkan = false;
  hw::CPUFeatures CPUFeatures;
};

struct DiskUsage {
  std::uint64_t totalBytes = 0;
  std::uint64_t freeBytes = 0;  // available to unprivileged users
};

// Where the probe looks. The daemon uses `system()`; tests point it at fixture trees and fake commands.
struct ProbeEnv {
  std::string procRoot = "/proc";
  std::string sysRoot = "/sys";
  std::string searchPath;  // where the vendor commands are looked up (absolute entries only)
  std::string home;        // the home directory whose file system the DISK channel describes
  // A vendor command still running after this is killed and counts as failed, so that a wedged driver
  // cannot hold up the start-up.
  std::chrono::milliseconds commandTimeout{60000};
  std::int64_t cpuCores = 0;  // 0: the processors of the process's affinity set
  // Statistics of the file system holding a path; empty: statfs(2).
  std::function<util::Result<DiskUsage>(const std::string& path)> statFs;

  // The real roots, $PATH and $HOME.
  static ProbeEnv system();
};

HardwareInfo detectHardware(const ProbeEnv& env);
GPUInfo detectGPU(const ProbeEnv& env);
hw::CPUFeatures detectCPUFeatures(const ProbeEnv& env);

// Runs a vendor command found on env's search path with `args`. Its standard output when it could be
// started and exited with status 0 in time, otherwise nothing.
std::optional<std::string> runProbeCommand(const ProbeEnv& env, const std::string& name,
                                           const std::vector<std::string>& args);

// The whole content of a file, or nothing when it cannot be read.
std::optional<std::string> readWholeFile(const std::string& path);

}  // namespace hw
