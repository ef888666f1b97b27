// One client connection's loop: lines in, replies out. Thread-safe: each connection runs on its own
// thread; handlers share only what their modules guard.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace core {

// Serves one accepted connection until it ends, then closes it. `peer` is the client's address in text form.
void handleConn(int fd, std::string peer);

// The reply to a whole line as the client sent it, framed as it goes on the wire ("...\n[DONE]\n" for
// text, one JSON line for JSON), and whether the connection ends after it. Empty lines answer nothing.
struct LineReply {
  std::string wire;
  bool close = false;
};
LineReply handleLine(std::string_view rawLine);

// The longest line a client may send; a longer one ends its connection.
inline constexpr std::size_t kMaxLineBytes = 64u << 20;

}  // namespace core
