#include "bridge/approved_actions.h"

#include <utility>

#include "mcp/agent.h"
#include "mcp/plugin.h"
#include "model/loaded_models.h"
#include "model/store_commands.h"
#include "util/reply.h"
#include "util/text.h"
#include "util/value_text.h"

namespace bridge {

namespace {

using util::json::Value;

constexpr std::string_view kUnknownToken = "Approval token is invalid, expired, or already used";
constexpr std::string_view kUnknownTokenJSON = "approval token is invalid, expired, or already used";

// The default text form of a stored parameter; a missing one reads as "<nil>", as a null does.
std::string paramText(const Value& params, const char* key) {
  if (!params.is_object()) return util::text::defaultText(Value());
  const auto it = params.find(key);
  return util::text::defaultText(it == params.end() ? Value() : *it);
}

// What an approved action did, before it is worded for the text or the JSON road.
struct Outcome {
  enum class Kind { Chat, Model, Tool } kind;
  bool ok = true;
  std::string text;  // the router's or tool's result or error, or the model command's whole reply
};

// Runs the action bound to a spent token, from the token's own name and stored parameters.
Outcome runApproved(const std::string& action, const Value& params) {
  using Kind = Outcome::Kind;
  if (action == "chat") {
    auto routed = mcp::ProcessPrompt(paramText(params, "message"));
    if (!routed) return {Kind::Chat, false, routed.error().text()};
    return {Kind::Chat, true, std::move(*routed)};
  }
  if (action == "model.load") {
    return {Kind::Model, true,
            model::modelLoadCommand(paramText(params, "backend"), paramText(params, "path"))};
  }
  if (action == "model.pull") return {Kind::Model, true, model::modelPullCommand(paramText(params, "url"))};
  if (action == "model.remove")
    return {Kind::Model, true, model::modelRemoveCommand(paramText(params, "name"))};
  if (action == "model.unload") {
    return {Kind::Model, true, model::modelUnloadCommand({approvalModelName(params)})};
  }
  if (action == "model.download") {
    return {Kind::Model, true, model::modelDownloadCommand(paramText(params, "query"))};
  }
  // The stored parameters are already in their read-back form, so cloneParams is a plain deep copy, and
  // unlike a copy of the value it does not recurse once per level of nesting.
  auto result = mcp::CallTool(action, mcp::toParams(cloneParams(params)));
  if (!result) return {Kind::Tool, false, result.error().text()};
  return {Kind::Tool, true, std::move(*result)};
}

}  // namespace

std::string requestOrExecuteApproval(const std::string& action, const Value& params) {
  auto token = approvals.request(action, params);
  if (!token) return util::reply::error(token.error().text());
  return util::reply::confirmationRequired("Action " + util::text::goQuote(action) +
                                           " requires user approval. Repeat with: confirm " + *token);
}

std::string confirmCommand(const std::string& text) {
  const std::string token(util::text::trim(text));
  if (token.empty()) return util::reply::error("Usage: mcp confirm <approval_token>");
  // The look-up tells which action the token stands for; the consumption inside decides who runs it.
  const auto entry = approvals.lookup(token);
  if (!entry) return util::reply::error(kUnknownToken);
  return executeApprovedText(token, *entry);
}

std::string executeApprovedText(const std::string& token, const pendingApproval& entry) {
  // Spent before the action runs: of several confirmations only one gets past this, and a failing action
  // does not give the token back.
  if (auto spent = approvals.consume(token, entry.Tool, entry.Params); !spent) {
    return util::reply::error(spent.error().text());
  }
  Outcome outcome = runApproved(entry.Tool, entry.Params);
  if (!outcome.ok) return util::reply::error(outcome.text);
  switch (outcome.kind) {
    case Outcome::Kind::Chat:
      return util::reply::ok("Result:\n" + outcome.text);
    case Outcome::Kind::Model:
      return outcome.text;
    case Outcome::Kind::Tool:
      break;
  }
  return util::reply::ok(entry.Tool + "\n" + outcome.text);
}

Value executeApprovedJSON(const std::string& token) {
  const auto entry = approvals.lookup(token);
  if (!entry) return Value{{"error", kUnknownTokenJSON}};
  if (auto spent = approvals.consume(token, entry->Tool, entry->Params); !spent) {
    return Value{{"error", spent.error().text()}};
  }
  Outcome outcome = runApproved(entry->Tool, entry->Params);
  if (!outcome.ok) return Value{{"error", std::move(outcome.text)}};
  // A model command's reply is passed on whole, whatever its tag: the approval itself went through.
  const char* key = outcome.kind == Outcome::Kind::Chat ? "response" : "result";
  return Value{{key, std::move(outcome.text)}, {"approved", true}};
}

std::string approvalModelName(const Value& params) {
  // Without a name the unload applies to the active model; a name given as null still reads "<nil>".
  if (!params.is_object() || !params.contains("name")) return "";
  return util::text::defaultText(params["name"]);
}

}  // namespace bridge
