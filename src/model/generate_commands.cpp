#include "model/generate_commands.h"

#include <mutex>

#include "language_model/backend.h"
#include "model/loaded_models.h"
#include "util/text.h"

namespace model {
namespace {

constexpr std::string_view kLoadFirst = "[ERROR] Load a model first with 'model load <backend> <path>'\n";

}  // namespace

std::string modelGenerateCommand(const std::string& prompt, std::int64_t maxTokens) {
  std::lock_guard lock(modelsMu);
  if (!activeModel) return std::string(kLoadFirst);
  const language_model::Options options{maxTokens > 0 ? maxTokens : 512, 0.7, 0.9};
  auto completion = activeModel->Generate(std::stop_token{}, prompt, options);
  if (!completion) return "[ERROR] Inference failed: " + completion.error().text() + "\n";
  return "[RESULT]\n" + *completion + "\n";
}

std::string modelChatCommand(const std::string& message) {
  std::lock_guard lock(modelsMu);
  if (!activeModel) return std::string(kLoadFirst);
  auto reply = activeModel->Chat(message);
  if (!reply) return "[ERROR] Chat failed: " + reply.error().text() + "\n";
  return "[RESULT]\n" + *reply + "\n";
}

std::string modelPluginsCommand() {
  return "[OK] Registered plugins: " + util::text::listText(language_model::List()) + "\n";
}

}  // namespace model
