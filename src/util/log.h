// The console log: notices on standard output, failures on standard error. Thread-safe: each line goes out
// in one write, so lines of different threads never interleave.
#pragma once

#include <string_view>

namespace util::log {

// Writes `text` (normally one line ending in "\n") to standard output in one piece.
void out(std::string_view text);
// The same on standard error.
void err(std::string_view text);

// Ends the process on a fault it cannot serve through: writes `line` to standard error, then exits with
// `status` at once, without running static destructors under threads that may still be working.
[[noreturn]] void fatal(std::string_view line, int status = 1);

}  // namespace util::log
