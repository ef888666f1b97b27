// The planner/worker agent loop over the tool catalogue: "agent run" and "agent status". Thread-safe: keeps
// no state; takes modelsMu for each model look-up and each chat, and releases it between steps.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "language_model/backend.h"
#include "util/error.h"
#include "util/json.h"

namespace bridge {

// The planner's reply object.
struct agentDecision {
  std::string Answer;                                      // the final answer
  std::string Tool;                                        // the full name of the tool to run
  util::json::Value Params = util::json::Value::object();  // that tool's arguments; {} when missing or null
};

// "agent run <task>": the whole run, ending with the final answer, a confirmation request or an error.
std::string agentRunCommand(const std::string& task);
// "agent status": the agent's settings and the number of loaded configured models.
std::string agentStatusCommand();

// The model named by the configuration (matched without regard to case), loaded on demand without becoming
// active; the active model for an empty name.
util::Result<std::shared_ptr<language_model::Model>> agentModel(const std::string& name);
// One chat with modelsMu held for the whole inference.
util::Result<std::string> agentChat(language_model::Model& model, std::string_view prompt);
// Every registered tool as one compact JSON array of {"description","name","parameters"}.
std::string agentToolCatalog();
// The planner's reply cut to its outermost braces and decoded by the daemon's reader rules.
util::Result<agentDecision> parseAgentDecision(std::string_view reply);

// The prompts of the planner and the worker. `evidence` is empty or starts with its own newline.
std::string plannerPrompt(std::string_view catalog, std::string_view evidence, std::string_view task);
std::string workerPrompt(std::string_view task, std::string_view evidence);
// The evidence line of one successful tool call, newline first.
std::string evidenceEntry(std::int64_t step, std::string_view tool, std::string_view result);

}  // namespace bridge
