// The keyword router for plain-language prompts and the agent plugin that hands a prompt to it. Thread-safe:
// stateless; it only reads the plugin registry, and the tools it calls run on the caller's thread.
#pragma once

#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "mcp/plugin.h"

namespace mcp {

// True at the first word that occurs in `text` as a substring (exact, case-sensitive), false when none does.
bool containsAny(std::string_view text, std::span<const std::string_view> words);
bool containsAny(std::string_view text, std::initializer_list<std::string_view> words);

// The numbers among the white-space separated words of `text`, in order. Trailing ".,;:!?'" is dropped from
// each word first; the rest must read wholly as a number (parseFloat), within the range of a double.
std::vector<double> extractNumbers(std::string_view text);

// Picks one tool for a prompt with fixed keyword rows, or answers itself with the help text or a pointer to
// the tool to call directly. Every failure, its own or a tool's, comes back as an error.
class Agent {
 public:
  util::Result<std::string> ProcessPrompt(std::string_view prompt) const;

 private:
  util::Result<std::string> mathOp(const std::string& tool, std::string_view text) const;
  util::Result<std::string> dateAdd(std::string_view text) const;
  util::Result<std::string> dateDiff() const;
  util::Result<std::string> listDir(std::string_view text) const;
  util::Result<std::string> readFile(std::string_view text) const;
  util::Result<std::string> writeFile() const;
  util::Result<std::string> deleteFile(std::string_view text) const;
  util::Result<std::string> help() const;
};

inline constexpr Agent defaultAgent{};

// defaultAgent.ProcessPrompt: the router's entry for everything outside this module.
util::Result<std::string> ProcessPrompt(std::string_view prompt);

// The text "agent.prompt" routes for its "prompt" argument: a text as is, any other value as its JSON text;
// none for null.
std::optional<std::string> promptText(const util::json::Value& value);

// "agent": one tool, "agent.prompt", which routes its "prompt" argument.
class agentPlugin : public Plugin {
 public:
  std::string Description() const override;
  util::Result<std::string> Execute(const std::string& name, const Params& params) const override;
  std::string Name() const override;
  std::vector<Tool> Tools() const override;
};

}  // namespace mcp
