// The JSON request types: one handler per type, and the adapters they share (a command's reply text turned
// into a reply object; the approval step of the guarded types).
#include <algorithm>
#include <array>
#include <stop_token>
#include <utility>

#include "bridge/agent_runtime.h"
#include "bridge/approval.h"
#include "bridge/approved_actions.h"
#include "bridge/mcp_bridge.h"
#include "config/config.h"
#include "core/json_protocol.h"
#include "mcp/agent.h"
#include "mcp/plugin.h"
#include "model/generate_commands.h"
#include "model/loaded_models.h"
#include "model/store_commands.h"
#include "util/reply.h"
#include "util/text.h"

namespace core {
namespace {

using util::json::Record;
using util::json::Value;

// The lifetime a client is told: the manager's own, so the two cannot drift apart.
constexpr std::int64_t kExpiresInSeconds = bridge::kApprovalLifetime.count();

JSONReply errorReply(std::string message) {
  return JSONReply("error", Record(std::move(message)));
}

// A generic map's members as reply members.
JSONReply fromMap(const Value& map) {
  JSONReply reply;
  for (const auto& [key, value] : map.items())
    reply.emplace(key, Record(value));
  return reply;
}

// {"result": text} for a reply text, {"error": its message} for an "[ERROR]" text.
JSONReply resultOrError(std::string text) {
  if (util::reply::isError(text)) return errorReply(util::reply::errorMessage(text));
  return JSONReply("result", Record(std::move(text)));
}

// A confirmed model command's text, whatever its tag.
JSONReply approvedResult(std::string text) {
  JSONReply reply("approved", Record(true));
  reply.emplace("result", Record(std::move(text)));
  return reply;
}

// How a guarded type names itself in its ask object, and what it adds there.
struct Ask {
  std::string nameKey = "action";  // "tool" for "mcp.call"
  std::string name;
  JSONReply extra = {};
};

// The approval step of a guarded request, the same on both steps: without "confirm" it issues a token and
// answers the ask object; with "confirm" it spends the token, and an empty result means "go on and run".
std::optional<JSONReply> approvalStep(const jsonRequest& request, std::string_view action,
                                      const Value& params, Ask ask) {
  if (request.confirm) {
    if (auto consumed = bridge::approvals.consume(request.approval_token, action, params); !consumed)
      return errorReply(consumed.error().text());
    return std::nullopt;
  }
  auto token = bridge::approvals.request(action, params);
  if (!token) return errorReply(token.error().text());
  JSONReply reply = std::move(ask.extra);
  reply[ask.nameKey] = std::move(ask.name);
  reply["approval_token"] = std::move(*token);
  reply["confirmation_required"] = true;
  reply["expires_in_seconds"] = kExpiresInSeconds;
  return reply;
}

JSONReply ping(jsonRequest&) {
  return JSONReply{{"pong", Record(true)}};
}

JSONReply chat(jsonRequest& request) {
  const Value params{{"message", request.message}};
  if (request.confirm || bridge::chatRequiresApproval(request.message)) {
    if (auto stop = approvalStep(request, "chat", params, Ask{.name = "chat"})) return *stop;
  }
  if (auto report = bridge::hardwareReportFor(request.message))
    return JSONReply("response", Record(std::move(*report)));
  auto routed = mcp::ProcessPrompt(request.message);
  if (routed) return JSONReply("response", Record(std::move(*routed)));

  return model::withModels([&](const model::ModelState& held) {
    if (!held.activeModel) return errorReply(routed.error().text());
    auto answer = held.activeModel->Chat(request.message);
    if (!answer) return errorReply(answer.error().text());
    return JSONReply("response", Record(std::move(*answer)));
  });
}

JSONReply completion(jsonRequest& request) {
  return model::withModels([&](const model::ModelState& held) {
    if (!held.activeModel) return errorReply(std::string(model::kLoadFirst));
    auto text = held.activeModel->Generate(std::stop_token{}, request.code,
                                           model::completionOptions(request.max_tokens));
    if (!text) return errorReply(text.error().text());
    return JSONReply("completion", Record(std::move(*text)));
  });
}

JSONReply modelLoad(jsonRequest& request) {
  const std::string backend =
      request.backend.empty() ? config::serverConfig().DefaultBackend : request.backend;
  const Value params{{"backend", backend}, {"path", request.path}};
  Ask ask{.name = "model.load", .extra = {{"path", Record(request.path)}}};
  if (auto stop = approvalStep(request, "model.load", params, std::move(ask))) return *stop;
  const std::string text = model::modelLoadCommand(backend, request.path);
  if (util::reply::isOK(text)) {
    return JSONReply{{"backend", Record(backend)}, {"loaded", Record(true)}, {"path", Record(request.path)}};
  }
  return errorReply(util::reply::errorMessage(text));
}

// A "model.use" token is bound to the load of a configured model by name, the same action "model use" asks
// for; the ask object still names "model.use".
JSONReply modelUse(jsonRequest& request) {
  const Value params{{"backend", ""}, {"path", request.path}};
  if (auto stop = approvalStep(request, "model.load", params, Ask{.name = "model.use"})) return *stop;
  const std::string text = model::modelUseCommand(request.path);
  if (util::reply::isError(text)) return errorReply(util::reply::errorMessage(text));
  return JSONReply{{"selected", Record(request.path)}};
}

JSONReply agentRun(jsonRequest& request) {
  return resultOrError(bridge::agentRunCommand(request.message));
}

JSONReply modelUnload(jsonRequest& request) {
  if (auto stop = approvalStep(request, "model.unload", Value::object(), Ask{.name = "model.unload"}))
    return *stop;
  model::modelUnloadCommand({});
  return JSONReply{{"loaded", Record(false)}};
}

JSONReply modelPull(jsonRequest& request) {
  if (auto stop =
          approvalStep(request, "model.pull", Value{{"url", request.path}}, Ask{.name = "model.pull"}))
    return *stop;
  return approvedResult(model::modelPullCommand(request.path));
}

JSONReply modelSearch(jsonRequest& request) {
  return JSONReply("result", Record(model::modelSearchCommand(request.message)));
}

JSONReply modelDownload(jsonRequest& request) {
  Ask ask{.name = "model.download", .extra = {{"query", Record(request.message)}}};
  if (auto stop = approvalStep(request, "model.download", Value{{"query", request.message}}, std::move(ask)))
    return *stop;
  return approvedResult(model::modelDownloadCommand(request.message));
}

JSONReply modelRemove(jsonRequest& request) {
  if (auto stop =
          approvalStep(request, "model.remove", Value{{"name", request.path}}, Ask{.name = "model.remove"}))
    return *stop;
  return approvedResult(model::modelRemoveCommand(request.path));
}

JSONReply modelStatus(jsonRequest&) {
  return model::withModels([](const model::ModelState& held) {
    return JSONReply{{"loaded", Record(held.activeModel != nullptr)},
                     {"loaded_models", Record(static_cast<std::int64_t>(held.loadedModels.size()))},
                     {"name", Record(held.activeModelName)},
                     {"path", Record(held.activeModelPath)}};
  });
}

JSONReply mcpTools(jsonRequest&) {
  JSONReply reply;
  reply.setEncoded("tools", mcp::toolsJSON());
  return reply;
}

JSONReply mcpPlugins(jsonRequest&) {
  Record plugins = Record::array();
  for (const mcp::Plugin* plugin : mcp::List()) {
    // Members go in sorted, as a reply's are written: a Record keeps the order they are added in.
    Record entry = Record::object();
    entry["description"] = plugin->Description();
    entry["name"] = plugin->Name();
    plugins.push_back(std::move(entry));
  }
  return JSONReply{{"plugins", std::move(plugins)}};
}

JSONReply mcpCall(jsonRequest& request) {
  if (bridge::toolCallRequiresApproval(request.tool, request.params)) {
    if (auto stop =
            approvalStep(request, request.tool, request.params, Ask{.nameKey = "tool", .name = request.tool}))
      return *stop;
  }
  // Moved, not copied: the arguments may be large, and no later step reads them.
  auto result = mcp::CallTool(request.tool, mcp::toParams(std::move(request.params)));
  if (!result) return errorReply(result.error().text());
  return JSONReply("result", Record(std::move(*result)));
}

JSONReply approvalConfirm(jsonRequest& request) {
  return fromMap(bridge::executeApprovedJSON(request.approval_token));
}

// A handler may take what it needs out of the request.
using Handler = JSONReply (*)(jsonRequest&);

// Type names as matched, after lower-casing.
constexpr std::array<std::pair<std::string_view, Handler>, 16> kRequestTypes = {{
    {"ping", &ping},
    {"chat", &chat},
    {"completion", &completion},
    {"model.load", &modelLoad},
    {"model.use", &modelUse},
    {"agent.run", &agentRun},
    {"model.unload", &modelUnload},
    {"model.pull", &modelPull},
    {"model.search", &modelSearch},
    {"model.download", &modelDownload},
    {"model.remove", &modelRemove},
    {"model.status", &modelStatus},
    {"mcp.tools", &mcpTools},
    {"mcp.plugins", &mcpPlugins},
    {"mcp.call", &mcpCall},
    {"approval.confirm", &approvalConfirm},
}};

}  // namespace

JSONReply dispatchJSONRequest(jsonRequest& request) {
  const std::string type = util::text::toLower(request.type);
  for (const auto& [name, handler] : kRequestTypes) {
    if (type == name) return handler(request);
  }
  return errorReply("unknown request type: " + request.type);
}

}  // namespace core
