// Loaded and active models. Thread-safe: `loadedModels` and the four active values are guarded by
// `modelsMu`, which every operation here takes for its whole run (loads and closes included), except
// `loadConfiguredModelLocked`, whose caller already holds it. Lock order: modelsMu before the configuration
// lock, the channel manager's lock and a model's own locks.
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

extern std::mutex modelsMu;
// Configured name (exact) -> its loaded model.
extern std::map<std::string, loadedModel> loadedModels;
// The active model: none, a configured model (also in loadedModels under activeModelName), or a model
// loaded by path (activeModelName empty; the active slot is its only owner).
extern std::shared_ptr<language_model::Model> activeModel;
extern std::shared_ptr<language_model::Backend> activeBackend;
extern std::string activeModelPath;
extern std::string activeModelName;

// The first configured model whose name equals `name` without regard to case, as a copy.
std::optional<config::ModelConfig> configuredModel(std::string_view name);
language_model::LoadOptions toLoadOptions(const config::LlamaCppConfig& options);

std::string modelLoadCommand(const std::string& backend, const std::string& path);
// The caller holds modelsMu.
std::string loadConfiguredModelLocked(const config::ModelConfig& config, bool makeActive);
std::string modelUseCommand(const std::string& name);
std::string modelUnloadCommand(const std::vector<std::string>& words);
std::string modelConfiguredListCommand();

// Loads every configured model marked "auto_load", in file order, and makes "default_model" active.
// Failures go to standard error.
void autoLoadConfiguredModels();
// Closes every loaded model and a path-loaded active model.
void closeAllModels();

}  // namespace model
