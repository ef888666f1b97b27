#include "bridge/agent_runtime.h"

namespace bridge {

std::string agentRunCommand(const std::string&) {
  return "[ERROR] not built yet\n";
}
std::string agentStatusCommand() {
  return "[ERROR] not built yet\n";
}

}  // namespace bridge
