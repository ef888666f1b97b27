/*
 * Holds the model state: a map of configured models loaded by name, plus one active slot. The slot
 * points either at one of those models or at a model loaded by path alone, which has an empty
 * active name. Commands run their work inside withModels, and loadConfiguredModelLocked expects
 * its caller to already hold that lock. A path-loaded model lives only in the active slot, so it
 * is closed whenever the slot is replaced or cleared. Configured models are closed only when
 * unloaded by name or at shutdown.
 */
#include "model/loaded_models.h"

#include <sys/stat.h>
#include <cerrno>

#include "hw/channel.h"
#include "model/fit.h"
#include "util/log.h"
#include "util/path.h"
#include "util/reply.h"
#include "util/text.h"

namespace model {

std::mutex modelsMu;

namespace detail {
// A function-local static, built on first use, so its construction does not depend on the order in
// which other files' globals are initialised.
ModelState& modelState() {
  static ModelState state;
  return state;
}
}  // namespace detail

namespace {

using util::reply::error;

void clearActive(ModelState& s) {
  s.activeModel.reset();
  s.activeBackend.reset();
  s.activeModelPath.clear();
  s.activeModelName.clear();
}

// A model loaded by path lives only in the active slot, so it is stopped when it leaves it.
void closePathLoadedActive(ModelState& s) {
  // An empty active name is what marks a model loaded by path.
  if (s.activeModel && s.activeModelName.empty()) s.activeModel->Close();
}

void setActive(ModelState& s, std::shared_ptr<language_model::Model> m,
               std::shared_ptr<language_model::Backend> backend, std::string path, std::string name) {
  s.activeModel = std::move(m);
  s.activeBackend = std::move(backend);
  s.activeModelPath = std::move(path);
  s.activeModelName = std::move(name);
}

}  // namespace

std::optional<config::ModelConfig> configuredModel(std::string_view name) {
  // The index from findModel refers to this same copy, so it is looked up again only in this copy.
  const config::Config config = config::serverConfig();
  const auto at = config::findModel(config, name);
  if (!at) return std::nullopt;
  return config.Models[*at];
}

language_model::LoadOptions toLoadOptions(const config::LlamaCppConfig& o) {
  return language_model::LoadOptions{o.ContextSize, o.GPULayers, o.Threads, o.BatchSize, o.FlashAttention};
}

std::string modelLoadCommand(const std::string& backendName, const std::string& path) {
  return withModels([&](ModelState& held) -> std::string {
    // A path that matches a configured model's name loads that entry instead, and backendName is
    // ignored.
    if (auto configured = configuredModel(path)) return loadConfiguredModelLocked(held, *configured, true);

    auto backend = language_model::Get(backendName);
    if (!backend) return error(backend.error().text());

    struct stat st {};
    const bool statOK = ::stat(path.c_str(), &st) == 0;
    // Only ENOENT is refused here. Other stat failures fall through, skip the disk check, and are
    // then rejected by modelFitError's own stat.
    if (!statOK && errno == ENOENT) return error("Model file not found: " + path);

    if (auto channels = hw::channelManager(); channels && statOK) {
      const double sizeGB = static_cast<double>(st.st_size) * (1.0 / (1u << 30));
      auto disk = channels->Get("DISK");
      // The load is refused only when remaining disk is below a tenth of the file size. For a 20
      // GB file, that means less than 2 GB free.
      if (disk && disk->Available && 0.1 * sizeGB > disk->Remaining()) {
        return error("Insufficient disk space: model needs " + util::text::fixed(sizeGB, 1) + " GB, only " +
                     util::text::fixed(disk->Remaining(), 1) + " GB remaining");
      }
    }

    config::ModelConfig byPath;
    byPath.Name = util::path::base(path);
    byPath.Backend = backendName;
    byPath.Path = path;
    if (auto fit = modelFitError(byPath); !fit) return error(fit.error().text());

    auto loaded = (*backend)->Load(path);
    if (!loaded) return error("Model load failed: " + loaded.error().text());

    // The old path-loaded model is closed only after the new one has loaded, so a failed load
    // leaves the previous model active and running.
    closePathLoadedActive(held);
    setActive(held, std::move(*loaded), *backend, path, "");
    return util::reply::ok("Model loaded [" + backendName + "]: " + path);
  });
}

std::string loadConfiguredModelLocked(ModelState& held, const config::ModelConfig& config, bool makeActive) {
  // A model already loaded is reused without a new fit check or reload. It is only made active
  // when asked.
  if (auto it = held.loadedModels.find(config.Name); it != held.loadedModels.end()) {
    if (makeActive) {
      closePathLoadedActive(held);
      setActive(held, it->second.model, it->second.backend, it->second.path, config.Name);
    }
    return util::reply::ok("Model already loaded [" + config.Name + "]: " + config.Path);
  }

  if (auto fit = modelFitError(config); !fit) return error(fit.error().text());
  auto backend = language_model::Get(config.Backend);
  if (!backend) return error(backend.error().text());

  util::Result<std::shared_ptr<language_model::Model>> loaded;
  // Backends that accept options get the LlamaCpp settings from the config; others get a plain
  // Load of the path.
  if (auto* configurable = dynamic_cast<const language_model::ConfigurableBackend*>(backend->get())) {
    loaded = configurable->LoadWithOptions(config.Path, toLoadOptions(config.LlamaCpp));
  } else {
    loaded = (*backend)->Load(config.Path);
  }
  if (!loaded) {
    return error("Model " + util::text::goQuote(config.Name) + " failed to load: " + loaded.error().text());
  }

  // The model is stored in the map before activation, so a configured model stays loaded even when
  // makeActive is false.
  held.loadedModels[config.Name] = loadedModel{*loaded, *backend, config.Path};
  if (makeActive) {
    closePathLoadedActive(held);
    setActive(held, *loaded, *backend, config.Path, config.Name);
  }
  return util::reply::ok("Model loaded [" + config.Name + "]: " + config.Path);
}

std::string modelUseCommand(const std::string& name) {
  return withModels([&](ModelState& held) -> std::string {
    auto configured = configuredModel(name);
    if (!configured) return error("Configured model " + util::text::goQuote(name) + " not found");
    return loadConfiguredModelLocked(held, *configured, true);
  });
}

std::string modelUnloadCommand(const std::vector<std::string>& words) {
  return withModels([&](ModelState& held) -> std::string {
    // A missing or blank first word means the active model.
    if (!words.empty() && !util::text::trim(words[0]).empty()) {
      const std::string& name = words[0];
      auto it = held.loadedModels.find(name);
      if (it == held.loadedModels.end())
        return util::reply::warn("Configured model " + util::text::goQuote(name) + " is not loaded");
      it->second.model->Close();
      held.loadedModels.erase(it);
      // The slot is cleared if it held the model just closed, so it never points at a closed
      // model.
      if (held.activeModelName == name) clearActive(held);
      return util::reply::ok("Model unloaded [" + name + "]");
    }

    if (!held.activeModel) return util::reply::warn("No model loaded");
    if (!held.activeModelName.empty()) {
      const std::string name = held.activeModelName;
      // A named active model that is absent from the map still has its slot cleared.
      if (auto it = held.loadedModels.find(name); it != held.loadedModels.end()) {
        it->second.model->Close();
        held.loadedModels.erase(it);
      }
      clearActive(held);
      return util::reply::ok("Model unloaded [" + name + "]");
    }
    held.activeModel->Close();
    clearActive(held);
    return util::reply::ok("Model unloaded");
  });
}

std::string modelConfiguredListCommand() {
  return withModels([](const ModelState& held) -> std::string {
    const config::Config config = config::serverConfig();
    if (config.Models.empty())
      return util::reply::ok("No configured models. Add a models entry in config.json.");
    std::string reply = util::reply::ok("Configured Models:");
    for (const auto& m : config.Models) {
      std::string state = held.loadedModels.contains(m.Name) ? "loaded" : "unloaded";
      if (m.Name == held.activeModelName) state += ", active";
      reply += "  " + util::text::padRight(m.Name, 16) + " " + util::text::padRight(m.Backend, 10) + " [" +
               state + "] " + m.Path + "\n";
    }
    return reply;
  });
}

void autoLoadConfiguredModels() {
  withModels([](ModelState& held) {
    const config::Config config = config::serverConfig();
    for (const auto& m : config.Models) {
      if (!m.AutoLoad) continue;
      // Only the entry named as the default is made active. A failed load is logged and the loop
      // goes on with the rest.
      std::string reply = loadConfiguredModelLocked(held, m, m.Name == config.DefaultModel);
      if (util::reply::isError(reply)) util::log::err(reply);
    }
  });
}

void closeAllModels() {
  withModels([](ModelState& held) {
    for (auto& [name, loaded] : held.loadedModels)
      loaded.model->Close();
    // A named active model is already in the map and was closed above. This call only closes a
    // model loaded by path.
    closePathLoadedActive(held);
    held.loadedModels.clear();
    clearActive(held);
  });
}

}  // namespace model
