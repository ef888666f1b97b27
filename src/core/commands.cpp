#include "core/commands.h"

#include <variant>
#include <vector>

#include "bridge/agent_runtime.h"
#include "bridge/approved_actions.h"
#include "bridge/mcp_bridge.h"
#include "config/config.h"
#include "core/config_command.h"
#include "hw/ai_support.h"
#include "hw/hw_report.h"
#include "model/benchmark.h"
#include "model/generate_commands.h"
#include "model/loaded_models.h"
#include "model/store_commands.h"
#include "util/json.h"
#include "util/text.h"

namespace core {
namespace {

constexpr std::string_view kMcpHelp =
    "MCP (Model Context Protocol) Plugin Commands:\n"
    "  mcp plugins         - List registered plugins\n"
    "  mcp tools           - List all tools\n"
    "  mcp call <tool> <json> - Execute a tool (e.g., mcp call math.add {\"a\":5,\"b\":3})\n"
    "  mcp confirm <token>  - Confirm a file-changing tool call\n"
    "  mcp prompt <text>   - Process natural language prompt via agent\n"
    "  mcp help            - This help message\n"
    "\n"
    "Examples:\n"
    "  mcp call math.add {\"a\":10,\"b\":20}\n"
    "  mcp call date.now {}\n"
    "  mcp call file.list {\"dir\":\".\"}\n"
    "  mcp call code.format {\"language\":\"go\",\"code\":\"...\"}\n"
    "  mcp call code.validate {\"language\":\"python\",\"code\":\"...\"}\n"
    "  mcp call code.generate {\"description\":\"http server in go\"}\n"
    "  mcp prompt add 15 and 27\n"
    "  mcp prompt what day is today\n"
    "  mcp prompt list directory contents\n"
    "  mcp prompt generate a go http server\n";

// How a row's argument is cut from the line. Arguments come from the trimmed line as received, starting at
// the byte offset of the prefix's length, so they keep their case.
enum class Arg {
  None,
  Words,           // the words of the line after the first (split at runs of white space)
  Rest,            // the text after the prefix, as is (blanks right after the prefix stay)
  RestTrimmed,     // the text after the prefix, white space trimmed at both ends
  LoadWords,       // "model load": {"backend", "path"} by the line's word count
  GenerateOption,  // "model generate": an optional "--max-tokens <n> " before the prompt
  Line,            // the whole line
};

// What answers a row. A row of a guarded action (Approve) only asks for approval: the text table never runs
// one itself.
struct Fixed {
  std::string_view text;
  bool close = false;
};
struct Approve {
  std::string_view action;
  std::string_view key = {};  // the argument's member in the parameter object; none for {}
  bool emptyBackend = false;  // adds "backend": "" ("model use" loads a configured model by name)
};
using NoArg = std::string (*)();
using OneText = std::string (*)(const std::string&);
using WordList = std::string (*)(const std::vector<std::string>&);
using Generate = std::string (*)(const std::string&, std::int64_t);
using Echo = TextReply (*)(std::string_view);
using Handler = std::variant<Fixed, Approve, NoArg, OneText, WordList, Generate, Echo>;

// One row: the lower-cased line equals one of `equals`, or begins with `prefix` (which ends with a blank;
// the empty prefix takes every line).
struct Row {
  std::vector<std::string_view> equals;
  std::string_view prefix;
  Arg arg;
  Handler handler;
};

// Overloaded handlers are named through these, so the table picks the overload the row's column says.
constexpr NoArg noArg(NoArg f) {
  return f;
}
constexpr OneText oneText(OneText f) {
  return f;
}

TextReply echo(std::string_view line) {
  return TextReply{"ECHO: " + std::string(line)};
}

// In the order the lines are tested; the first row that matches decides.
// clang-format off
const std::vector<Row> kCommandTable = {
    {{"ping"},                           {},                  Arg::None,           Fixed{"pong"}},
    {{"exit", "quit"},                   {},                  Arg::None,           Fixed{"Closing connection...\n", true}},
    {{"hardware", "hw"},                 "hw ",               Arg::Words,          &hw::hwCommand},
    {{"ai", "aisupport"},                {},                  Arg::None,           noArg(&hw::checkAISupport)},
    {{},                                 "agent run ",        Arg::RestTrimmed,    &bridge::agentRunCommand},
    {{"agent status"},                   {},                  Arg::None,           &bridge::agentStatusCommand},
    {{},                                 "config ",           Arg::RestTrimmed,    &configCommand},
    {{"channels"},                       {},                  Arg::None,           &bridge::channelsCommand},
    {{},                                 "model pull ",       Arg::RestTrimmed,    Approve{"model.pull", "url"}},
    {{},                                 "model search ",     Arg::Rest,           &model::modelSearchCommand},
    {{},                                 "model download ",   Arg::RestTrimmed,    Approve{"model.download", "query"}},
    {{"model list"},                     {},                  Arg::None,           noArg(&model::modelListCommand)},
    {{"model configured", "model config"}, {},                Arg::None,           &model::modelConfiguredListCommand},
    {{},                                 "model use ",        Arg::RestTrimmed,    Approve{"model.load", "path", true}},
    {{},                                 "model validate ",   Arg::RestTrimmed,    oneText(&model::modelValidateCommand)},
    {{},                                 "model benchmark ",  Arg::RestTrimmed,    oneText(&model::modelBenchmarkCommand)},
    {{},                                 "model remove ",     Arg::RestTrimmed,    Approve{"model.remove", "name"}},
    {{},                                 "model load ",       Arg::LoadWords,      Approve{"model.load"}},
    {{},                                 "model unload ",     Arg::RestTrimmed,    Approve{"model.unload", "name"}},
    {{"model unload"},                   {},                  Arg::None,           Approve{"model.unload"}},
    {{},                                 "model generate ",   Arg::GenerateOption, &model::modelGenerateCommand},
    {{},                                 "model chat ",       Arg::Rest,           &model::modelChatCommand},
    {{"model plugins"},                  {},                  Arg::None,           &model::modelPluginsCommand},
    {{"mcp plugins", "mcp list"},        {},                  Arg::None,           &bridge::mcpPluginsCommand},
    {{"mcp tools"},                      {},                  Arg::None,           &bridge::mcpToolsCommand},
    {{},                                 "mcp call ",         Arg::Rest,           &bridge::mcpCallCommand},
    {{},                                 "mcp confirm ",      Arg::Rest,           &bridge::confirmCommand},
    {{},                                 "confirm ",          Arg::Rest,           &bridge::confirmCommand},
    {{},                                 "mcp prompt ",       Arg::Rest,           &bridge::mcpPromptCommand},
    {{"mcp", "mcp help"},                {},                  Arg::None,           Fixed{kMcpHelp}},
    {{},                                 "",                  Arg::Line,           &echo},
};
// clang-format on

// "model load <path>" takes the default backend, "model load <backend> <path>" the one given; any other
// word count asks all the same, with the default backend and an empty path.
util::json::Value loadParams(std::string_view line) {
  const auto words = util::text::fields(line);
  std::string backend = config::serverConfig().DefaultBackend;
  std::string path;
  if (words.size() == 3) {
    path = words[2];
  } else if (words.size() == 4) {
    backend = words[2];
    path = words[3];
  }
  return util::json::Value{{"backend", std::move(backend)}, {"path", std::move(path)}};
}

util::json::Value approvalParams(const Approve& approve, Arg arg, std::string_view line,
                                 std::string_view argument) {
  if (arg == Arg::LoadWords) return loadParams(line);
  util::json::Value params = util::json::Value::object();
  if (approve.emptyBackend) params["backend"] = "";
  if (!approve.key.empty()) params[std::string(approve.key)] = std::string(argument);
  return params;
}

std::vector<std::string> wordsAfterFirst(std::string_view line) {
  const auto all = util::text::fields(line);
  std::vector<std::string> out;
  for (std::size_t i = 1; i < all.size(); ++i)
    out.emplace_back(all[i]);
  return out;
}

TextReply run(const Row& row, std::string_view line, std::string_view rest) {
  std::string_view argument = rest;
  if (row.arg == Arg::RestTrimmed) argument = util::text::trim(rest);
  if (row.arg == Arg::Line) argument = line;

  struct Visitor {
    const Row& row;
    std::string_view line;
    std::string_view rest;
    std::string_view argument;

    TextReply operator()(const Fixed& f) const { return TextReply{std::string(f.text), f.close}; }
    TextReply operator()(const Approve& a) const {
      return {bridge::requestOrExecuteApproval(std::string(a.action),
                                               approvalParams(a, row.arg, line, argument))};
    }
    TextReply operator()(NoArg f) const { return {f()}; }
    TextReply operator()(OneText f) const { return {f(std::string(argument))}; }
    TextReply operator()(WordList f) const { return {f(wordsAfterFirst(line))}; }
    TextReply operator()(Generate f) const {
      GenerateArgs args = parseGenerateArgs(rest);
      return {f(args.prompt, args.maxTokens)};
    }
    TextReply operator()(Echo f) const { return f(argument); }
  };
  return std::visit(Visitor{row, line, rest, argument}, row.handler);
}

}  // namespace

GenerateArgs parseGenerateArgs(std::string_view rest) {
  constexpr std::string_view option = "--max-tokens ";
  if (!rest.starts_with(option)) return GenerateArgs{std::string(rest), 0};
  rest.remove_prefix(option.size());
  const std::size_t blank = rest.find(' ');
  GenerateArgs args;
  args.maxTokens = util::text::parseInt64(rest.substr(0, blank)).value_or(0);
  if (blank != std::string_view::npos) args.prompt = std::string(rest.substr(blank + 1));
  return args;
}

TextReply handleTextLine(std::string_view line) {
  const std::string lower = util::text::toLower(line);
  for (const Row& row : kCommandTable) {
    for (std::string_view word : row.equals) {
      if (lower == word) return run(row, line, {});
    }
    if (!row.equals.empty() && row.prefix.empty()) continue;
    if (lower.starts_with(row.prefix)) {
      // The argument starts at the prefix's byte length in the line as received (a character whose lower
      // case is shorter, such as U+212A, shifts it; that is the rule, not an accident).
      return run(row, line, line.substr(std::min(row.prefix.size(), line.size())));
    }
  }
  return echo(line);  // not reached: the last row takes every line
}

}  // namespace core
