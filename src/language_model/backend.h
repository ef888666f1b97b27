// Inference backends, the models they load, and the process-wide registry of backends by name.
// Thread-safe: the registry is filled by registerBuiltinBackends before any other thread starts and only
// read afterwards; a Model may be shared by several holders (its Close is safe from any of them).
#pragma once

#include <cstdint>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace language_model {

// Generation options of one completion.
struct Options {
  std::int64_t MaxTokens = 0;
  double Temperature = 0;
  double TopP = 0;
};

// Launch options of one model. A value of 0 or less (or false) leaves the engine's own default.
struct LoadOptions {
  std::int64_t ContextSize = 0;
  std::int64_t GPULayers = 0;
  std::int64_t Threads = 0;
  std::int64_t BatchSize = 0;
  bool FlashAttention = false;
};

// A loaded model. It lives as long as its last holder; Close stops the engine but leaves the object valid,
// so a later Chat or Generate fails with the backend's request error. Callers serialise inference.
class Model {
 public:
  virtual ~Model() = default;
  // One user message, one reply.
  virtual util::Result<std::string> Chat(std::string_view prompt) = 0;
  // Never fails; may be called more than once.
  virtual void Close() = 0;
  virtual util::Result<std::string> Generate(std::stop_token cancel, std::string_view prompt,
                                             const Options& options) = 0;
};

class Backend {
 public:
  virtual ~Backend() = default;
  // Loads with the default launch options.
  virtual util::Result<std::shared_ptr<Model>> Load(const std::string& path) const = 0;
  virtual std::string Name() const = 0;
};

// A backend that also takes launch options; test for it with dynamic_cast.
class ConfigurableBackend : public Backend {
 public:
  virtual util::Result<std::shared_ptr<Model>> LoadWithOptions(const std::string& path,
                                                               const LoadOptions& options) const = 0;
};

// Stores `backend` under its Name. A name registered twice stops the process with
// "plugin %q already registered".
void Register(std::shared_ptr<Backend> backend);
// The backend registered under exactly `name`, else "plugin %q not found. Registered: %v".
util::Result<std::shared_ptr<Backend>> Get(const std::string& name);
// The names of all registered backends.
std::vector<std::string> List();

// Registers the built-in backends (`llamacpp`). Called once, first thing in main.
void registerBuiltinBackends();

}  // namespace language_model
