#include "bridge/mcp_bridge.h"

namespace bridge {

std::string channelsCommand() {
  return "[ERROR] not built yet\n";
}
std::string mcpPluginsCommand() {
  return "[ERROR] not built yet\n";
}
std::string mcpToolsCommand() {
  return "[ERROR] not built yet\n";
}
std::string mcpCallCommand(const std::string&) {
  return "[ERROR] not built yet\n";
}
std::string mcpPromptCommand(const std::string&) {
  return "[ERROR] not built yet\n";
}

}  // namespace bridge
