// The text command table: which line reaches which handler, and how the handler's argument is cut from the
// line. Thread-safe: the table is fixed; handlers share only what their modules guard.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace core {

// The reply to one text line (already trimmed), and whether the connection ends after it.
struct TextReply {
  std::string text;
  bool close = false;
};
TextReply handleTextLine(std::string_view line);

// "model generate " arguments: an optional "--max-tokens <n> " before the prompt. A count that is no
// integer reads as 0 (the handler's default).
struct GenerateArgs {
  std::string prompt;
  std::int64_t maxTokens = 0;
};
GenerateArgs parseGenerateArgs(std::string_view rest);

}  // namespace core
