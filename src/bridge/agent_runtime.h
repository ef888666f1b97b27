// The planner/worker agent loop over the tool catalogue: "agent run" and "agent status". Thread-safe: keeps
// no state; takes modelsMu for each model look-up and each chat, and releases it between steps.
#pragma once

#include <string>

namespace bridge {

std::string agentRunCommand(const std::string& task);
std::string agentStatusCommand();

}  // namespace bridge
