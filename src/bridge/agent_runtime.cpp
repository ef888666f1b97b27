/*
 * The agent loop asks a planner model, step after step, for either a final answer or one tool
 * call, feeding each tool result back as evidence. agentRunCommand drives it: each step builds a
 * prompt with plannerPrompt, asks through agentChat, reads the reply with parseAgentDecision and
 * runs the tool with mcp::CallTool. A run ends at an answer, an approval request, any failure or
 * the step limit. An answer reached after tool calls may be rewritten by a separate worker model
 * in finalAnswer. Model lookup and every chat run inside model::withModels.
 */
#include "bridge/agent_runtime.h"

#include <utility>
#include <vector>

#include "bridge/approval.h"
#include "config/config.h"
#include "mcp/plugin.h"
#include "model/loaded_models.h"
#include "util/reply.h"
#include "util/text.h"

namespace bridge {

namespace {

using util::json::Record;
using util::json::Value;
using util::reply::error;

// Used when the configured MaxSteps is zero or negative.
constexpr std::int64_t kDefaultMaxSteps = 4;

// The final answer: the worker rewrites it only from tool evidence, and only when it is a model of its own
// (names compared exactly, as they stand now).
std::string finalAnswer(const std::string& task, const std::string& evidence, const std::string& answer) {
  const config::AgentConfig agent = config::serverConfig().Agent;
  // The planner's answer stands when it came before any tool ran, when no worker is configured, or
  // when the worker is the planner itself. Otherwise the worker sees only the task and the
  // evidence, not the planner's answer, and its reply replaces that answer.
  if (evidence.empty() || agent.WorkerModel.empty() || agent.WorkerModel == agent.PlannerModel) {
    return util::reply::result(answer);
  }
  auto worker = agentModel(agent.WorkerModel);
  if (!worker) return error("Agent worker unavailable: " + worker.error().text());
  auto reply = agentChat(**worker, workerPrompt(task, evidence));
  if (!reply) return error("Agent worker failed: " + reply.error().text());
  return util::reply::result(*reply);
}

}  // namespace

std::string plannerPrompt(std::string_view catalog, std::string_view evidence, std::string_view task) {
  std::string out;
  // The constant covers the fixed text. It is only a capacity hint, so a miscount costs at most
  // one reallocation.
  out.reserve(281 + catalog.size() + evidence.size() + task.size());
  out.append(
         "You are a local AI agent. Complete the user's task safely and concisely.\nAvailable tools (JSON): ")
      .append(catalog)
      .append(
          "\nReturn ONLY one JSON object: {\"answer\":\"final answer\"} OR "
          "{\"tool\":\"tool.name\",\"params\":{...}}.\nNever invent a tool. Use tools only when needed. "
          "Tool results so far: ")
      .append(evidence)
      .append("\nUser task: ")
      .append(task);
  return out;
}

std::string workerPrompt(std::string_view task, std::string_view evidence) {
  std::string out =
      "Answer the user's task concisely using the tool evidence below. Do not claim actions that are not in "
      "the evidence.\nTask: ";
  out.append(task).append("\nEvidence:").append(evidence);
  return out;
}

std::string evidenceEntry(std::int64_t step, std::string_view tool, std::string_view result) {
  // Each entry begins with a line feed, so the evidence is one line per step. For example, step 2
  // of tool "fs.read" returning "x" gives "\nStep 2: fs.read returned: x".
  std::string out = "\nStep " + std::to_string(step) + ": ";
  out.append(tool).append(" returned: ").append(result);
  return out;
}

std::string agentStatusCommand() {
  return model::withModels([](const model::ModelState& held) {
    const config::AgentConfig agent = config::serverConfig().Agent;
    return util::reply::ok(
        "Agent: planner=" + (agent.PlannerModel.empty() ? std::string("active model") : agent.PlannerModel) +
        " worker=" + (agent.WorkerModel.empty() ? std::string("planner model") : agent.WorkerModel) +
        " max_steps=" + std::to_string(agent.MaxSteps) +
        " loaded_models=" + std::to_string(held.loadedModels.size()));
  });
}

util::Result<std::shared_ptr<language_model::Model>> agentModel(const std::string& name) {
  return model::withModels(
      [&](model::ModelState& held) -> util::Result<std::shared_ptr<language_model::Model>> {
        // An empty name means whichever model is active now; the call fails when none is loaded.
        if (name.empty()) {
          if (!held.activeModel) {
            return util::fail("no agent model is loaded; configure agent.planner_model or load a model");
          }
          return held.activeModel;
        }
        auto configured = model::configuredModel(name);
        if (!configured) {
          return util::fail("configured agent model " + util::text::goQuote(name) + " was not found");
        }
        // Loaded for the agent only, if it is not loaded yet: the active model is neither closed nor
        // replaced.
        const std::string reply = model::loadConfiguredModelLocked(held, *configured, false);
        // The load reports through a reply string: an error reply becomes a failure carrying its
        // message. On success, at() relies on the load having put the configured name into
        // loadedModels.
        if (util::reply::isError(reply)) return util::fail(util::reply::errorMessage(reply));
        return held.loadedModels.at(configured->Name).model;
      });
}

util::Result<std::string> agentChat(language_model::Model& model, std::string_view prompt) {
  // The chat itself also runs inside withModels, for as long as the model takes to reply.
  return model::withModels([&](model::ModelState&) { return model.Chat(prompt); });
}

std::string agentToolCatalog() {
  Record catalog = Record::array();
  for (const mcp::Tool& tool : mcp::ListTools()) {
    // Not mcp::toJson(Tool): the planner has always seen the members in sorted order.
    Record entry = Record::object();
    entry["description"] = tool.Description;
    entry["name"] = tool.Name;
    Record parameters = Record::object();
    for (const auto& [key, schema] : tool.Parameters)
      parameters[key] = mcp::toJson(schema);
    entry["parameters"] = std::move(parameters);
    catalog.push_back(std::move(entry));
  }
  return util::json::encode(catalog);
}

util::Result<agentDecision> parseAgentDecision(std::string_view reply) {
  std::string_view text = util::text::trim(reply);
  // Text the model wrote around the object is cut off, keeping the span from the first '{' to the
  // last '}'. For example, "Sure: {\"answer\":\"hi\"} ok" becomes {"answer":"hi"}. Without such a
  // pair, the whole trimmed reply is parsed.
  if (const auto open = text.find('{'); open != std::string_view::npos) {
    if (const auto close = text.rfind('}'); close != std::string_view::npos && close > open) {
      text = text.substr(open, close - open + 1);
    }
  }

  agentDecision decision;
  auto node = util::json::parseNode(text);
  if (!node) return util::wrap("agent returned invalid JSON", node.error());
  util::json::ObjectDecoder decoder;
  decoder.text("answer", decision.Answer).text("tool", decision.Tool).map("params", decision.Params);
  if (auto status = decoder.decode(*node); !status) {
    return util::wrap("agent returned invalid JSON", status.error());
  }
  // A reply with both members set is accepted, and agentRunCommand then takes the answer, since it
  // checks that first.
  if (decision.Answer.empty() && decision.Tool.empty()) {
    return util::fail("agent returned neither answer nor tool");
  }
  // Missing or non-object params become an empty object, so the tool call always receives an
  // object.
  if (!decision.Params.is_object()) decision.Params = Value::object();
  return decision;
}

std::string agentRunCommand(const std::string& task) {
  if (util::text::trim(task).empty()) return error("Usage: agent run <task>");

  const config::AgentConfig settings = config::serverConfig().Agent;
  // Chosen once: the run keeps this object even if the model is unloaded meanwhile (its chat then fails).
  auto planner = agentModel(settings.PlannerModel);
  if (!planner) return error("Agent unavailable: " + planner.error().text());

  const std::int64_t maxSteps = settings.MaxSteps > 0 ? settings.MaxSteps : kDefaultMaxSteps;
  // The same tools for every step of the run.
  const std::string catalog = agentToolCatalog();
  std::string evidence;

  for (std::int64_t step = 1; step <= maxSteps; ++step) {
    const std::string prompt = plannerPrompt(catalog, evidence, task);
    auto reply = agentChat(**planner, prompt);
    if (!reply) return error("Agent planning failed: " + reply.error().text());

    auto decision = parseAgentDecision(*reply);
    if (!decision) return error(decision.error().text() + ". Raw model response: " + *reply);
    if (!decision->Answer.empty()) return finalAnswer(task, evidence, decision->Answer);

    // A tool that needs approval ends this run with a confirmation prompt instead of a call. The
    // steps already done are not part of that reply.
    if (toolCallRequiresApproval(decision->Tool, decision->Params)) {
      auto token = approvals.request(decision->Tool, decision->Params);
      if (!token) return error("Agent approval request failed: " + token.error().text());
      return util::reply::confirmationRequired("Agent wants to run " + util::text::goQuote(decision->Tool) +
                                               ". Review and confirm with: confirm " + *token);
    }

    // The params are moved out here; after this only the tool name is read from the decision.
    auto result = mcp::CallTool(decision->Tool, mcp::toParams(std::move(decision->Params)));
    if (!result) {
      return error("Agent tool " + util::text::goQuote(decision->Tool) + " failed: " + result.error().text());
    }
    // The result reaches the planner in the next step's prompt. If this was the last step, nothing
    // reads it and the loop falls through to the step-limit error.
    evidence += evidenceEntry(step, decision->Tool, *result);
  }
  // Reached only when every one of the maxSteps steps ended in a successful tool call.
  return error("Agent reached its configured step limit (" + std::to_string(maxSteps) +
               ") without a final answer");
}

}  // namespace bridge
