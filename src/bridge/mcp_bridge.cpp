#include "bridge/mcp_bridge.h"

#include <utility>

#include "bridge/approval.h"
#include "bridge/approved_actions.h"
#include "hw/channel.h"
#include "hw/hw_report.h"
#include "mcp/agent.h"
#include "mcp/plugin.h"
#include "util/json.h"
#include "util/reply.h"
#include "util/text.h"

namespace bridge {

namespace {

using util::json::Value;

// The argument text of "mcp call": one JSON object, or null for no arguments at all.
util::Result<Value> toolArguments(std::string_view text) {
  auto node = util::json::parseNode(text);
  if (!node) return std::unexpected(node.error());
  // A decoder without fields accepts exactly an object or null, with the reader's own wording otherwise.
  if (auto shape = util::json::ObjectDecoder{}.decode(*node); !shape) return std::unexpected(shape.error());
  if (node->isNull()) return Value();
  // Read as every generic map is, so a number too large for a double fails here instead of reaching the tool
  // (or an approval) as an infinity.
  Value args;
  if (auto read = util::json::detail::read(*node, "arguments", args); !read)
    return std::unexpected(read.error());
  return args;
}

}  // namespace

std::string channelsCommand() {
  // Start-up builds the manager before the first connection; this only covers a call before that.
  auto manager = hw::ensureChannelManager();
  return util::reply::ok("Channels:") + manager->Summary();
}

std::string mcpPluginsCommand() {
  const auto plugins = mcp::List();
  if (plugins.empty()) return util::reply::ok("No MCP plugins found");
  std::string reply = util::reply::ok("MCP Plugins:");
  for (const mcp::Plugin* plugin : plugins) {
    reply += "  " + util::text::padRight(plugin->Name(), 12) + " - " + plugin->Description() + "\n";
  }
  return reply;
}

std::string mcpToolsCommand() {
  const auto tools = mcp::ListTools();
  if (tools.empty()) return util::reply::ok("No MCP tools found");
  std::string reply = util::reply::ok("MCP Tools:");
  for (const mcp::Tool& tool : tools) {
    reply += "  " + tool.Name + "\n";
    reply += "    Description: " + tool.Description + "\n";
    if (tool.Parameters.empty()) continue;
    reply += "    Parameters:\n";
    for (const auto& [key, schema] : tool.Parameters) {
      reply += "      " + key + " (" + schema.Type + ")" + (schema.Required ? " (required)" : "") + ": " +
               schema.Description + "\n";
    }
  }
  return reply;
}

std::string mcpCallCommand(const std::string& text) {
  const std::string_view trimmed = util::text::trim(text);
  // Only a space separates the name from the arguments; a tab stays part of the name.
  const std::size_t space = trimmed.find(' ');
  const std::string name(trimmed.substr(0, space));
  if (name.empty()) return util::reply::error("Usage: mcp call <tool_name> <json_args>");
  const std::string_view argText = space == std::string_view::npos ? "{}" : trimmed.substr(space + 1);

  auto args = toolArguments(argText);
  if (!args) return util::reply::error("JSON parse error: " + args.error().text());

  if (toolCallRequiresApproval(name, *args)) {
    auto token = approvals.request(name, *args);
    if (!token) return util::reply::error(token.error().text());
    return util::reply::confirmationRequired("Tool " + util::text::goQuote(name) +
                                             " requires user approval. Repeat with: confirm " + *token);
  }
  auto result = mcp::CallTool(name, mcp::toParams(std::move(*args)));
  if (!result) return util::reply::error(result.error().text());
  return util::reply::ok(name + "\n" + *result);
}

std::optional<std::string> hardwareReportFor(std::string_view text) {
  auto manager = hw::channelManager();
  if (!manager || !mcp::containsAny(util::text::toLower(text), kHardwareWords)) return std::nullopt;
  return hw::printHardwareInfo(manager->GetHardwareInfo(), manager.get());
}

std::string mcpPromptCommand(const std::string& text) {
  // Hardware words win over approval words.
  if (auto report = hardwareReportFor(text)) return util::reply::ok(*report);
  if (chatRequiresApproval(text)) return requestOrExecuteApproval("chat", Value{{"message", text}});
  auto routed = mcp::ProcessPrompt(text);
  if (!routed) return util::reply::error(routed.error().text());
  return util::reply::ok("Result:\n" + *routed);
}

}  // namespace bridge
