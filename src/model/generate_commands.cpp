/*
 * Runs generation and chat against the active model inside withModels, so modelsMu is held for the
 * whole request. The backend list takes no lock.
 */
#include "model/generate_commands.h"

#include <mutex>

#include "language_model/backend.h"
#include "model/loaded_models.h"
#include "util/reply.h"
#include "util/text.h"

namespace model {

language_model::Options completionOptions(std::int64_t maxTokens) {
  // Any non-positive limit falls back to 512, so both 0 and -5 give 512 tokens.
  return language_model::Options{maxTokens > 0 ? maxTokens : 512, 0.7, 0.9};
}

std::string modelGenerateCommand(const std::string& prompt, std::int64_t maxTokens) {
  return withModels([&](const ModelState& held) -> std::string {
    // Checked under the lock, so the model cannot be unloaded between this test and the Generate
    // call.
    if (!held.activeModel) return util::reply::error(kLoadFirst);
    auto completion = held.activeModel->Generate(std::stop_token{}, prompt, completionOptions(maxTokens));
    if (!completion) return util::reply::error("Inference failed: " + completion.error().text());
    return util::reply::result(*completion);
  });
}

std::string modelChatCommand(const std::string& message) {
  return withModels([&](const ModelState& held) -> std::string {
    if (!held.activeModel) return util::reply::error(kLoadFirst);
    auto reply = held.activeModel->Chat(message);
    if (!reply) return util::reply::error("Chat failed: " + reply.error().text());
    return util::reply::result(*reply);
  });
}

std::string modelPluginsCommand() {
  return util::reply::ok("Registered plugins: " + util::text::listText(language_model::List()));
}

}  // namespace model
