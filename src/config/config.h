// The configuration record, its file, and the configuration in effect. Thread-safe: the free functions keep
// no state; serverConfig and friends take one lock around every read and every change.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/error.h"

namespace config {

// Launch options of one configured model; 0 or false means "not set".
struct LlamaCppConfig {
  std::int64_t ContextSize = 0;
  std::int64_t GPULayers = 0;
  std::int64_t Threads = 0;
  std::int64_t BatchSize = 0;
  bool FlashAttention = false;
};

struct ModelConfig {
  std::string Name;
  std::string Backend;
  std::string Path;
  bool AutoLoad = false;
  LlamaCppConfig LlamaCpp;
};

struct AgentConfig {
  std::string PlannerModel;
  std::string WorkerModel;
  std::int64_t MaxSteps = 0;
};

struct Config {
  std::string SocketPath;
  std::string ModelsDir;
  std::string DefaultBackend;
  std::string DefaultModel;
  std::vector<ModelConfig> Models;
  AgentConfig Agent;
  double MaxModelSizeGB = 0;
  std::string DownloadURL;
};

// The built-in hub address: the default "download_url", and the address every search result's file is
// fetched from.
inline constexpr std::string_view kDefaultDownloadURL = "https://huggingface.co";

Config DefaultConfig();
// The index of the first configured model named `name`, without regard to case.
std::optional<std::size_t> findModel(const Config& config, std::string_view name);
std::string expandHome(std::string_view path);
util::Result<Config> LoadConfig(const std::string& path);
// Writes the record atomically (temporary file, fsync, rename); refuses to replace a file that exists but
// does not load, so a broken file is never lost.
util::Status SaveConfig(const std::string& path, const Config& config);
// The record as the indented JSON text that SaveConfig writes.
std::string encodeConfig(const Config& config);
// The file under the home directory (.config/kelv-ai/config.json); without a home, the same parts as a path
// relative to the working directory.
std::string homeConfigPath();
std::vector<std::string> configPaths();
// The first file of configPaths() that exists and loads, or the defaults and "".
std::pair<Config, std::string> FindAndLoadConfig();

// ---- The configuration in effect ----

// A consistent copy of the record in effect.
Config serverConfig();
// The file it came from ("" while the defaults are in effect).
std::string serverConfigPath();
// Set once at start-up, before any other thread reads them.
void setServerConfig(Config config, std::string path);

// Runs `change(config, path)` on the record in effect under the lock, so every reader sees all of it or
// none of it, and two changes never interleave. Returns what `change` returns.
template <class F>
auto updateServerConfig(F&& change);

namespace detail {
void lockConfig();
void unlockConfig();
Config& configRef();
std::string& configPathRef();
}  // namespace detail

template <class F>
auto updateServerConfig(F&& change) {
  struct Guard {
    Guard() { detail::lockConfig(); }
    ~Guard() { detail::unlockConfig(); }
  } guard;
  return change(detail::configRef(), detail::configPathRef());
}

}  // namespace config
