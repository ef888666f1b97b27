#include "model/loaded_models.h"

#include <sys/stat.h>
#include <cerrno>

#include "hw/channel.h"
#include "model/fit.h"
#include "util/log.h"
#include "util/path.h"
#include "util/text.h"

namespace model {

std::mutex modelsMu;
std::map<std::string, loadedModel> loadedModels;
std::shared_ptr<language_model::Model> activeModel;
std::shared_ptr<language_model::Backend> activeBackend;
std::string activeModelPath;
std::string activeModelName;

namespace {

void clearActive() {
  activeModel.reset();
  activeBackend.reset();
  activeModelPath.clear();
  activeModelName.clear();
}

// A model loaded by path lives only in the active slot, so it is stopped when it leaves it.
void closePathLoadedActive() {
  if (activeModel && activeModelName.empty()) activeModel->Close();
}

void setActive(std::shared_ptr<language_model::Model> m, std::shared_ptr<language_model::Backend> backend,
               std::string path, std::string name) {
  activeModel = std::move(m);
  activeBackend = std::move(backend);
  activeModelPath = std::move(path);
  activeModelName = std::move(name);
}

std::string errorReply(const std::string& message) {
  return "[ERROR] " + message + "\n";
}

}  // namespace

std::optional<config::ModelConfig> configuredModel(std::string_view name) {
  const config::Config config = config::serverConfig();
  for (const auto& m : config.Models) {
    if (util::text::equalFold(m.Name, name)) return m;
  }
  return std::nullopt;
}

language_model::LoadOptions toLoadOptions(const config::LlamaCppConfig& o) {
  return language_model::LoadOptions{o.ContextSize, o.GPULayers, o.Threads, o.BatchSize, o.FlashAttention};
}

std::string modelLoadCommand(const std::string& backendName, const std::string& path) {
  std::lock_guard lock(modelsMu);
  if (auto configured = configuredModel(path)) return loadConfiguredModelLocked(*configured, true);

  auto backend = language_model::Get(backendName);
  if (!backend) return errorReply(backend.error().text());

  struct stat st {};
  const bool statOK = ::stat(path.c_str(), &st) == 0;
  if (!statOK && errno == ENOENT) return "[ERROR] Model file not found: " + path + "\n";

  if (auto channels = hw::channelManager(); channels && statOK) {
    const double sizeGB = static_cast<double>(st.st_size) * (1.0 / (1u << 30));
    auto disk = channels->Get("DISK");
    if (disk && disk->Available && 0.1 * sizeGB > disk->Remaining()) {
      return "[ERROR] Insufficient disk space: model needs " + util::text::fixed(sizeGB, 1) + " GB, only " +
             util::text::fixed(disk->Remaining(), 1) + " GB remaining\n";
    }
  }

  config::ModelConfig byPath;
  byPath.Name = util::path::base(path);
  byPath.Backend = backendName;
  byPath.Path = path;
  if (auto fit = modelFitError(byPath); !fit) return errorReply(fit.error().text());

  auto loaded = (*backend)->Load(path);
  if (!loaded) return "[ERROR] Model load failed: " + loaded.error().text() + "\n";

  closePathLoadedActive();
  setActive(std::move(*loaded), *backend, path, "");
  return "[OK] Model loaded [" + backendName + "]: " + path + "\n";
}

std::string loadConfiguredModelLocked(const config::ModelConfig& config, bool makeActive) {
  if (auto it = loadedModels.find(config.Name); it != loadedModels.end()) {
    if (makeActive) {
      closePathLoadedActive();
      setActive(it->second.model, it->second.backend, it->second.path, config.Name);
    }
    return "[OK] Model already loaded [" + config.Name + "]: " + config.Path + "\n";
  }

  if (auto fit = modelFitError(config); !fit) return errorReply(fit.error().text());
  auto backend = language_model::Get(config.Backend);
  if (!backend) return errorReply(backend.error().text());

  util::Result<std::shared_ptr<language_model::Model>> loaded;
  if (auto* configurable = dynamic_cast<const language_model::ConfigurableBackend*>(backend->get())) {
    loaded = configurable->LoadWithOptions(config.Path, toLoadOptions(config.LlamaCpp));
  } else {
    loaded = (*backend)->Load(config.Path);
  }
  if (!loaded) {
    return "[ERROR] Model " + util::text::goQuote(config.Name) + " failed to load: " + loaded.error().text() +
           "\n";
  }

  loadedModels[config.Name] = loadedModel{*loaded, *backend, config.Path};
  if (makeActive) {
    closePathLoadedActive();
    setActive(*loaded, *backend, config.Path, config.Name);
  }
  return "[OK] Model loaded [" + config.Name + "]: " + config.Path + "\n";
}

std::string modelUseCommand(const std::string& name) {
  std::lock_guard lock(modelsMu);
  auto configured = configuredModel(name);
  if (!configured) return "[ERROR] Configured model " + util::text::goQuote(name) + " not found\n";
  return loadConfiguredModelLocked(*configured, true);
}

std::string modelUnloadCommand(const std::vector<std::string>& words) {
  std::lock_guard lock(modelsMu);
  if (!words.empty() && !util::text::trim(words[0]).empty()) {
    const std::string& name = words[0];
    auto it = loadedModels.find(name);
    if (it == loadedModels.end())
      return "[WARN] Configured model " + util::text::goQuote(name) + " is not loaded\n";
    it->second.model->Close();
    loadedModels.erase(it);
    if (activeModelName == name) clearActive();
    return "[OK] Model unloaded [" + name + "]\n";
  }

  if (!activeModel) return "[WARN] No model loaded\n";
  if (!activeModelName.empty()) {
    const std::string name = activeModelName;
    if (auto it = loadedModels.find(name); it != loadedModels.end()) {
      it->second.model->Close();
      loadedModels.erase(it);
    }
    clearActive();
    return "[OK] Model unloaded [" + name + "]\n";
  }
  activeModel->Close();
  clearActive();
  return "[OK] Model unloaded\n";
}

std::string modelConfiguredListCommand() {
  std::lock_guard lock(modelsMu);
  const config::Config config = config::serverConfig();
  if (config.Models.empty()) return "[OK] No configured models. Add a models entry in config.json.\n";
  std::string reply = "[OK] Configured Models:\n";
  for (const auto& m : config.Models) {
    std::string state = loadedModels.contains(m.Name) ? "loaded" : "unloaded";
    if (m.Name == activeModelName) state += ", active";
    reply += "  " + util::text::padRight(m.Name, 16) + " " + util::text::padRight(m.Backend, 10) + " [" +
             state + "] " + m.Path + "\n";
  }
  return reply;
}

void autoLoadConfiguredModels() {
  std::lock_guard lock(modelsMu);
  const config::Config config = config::serverConfig();
  for (const auto& m : config.Models) {
    if (!m.AutoLoad) continue;
    std::string reply = loadConfiguredModelLocked(m, m.Name == config.DefaultModel);
    if (reply.starts_with("[ERROR]")) util::log::err(reply);
  }
}

void closeAllModels() {
  std::lock_guard lock(modelsMu);
  for (auto& [name, loaded] : loadedModels)
    loaded.model->Close();
  closePathLoadedActive();
  loadedModels.clear();
  clearActive();
}

}  // namespace model
