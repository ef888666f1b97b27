// Loaded and active models. Thread-safe: the model state (`loadedModels` and the four active values) is
// guarded by `modelsMu` and reached only through withModels; every command here takes it for its whole run
// (loads and closes included), except `loadConfiguredModelLocked`, which is handed the state its caller
// holds. Lock order: modelsMu before the configuration lock, the channel manager's lock and a model's own
// locks.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "language_model/backend.h"

namespace model {

// One loaded configured model.
struct loadedModel {
  std::shared_ptr<language_model::Model> model;
  std::shared_ptr<language_model::Backend> backend;
  std::string path;
};

// The model state. Reached only through withModels, so every use is seen to hold modelsMu.
struct ModelState {
  // Configured name (exact) -> its loaded model.
  std::map<std::string, loadedModel> loadedModels;
  // The active model: none, a configured model (also in loadedModels under activeModelName), or a model
  // loaded by path (activeModelName empty; the active slot is its only owner).
  std::shared_ptr<language_model::Model> activeModel;
  std::shared_ptr<language_model::Backend> activeBackend;
  std::string activeModelPath;
  std::string activeModelName;
};

extern std::mutex modelsMu;

namespace detail {
ModelState& modelState();
}

// Runs `use(state)` with modelsMu held for its whole run and returns what it returns. modelsMu is not
// recursive: `use` must not call anything that takes it again.
template <class F>
auto withModels(F&& use) {
  std::lock_guard lock(modelsMu);
  return use(detail::modelState());
}

// The first configured model whose name equals `name` without regard to case, as a copy.
std::optional<config::ModelConfig> configuredModel(std::string_view name);
language_model::LoadOptions toLoadOptions(const config::LlamaCppConfig& options);

std::string modelLoadCommand(const std::string& backend, const std::string& path);
// Loads a configured model into `held.loadedModels` (a no-op when it is there) and, when asked, makes it
// active. `held` is the state handed out by withModels: the caller holds modelsMu.
std::string loadConfiguredModelLocked(ModelState& held, const config::ModelConfig& config, bool makeActive);
std::string modelUseCommand(const std::string& name);
std::string modelUnloadCommand(const std::vector<std::string>& words);
std::string modelConfiguredListCommand();

// Loads every configured model marked "auto_load", in file order, and makes "default_model" active.
// Failures go to standard error.
void autoLoadConfiguredModels();
// Closes every loaded model and a path-loaded active model.
void closeAllModels();

}  // namespace model
