#include "bridge/approved_actions.h"

namespace bridge {

std::string requestOrExecuteApproval(const std::string&, const util::json::Value&) {
  return "[ERROR] not built yet\n";
}
std::string confirmCommand(const std::string&) {
  return "[ERROR] not built yet\n";
}
std::string executeApprovedText(const std::string&, const pendingApproval&) {
  return "[ERROR] not built yet\n";
}
util::json::Value executeApprovedJSON(const std::string&) {
  return util::json::Value{{"error", "not built yet"}};
}
std::string approvalModelName(const util::json::Value&) {
  return "";
}

}  // namespace bridge
