#include "core/config_command.h"

#include <sys/stat.h>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "model/loaded_models.h"
#include "util/error.h"
#include "util/path.h"
#include "util/reply.h"
#include "util/text.h"

namespace core {
namespace {

namespace reply = util::reply;
using util::text::goQuote;
using Words = std::vector<std::string_view>;

std::string unknownCommand() {
  return reply::error("Unknown config command. Use 'config show'.");
}

std::string notFound(std::string_view name) {
  return reply::error("Configured model " + goQuote(name) + " not found");
}

std::string writePathFor(const std::string& inUse) {
  if (!inUse.empty()) return inUse;
  if (util::path::homeDir().empty()) return "config.json";
  return config::homeConfigPath();
}

// The save for a caller that already holds the configuration's lock and hands in the record and the path in
// use. A failure leaves the record changed: the caller's edit is not undone.
std::string saveLocked(const config::Config& record, std::string& pathInUse, const std::string& success) {
  const std::string path = writePathFor(pathInUse);
  if (auto made = util::path::mkdirAll(util::path::dir(path)); !made) {
    return reply::error("Cannot create config directory: " + made.error().text());
  }
  if (auto saved = config::SaveConfig(path, record); !saved) {
    return reply::error("Cannot save config: " + saved.error().text());
  }
  pathInUse = path;
  return success;
}

std::string show() {
  // Taken under the lock so that the path and the values come from the same moment.
  return config::updateServerConfig([](const config::Config& record, const std::string& inUse) {
    return reply::ok("Config: " + writePathFor(inUse) + "\nDefault model: " + record.DefaultModel +
                     "\nAgent planner: " + record.Agent.PlannerModel +
                     "\nAgent worker: " + record.Agent.WorkerModel +
                     "\nUse: config model add <name> <path> [backend] | config model remove <name> | "
                     "config model default <name> | config agent planner|worker <name> | "
                     "config agent steps <n>");
  });
}

std::string modelAdd(const Words& words) {
  if (words.size() != 4 && words.size() != 5) {
    return reply::error("Usage: config model add <name> <path> [backend]");
  }
  const std::string name(words[2]);
  const std::string path = config::expandHome(words[3]);
  // The file holds only valid UTF-8: bad bytes would be saved as U+FFFD, and the model in memory would then
  // go by another name or path than the one in the file.
  if (!util::text::validUtf8(name)) {
    return reply::error("Configured model name " + goQuote(name) + " is not valid UTF-8");
  }
  if (!util::text::validUtf8(path))
    return reply::error("Cannot use model path " + path + ": not valid UTF-8");
  if (words.size() == 5 && !util::text::validUtf8(words[4])) {
    return reply::error("Configured model backend " + goQuote(words[4]) + " is not valid UTF-8");
  }
  return config::updateServerConfig([&](config::Config& record, std::string& inUse) {
    if (config::findModel(record, name))
      return reply::error("Configured model " + goQuote(name) + " already exists");
    // The system would read the path only up to a NUL and so vouch for a different file than the one stored.
    const bool hasNul = path.find('\0') != std::string::npos;
    struct stat st {};
    if (hasNul || ::stat(path.c_str(), &st) != 0) {
      const int err = hasNul ? EINVAL : errno;
      return reply::error("Cannot use model path " + path + ": " +
                          util::sysFail("stat", path, err).error().text());
    }
    config::ModelConfig added;
    added.Name = name;
    added.Backend = words.size() == 5 ? std::string(words[4]) : record.DefaultBackend;
    added.Path = path;
    record.Models.push_back(std::move(added));
    return saveLocked(record, inUse, reply::ok("Added configured model " + goQuote(name)));
  });
}

std::string modelRemove(const Words& words) {
  if (words.size() != 3) return reply::error("Usage: config model remove <name>");
  const std::string name(words[2]);
  // An unknown name is answered without waiting for modelsMu, which a long inference may hold.
  if (!model::configuredModel(name)) return notFound(name);
  // modelsMu first, then the configuration's lock: holding both keeps the model from being loaded between
  // the test and the removal.
  return model::withModels([&](const model::ModelState& held) {
    return config::updateServerConfig([&](config::Config& record, std::string& inUse) {
      const auto at = config::findModel(record, name);
      if (!at) return notFound(name);
      const std::string removed = record.Models[*at].Name;
      if (held.loadedModels.contains(removed)) {
        return reply::error("Model " + goQuote(name) +
                            " is loaded; restart or select/unload it before removing configuration");
      }
      record.Models.erase(record.Models.begin() + static_cast<std::ptrdiff_t>(*at));
      for (std::string* ref : {&record.DefaultModel, &record.Agent.PlannerModel, &record.Agent.WorkerModel}) {
        if (*ref == removed) ref->clear();
      }
      return saveLocked(record, inUse, reply::ok("Removed configured model " + goQuote(name)));
    });
  });
}

std::string modelDefault(const Words& words) {
  if (words.size() != 3) return reply::error("Usage: config model default <name>");
  const std::string name(words[2]);
  return config::updateServerConfig([&](config::Config& record, std::string& inUse) {
    const auto at = config::findModel(record, name);
    if (!at) return notFound(name);
    record.DefaultModel = record.Models[*at].Name;
    return saveLocked(record, inUse, reply::ok("Default model is now " + goQuote(name)));
  });
}

std::string agentSteps(std::string_view word) {
  const std::optional<std::int64_t> steps = util::text::parseInt64(word);
  if (!steps || *steps < 1 || *steps > 20) return reply::error("Agent steps must be between 1 and 20");
  return config::updateServerConfig([&](config::Config& record, std::string& inUse) {
    record.Agent.MaxSteps = *steps;
    return saveLocked(record, inUse, reply::ok("Agent step limit is now " + std::to_string(*steps)));
  });
}

std::string agentModel(std::string_view role, std::string_view name) {
  return config::updateServerConfig([&](config::Config& record, std::string& inUse) {
    const auto at = config::findModel(record, name);
    if (!at) return notFound(name);
    std::string& slot = role == "planner" ? record.Agent.PlannerModel : record.Agent.WorkerModel;
    slot = record.Models[*at].Name;
    return saveLocked(record, inUse,
                      reply::ok("Agent " + std::string(role) + " model is now " + goQuote(name)));
  });
}

}  // namespace

std::string configWritePath() {
  return writePathFor(config::serverConfigPath());
}

std::string saveServerConfig(const std::string& reply) {
  return config::updateServerConfig(
      [&](const config::Config& record, std::string& inUse) { return saveLocked(record, inUse, reply); });
}

std::string configCommand(const std::string& text) {
  const Words words = util::text::fields(text);
  // Sub-command words are matched exactly: "Show" or "MODEL" is not one.
  if (words.empty() || words[0] == "show") return show();
  if (words[0] == "model" && words.size() >= 2) {
    if (words[1] == "add") return modelAdd(words);
    if (words[1] == "remove") return modelRemove(words);
    if (words[1] == "default") return modelDefault(words);
    return unknownCommand();
  }
  if (words[0] == "agent" && words.size() == 3) {
    if (words[1] == "steps") return agentSteps(words[2]);
    if (words[1] == "planner" || words[1] == "worker") return agentModel(words[1], words[2]);
  }
  return unknownCommand();
}

}  // namespace core
