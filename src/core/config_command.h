// The "config" command: shows and edits the configuration in effect and saves it. Thread-safe: every change
// and its save run under the configuration's lock; the loaded-model test takes modelsMu first.
#pragma once

#include <string>

namespace core {

// The text after "config ", trimmed.
std::string configCommand(const std::string& text);

}  // namespace core
