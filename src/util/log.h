// The console log: notices on standard output, failures on standard error. Thread-safe: each line goes out
// in one write, so lines of different threads never interleave.
#pragma once

#include <string_view>

namespace util::log {

// Writes `text` (normally one line ending in "\n") to standard output in one piece.
void out(std::string_view text);
// The same on standard error.
void err(std::string_view text);

}  // namespace util::log
