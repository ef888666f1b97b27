/*
 * Probes the machine: the processor's name, count and instruction-set flags, total memory, one
 * GPU, and which GPU tool kits answer. Every file path and command goes through a ProbeEnv, so the
 * roots, search path, timeout and core count can be redirected. The GPU comes from the vendor
 * query command when that answers, and otherwise from the first DRM card in sysfs, which gives a
 * name but no memory figure. A reading that fails is left at its default rather than stopping the
 * probe.
 */
#include "hw/hwinfo.h"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <string_view>

#include "util/io.h"
#include "util/path.h"
#include "util/process.h"
#include "util/text.h"

namespace hw {
namespace {

// The name reported when neither source finds a GPU.
constexpr std::string_view kNoGPU = "Unknown / CPU only";

// A decimal floating-point number filling the whole text (an optional sign, digits, fraction, exponent,
// "inf" or "nan"); nothing for anything else or a figure out of the double range.
std::optional<double> parseFloat(std::string_view s) {
  bool negative = false;
  // from_chars accepts no leading '+', so the sign is removed here and applied at the end: "-12.5"
  // parses as 12.5 and returns -12.5.
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  // A second sign, as in "+-5", is refused.
  if (s.empty() || s.front() == '+' || s.front() == '-') return std::nullopt;
  double value = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value, std::chars_format::general);
  // Trailing text such as "12 kB" fails the whole parse, and so does an out-of-range figure.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return negative ? -value : value;
}

std::int64_t countAffinity() {
  // Starts with room for 1024 processors and doubles the mask, up to 2^20, while the kernel keeps
  // answering EINVAL.
  for (int size = 1024; size <= (1 << 20); size *= 2) {
    cpu_set_t* set = CPU_ALLOC(size);
    if (set == nullptr) break;
    const std::size_t bytes = CPU_ALLOC_SIZE(size);
    CPU_ZERO_S(bytes, set);
    if (sched_getaffinity(0, bytes, set) == 0) {
      const int count = CPU_COUNT_S(bytes, set);
      CPU_FREE(set);
      return count;
    }
    const int err = errno;
    CPU_FREE(set);
    if (err != EINVAL) break;  // EINVAL: the kernel's mask is larger than ours
  }
  // An allocation failure, another error, or no mask large enough falls back to the online count,
  // and to 1 if even that is unknown.
  const long online = sysconf(_SC_NPROCESSORS_ONLN);
  return online > 0 ? online : 1;
}

std::int64_t processorCount() {
  // Counted once per process; later probes reuse the figure even if the affinity has changed.
  static const std::int64_t count = countAffinity();
  return count;
}

std::string cpuName(const ProbeEnv& env) {
  const auto info = readWholeFile(env.procRoot + "/cpuinfo");
  if (!info) return "";
  for (std::string_view line : util::text::lines(*info)) {
    // The first "model name" line wins, and the value after its colon is trimmed.
    if (!util::text::startsWith(line, "model name")) continue;
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    return std::string(util::text::trim(line.substr(colon + 1)));
  }
  return "";
}

double totalRAMGB(const ProbeEnv& env) {
  const auto info = readWholeFile(env.procRoot + "/meminfo");
  if (!info) return 0;
  for (std::string_view line : util::text::lines(*info)) {
    if (!util::text::startsWith(line, "MemTotal:")) continue;
    const auto words = util::text::fields(line);
    if (words.size() < 2) return 0;
    const auto kB = parseFloat(words[1]);
    if (!kB) return 0;
    // MemTotal is given in kB: 16384000 kB gives 16384000/1024/1024 = 15.625 GiB.
    return *kB / 1024 / 1024;
  }
  return 0;
}

std::optional<GPUInfo> nvidiaGPU(const ProbeEnv& env) {
  const auto out =
      runProbeCommand(env, "nvidia-smi", {"--query-gpu=name,memory.total", "--format=csv,noheader,nounits"});
  if (!out) return std::nullopt;
  // The tool prints one line per GPU; the record holds one GPU, so the first line is the one reported.
  std::string_view text = util::text::trim(*out);
  text = text.substr(0, text.find('\n'));
  const std::size_t comma = text.find(',');
  if (comma == std::string_view::npos) return std::nullopt;
  // Takes the text after the first comma up to any next comma, so "X, 8192" gives 8192 MiB, which
  // is 8.0 GiB.
  std::string_view memory = text.substr(comma + 1);
  memory = memory.substr(0, memory.find(','));
  const auto mib = parseFloat(util::text::trim(memory));
  if (!mib) return std::nullopt;
  return GPUInfo{std::string(util::text::trim(text.substr(0, comma))), *mib / 1024};
}

std::string_view withoutHexPrefix(std::string_view s) {
  s = util::text::trim(s);
  if (util::text::startsWith(s, "0x")) s.remove_prefix(2);
  return s;
}

GPUInfo drmGPU(const ProbeEnv& env) {
  const std::string drm = env.sysRoot + "/class/drm";
  std::error_code ec;
  std::filesystem::directory_iterator it(drm, ec);
  if (ec) return {std::string(kNoGPU), 0};
  std::vector<std::string> names;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    names.push_back(it->path().filename().string());
  }
  // Sorting gives the same card order from one run to the next, whatever order the directory
  // lists.
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    // Only whole cards such as card0 are used; connector entries such as card0-DP-1 contain a dash
    // and are skipped.
    if (!name.starts_with("card") || name.find('-') != std::string::npos) continue;
    const auto device = readWholeFile(drm + "/" + name + "/device/device");
    if (!device) continue;
    // A missing vendor file leaves the vendor part empty instead of skipping the card.
    const std::string vendor = readWholeFile(drm + "/" + name + "/device/vendor").value_or("");
    return {"GPU 0x" + std::string(withoutHexPrefix(*device)) + " (vendor 0x" +
                std::string(withoutHexPrefix(vendor)) + ")",
            0};
  }
  return {std::string(kNoGPU), 0};
}

}  // namespace

ProbeEnv ProbeEnv::system() {
  ProbeEnv env;
  const char* path = std::getenv("PATH");
  // An unset PATH becomes an empty search path.
  env.searchPath = path != nullptr ? path : "";
  env.home = util::path::homeDir();
  return env;
}

std::optional<std::string> readWholeFile(const std::string& path) {
  auto content = util::io::readFile(path);
  if (!content) return std::nullopt;
  // The error detail is dropped; callers only learn whether the file could be read.
  return std::move(*content);
}

std::optional<std::string> runProbeCommand(const ProbeEnv& env, const std::string& name,
                                           const std::vector<std::string>& args) {
  // Only absolute entries: a relative one would let the working directory decide what runs.
  const auto program = util::process::lookPath(name, env.searchPath, true);
  if (!program) return std::nullopt;
  // argv[0] is the resolved path, followed by the caller's arguments.
  std::vector<std::string> argv{*program};
  argv.insert(argv.end(), args.begin(), args.end());
  auto result = util::process::run(argv, env.commandTimeout);
  // A failed start, a kill by signal and a nonzero exit all count as no output.
  if (!result || !result->status.exited || result->status.code != 0) return std::nullopt;
  return std::move(result->out);
}

GPUInfo detectGPU(const ProbeEnv& env) {
  // The query command wins when it answers, and its result is the only one with a memory figure.
  if (auto gpu = nvidiaGPU(env)) return *gpu;
  return drmGPU(env);
}

hw::CPUFeatures detectCPUFeatures(const ProbeEnv& env) {
  hw::CPUFeatures features;
  const auto info = readWholeFile(env.procRoot + "/cpuinfo");
  if (!info) return features;
  for (std::string_view line : util::text::lines(*info)) {
    if (!util::text::startsWith(line, "flags")) continue;
    // Every processor repeats the line; the first one stands for all.
    const std::size_t colon = line.find(':');
    // A flags line without a colon ends the search with no features set.
    if (colon == std::string_view::npos) return features;
    for (std::string_view token : util::text::fields(line.substr(colon + 1))) {
      // Tokens must match exactly; "avx512f" alone sets the AVX512 flag and "amx_tile" alone sets
      // AMX.
      if (token == "avx")
        features.HasAVX = true;
      else if (token == "avx2")
        features.HasAVX2 = true;
      else if (token == "avx512f")
        features.HasAVX512 = true;
      else if (token == "fma")
        features.HasFMA = true;
      else if (token == "neon")
        features.HasNEON = true;
      else if (token == "sse4_1")
        features.HasSSE4_1 = true;
      else if (token == "sse4_2")
        features.HasSSE4_2 = true;
      else if (token == "amx_tile")
        features.HasAMX = true;
    }
    return features;
  }
  return features;
}

HardwareInfo detectHardware(const ProbeEnv& env) {
  HardwareInfo info;
  // A positive core count in env replaces the affinity count.
  info.CPUCores = env.cpuCores > 0 ? env.cpuCores : processorCount();
  info.CPUName = cpuName(env);
  info.TotalRAMGB = totalRAMGB(env);
  info.GPU = detectGPU(env);
  info.CPUFeatures = detectCPUFeatures(env);
  // A GPU seen only in the kernel files has no memory figure, and then neither GPU tool kit is asked.
  if (info.GPU.VRAMGB > 0) {
    info.HasCUDA = runProbeCommand(env, "nvidia-smi", {}).has_value();
    info.HasROCm = runProbeCommand(env, "rocminfo", {}).has_value();
  }
  // Vulkan is checked whatever the GPU result was.
  info.HasVulkan = runProbeCommand(env, "vulkaninfo", {}).has_value();
  return info;
}

}  // namespace hw
