// The generation, chat and backend-list commands. Thread-safe: generation and chat hold modelsMu for the
// whole request to the model; the backend list takes no lock.
#pragma once

#include <cstdint>
#include <string>

namespace model {

// A token limit of 0 or less means 512.
std::string modelGenerateCommand(const std::string& prompt, std::int64_t maxTokens);
std::string modelChatCommand(const std::string& message);
std::string modelPluginsCommand();

}  // namespace model
