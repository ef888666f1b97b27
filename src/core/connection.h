// One client connection's loop and the text command table. Thread-safe: each connection runs on its own
// thread; handlers share only what their modules guard.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace core {

// Serves one accepted connection until it ends, then closes it. `peer` is the client's address in text form.
void handleConn(int fd, std::string peer);

// The reply to one text line (already trimmed), and whether the connection ends after it.
struct TextReply {
  std::string text;
  bool close = false;
};
TextReply handleTextLine(std::string_view line);

// The reply to a whole line as the client sent it, framed as it goes on the wire ("...\n[DONE]\n" for
// text, one JSON line for JSON), and whether the connection ends after it. Empty lines answer nothing.
struct LineReply {
  std::string wire;
  bool close = false;
};
LineReply handleLine(std::string_view rawLine);

// "model generate " arguments: an optional "--max-tokens <n> " before the prompt. A count that is no
// integer reads as 0 (the handler's default).
struct GenerateArgs {
  std::string prompt;
  std::int64_t maxTokens = 0;
};
GenerateArgs parseGenerateArgs(std::string_view rest);

// The longest line a client may send; a longer one ends its connection.
inline constexpr std::size_t kMaxLineBytes = 64u << 20;

}  // namespace core
