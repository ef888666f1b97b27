#include "mcp/agent.h"

#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <utility>

#include "mcp/math.h"
#include "util/json.h"
#include "util/text.h"

namespace mcp {

namespace {

using Value = util::json::Value;
using Words = std::span<const std::string_view>;

// The rows are tested in this order and the first match wins. Matching is by substring, so the order decides
// many prompts on purpose: "-" sends "multiply -2 by 3" to subtract, the "x" of "next" or "notes.txt" sends
// them to multiply, and any "/" sends a prompt to divide unless an earlier row took it.
constexpr std::array<std::string_view, 4> kHelpWords = {"help", "what can you do", "capabilities",
                                                        "commands"};
constexpr std::array<std::string_view, 5> kAddWords = {"add", "sum", "plus", "+", "total"};
constexpr std::array<std::string_view, 5> kSubtractWords = {"subtract", "minus", "difference", "-",
                                                            "take away"};
constexpr std::array<std::string_view, 6> kMultiplyWords = {"multiply", "times", "product",
                                                            "*",        "x",     "multiplied"};
constexpr std::array<std::string_view, 5> kDivideWords = {"divide", "divided", "quotient", "/", "divided by"};
constexpr std::array<std::string_view, 7> kDateWords = {"date",         "time",         "now",     "today",
                                                        "current date", "current time", "what day"};
constexpr std::array<std::string_view, 4> kDateDiffWords = {"difference", "between", "diff", "how many days"};
constexpr std::array<std::string_view, 9> kDateOffsetWords = {"after",  "later", "from now", "ahead", "next",
                                                              "before", "ago",   "earlier",  "past"};
constexpr std::array<std::string_view, 4> kPastWords = {"before", "ago", "earlier", "past"};
constexpr std::array<std::string_view, 6> kListWords = {"list", "directory", "folder",
                                                        "dir",  "files",     "contents"};
constexpr std::array<std::string_view, 7> kReadWords = {"read",    "open", "content",     "show",
                                                        "display", "view", "file content"};
constexpr std::array<std::string_view, 4> kWriteWords = {"write", "save", "create", "make file"};
constexpr std::array<std::string_view, 3> kDeleteWords = {"delete", "remove", "erase"};

// The text before the first "." of each tool name, each once, in the order of the tool list.
std::vector<std::string> toolPrefixes(const std::vector<Tool>& tools) {
  std::vector<std::string> prefixes;
  for (const auto& tool : tools) {
    auto dot = tool.Name.find('.');
    if (dot == std::string::npos) continue;
    std::string prefix = tool.Name.substr(0, dot);
    bool seen = false;
    for (const auto& known : prefixes)
      seen = seen || known == prefix;
    if (!seen) prefixes.push_back(std::move(prefix));
  }
  return prefixes;
}

// A day count from any double: truncated toward zero, saturated at the int64 limits, NaN as 0.
std::int64_t wholeDays(double value) {
  constexpr double kTwoTo63 = 9223372036854775808.0;
  if (std::isnan(value)) return 0;
  if (value >= kTwoTo63) return std::numeric_limits<std::int64_t>::max();
  if (value < -kTwoTo63) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(value);
}

// The first word that looks like a path: it holds "/", a backslash or ".". Punctuation stays on it.
std::string_view findPath(std::string_view text) {
  for (std::string_view word : util::text::fields(text)) {
    if (word.find_first_of("/\\.") != std::string_view::npos) return word;
  }
  return {};
}

}  // namespace

bool containsAny(std::string_view text, std::span<const std::string_view> words) {
  for (std::string_view word : words) {
    if (text.find(word) != std::string_view::npos) return true;
  }
  return false;
}

bool containsAny(std::string_view text, std::initializer_list<std::string_view> words) {
  return containsAny(text, std::span<const std::string_view>(words.begin(), words.size()));
}

std::vector<double> extractNumbers(std::string_view text) {
  std::vector<double> numbers;
  for (std::string_view word : util::text::fields(text)) {
    auto end = word.find_last_not_of(".,;:!?'");
    word = end == std::string_view::npos ? std::string_view{} : word.substr(0, end + 1);
    if (auto value = parseFloat(word)) numbers.push_back(*value);
  }
  return numbers;
}

util::Result<std::string> Agent::ProcessPrompt(std::string_view prompt) const {
  // From here on only the lower-cased text is used, so paths reach the file tools in lower case too.
  const std::string text = util::text::toLower(util::text::trim(prompt));

  const std::vector<Tool> tools = ListTools();
  if (tools.empty()) return util::fail("no tools available");

  if (containsAny(text, Words(kHelpWords))) return help();
  if (containsAny(text, Words(kAddWords))) return mathOp("math.add", text);
  if (containsAny(text, Words(kSubtractWords))) return mathOp("math.subtract", text);
  if (containsAny(text, Words(kMultiplyWords))) return mathOp("math.multiply", text);
  if (containsAny(text, Words(kDivideWords))) return mathOp("math.divide", text);
  if (containsAny(text, Words(kDateWords))) {
    if (containsAny(text, Words(kDateDiffWords))) return dateDiff();
    if (containsAny(text, Words(kDateOffsetWords))) return dateAdd(text);
    return CallTool("date.now", {});
  }
  if (containsAny(text, Words(kListWords))) return listDir(text);
  if (containsAny(text, Words(kReadWords))) return readFile(text);
  if (containsAny(text, Words(kWriteWords))) return writeFile();
  if (containsAny(text, Words(kDeleteWords))) return deleteFile(text);

  std::string plugins;
  for (const auto& prefix : toolPrefixes(tools))
    plugins += (plugins.empty() ? "" : ", ") + prefix;
  return util::fail("unrecognized prompt. Available plugins: " + plugins +
                    ". Examples: 'add 15 and 27', 'what day is today', 'list directory contents'");
}

util::Result<std::string> Agent::mathOp(const std::string& tool, std::string_view text) const {
  std::vector<double> numbers = extractNumbers(text);
  if (numbers.size() < 2) return util::fail("could not find two numbers. Example: 'add 15 and 27'");
  return CallTool(tool, {{"a", Value(numbers[0])}, {"b", Value(numbers[1])}});
}

util::Result<std::string> Agent::dateAdd(std::string_view text) const {
  std::vector<double> numbers = extractNumbers(text);
  if (numbers.empty()) return CallTool("date.now", {});
  // Units are not read: the number always counts days.
  std::int64_t days = wholeDays(numbers[0]);
  if (containsAny(text, Words(kPastWords))) {
    days =
        days == std::numeric_limits<std::int64_t>::min() ? std::numeric_limits<std::int64_t>::max() : -days;
  }
  return CallTool("date.calculate", {{"days", Value(static_cast<double>(days))}});
}

util::Result<std::string> Agent::dateDiff() const {
  return util::fail(
      "for date difference use the 'date.diff' tool directly: mcp call date.diff "
      "{\"date1\":\"2024-01-01\",\"date2\":\"2024-12-31\"}");
}

util::Result<std::string> Agent::listDir(std::string_view text) const {
  std::string dir = ".";
  // The last "dir" may sit inside a longer word ("directory"); the directory is whatever follows the first
  // blank after it, several words included.
  if (auto at = text.rfind("dir"); at != std::string_view::npos) {
    std::string_view rest = text.substr(at);
    if (auto blank = rest.find(' '); blank != std::string_view::npos && blank + 1 < rest.size()) {
      dir = std::string(util::text::trim(rest.substr(blank + 1)));
    }
  }
  return CallTool("file.list", {{"dir", Value(dir)}});
}

util::Result<std::string> Agent::readFile(std::string_view text) const {
  std::string_view path = findPath(text);
  if (path.empty()) return util::fail("file path not found. Example: 'read /path/to/file.txt'");
  return CallTool("file.read", {{"path", Value(std::string(path))}});
}

util::Result<std::string> Agent::writeFile() const {
  return util::fail(
      "for file writing use the 'file.write' tool directly: mcp call file.write "
      "{\"path\":\"test.txt\",\"content\":\"hello\"}");
}

util::Result<std::string> Agent::deleteFile(std::string_view text) const {
  // No approval is asked here: callers decide which prompts need one before they reach the router.
  std::string_view path = findPath(text);
  if (path.empty()) return util::fail("file path not found. Example: 'delete /path/to/file.txt'");
  return CallTool("file.delete", {{"path", Value(std::string(path))}});
}

util::Result<std::string> Agent::help() const {
  std::string out =
      "I can help with the following:\n\n"
      "  Math: add, subtract, multiply, divide\n"
      "    Example: 'add 15 and 27', 'divide 100 by 4'\n\n"
      "  Date/Time: current date, date calculations\n"
      "    Example: 'what day is today', '5 days from now'\n\n"
      "  File Operations: read, write, list, delete\n"
      "    Example: 'list directory contents', 'read /path/to/file'\n\n"
      "  System: hardware info, channels, resources\n"
      "    Example: 'show channels', 'hardware info'\n\n"
      "  MCP Tools:\n";
  const std::vector<Tool> tools = ListTools();
  // Each prefix is described by its first tool, not by its plugin.
  for (const auto& prefix : toolPrefixes(tools)) {
    for (const auto& tool : tools) {
      if (tool.Name.starts_with(prefix + ".")) {
        out += "    - " + prefix + ": " + tool.Description + "\n";
        break;
      }
    }
  }
  return out;
}

util::Result<std::string> ProcessPrompt(std::string_view prompt) {
  return defaultAgent.ProcessPrompt(prompt);
}

std::string agentPlugin::Description() const {
  return "Analyzes natural language prompts and autonomously executes appropriate tools";
}

std::string agentPlugin::Name() const {
  return "agent";
}

std::vector<Tool> agentPlugin::Tools() const {
  return {Tool{"agent.prompt",
               "Analyzes a natural language prompt and executes the appropriate tool",
               {{"prompt", ParamSchema{"string", "Natural language prompt", true, std::nullopt}}}}};
}

util::Result<std::string> agentPlugin::Execute(const std::string& name, const Params& params) const {
  if (name != "agent.prompt") return util::fail("unknown tool: " + name);
  const auto prompt = promptText(param(params, "prompt"));
  // Only the empty text counts as missing; blanks alone are routed (and not recognised).
  if (!prompt || prompt->empty()) return util::fail("prompt parameter is required");
  return ProcessPrompt(*prompt);
}

std::optional<std::string> promptText(const Value& value) {
  if (value.is_null()) return std::nullopt;
  return value.is_string() ? value.get<std::string>() : util::json::encode(value);
}

}  // namespace mcp
