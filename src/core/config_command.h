// The "config" command: shows and edits the configuration in effect and saves it. Thread-safe: every change
// and its save run under the configuration's lock; the loaded-model test takes modelsMu first.
#pragma once

#include <string>

namespace core {

// The text after "config ", trimmed. Never fails: every error is an "[ERROR] " reply.
std::string configCommand(const std::string& text);

// The file a save writes to: the file in use, else the one under the home directory ("config.json" in the
// working directory without a home).
std::string configWritePath();

// Saves the configuration in effect to configWritePath(), making its directory first, and from then on uses
// that file. Returns `reply` when the save worked, else an error reply; a failed save leaves the record as it
// is in memory. Takes the configuration's lock: do not call it from inside config::updateServerConfig.
std::string saveServerConfig(const std::string& reply);

}  // namespace core
