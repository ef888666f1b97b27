// Asking for approval of a guarded action in a text reply, and running an approved action from what its
// token holds. Thread-safe: keeps no state; the approval manager and the actions take their own locks.
#pragma once

#include <string>

#include "bridge/approval.h"
#include "util/json.h"

namespace bridge {

// Issues a token for `action` and `params`; answers the confirmation request (never runs the action).
std::string requestOrExecuteApproval(const std::string& action, const util::json::Value& params);
// "confirm <token>" and "mcp confirm <token>": the text after the prefix.
std::string confirmCommand(const std::string& text);
std::string executeApprovedText(const std::string& token, const pendingApproval& entry);
// The JSON "approval.confirm": the token exactly as sent.
util::json::Value executeApprovedJSON(const std::string& token);
// The unload's model name: "" when "name" is missing, else its default text form.
std::string approvalModelName(const util::json::Value& params);

}  // namespace bridge
