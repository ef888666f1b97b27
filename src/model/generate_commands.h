// The generation, chat and backend-list commands. Thread-safe: generation and chat hold modelsMu for the
// whole request to the model; the backend list takes no lock.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "language_model/backend.h"

namespace model {

// What a request for the active model is told when there is none.
inline constexpr std::string_view kLoadFirst = "Load a model first with 'model load <backend> <path>'";

// The sampling of a completion: `maxTokens` (0 or less means 512), temperature 0.7, top-p 0.9.
language_model::Options completionOptions(std::int64_t maxTokens);

// A token limit of 0 or less means 512.
std::string modelGenerateCommand(const std::string& prompt, std::int64_t maxTokens);
std::string modelChatCommand(const std::string& message);
std::string modelPluginsCommand();

}  // namespace model
