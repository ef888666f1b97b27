/*
 * Exercises the natural-language router in mcp. Each prompt is sent through ProcessPrompt or the
 * agent.prompt tool, and the test checks the returned text and which single tool, with which JSON
 * arguments, reached a plugin. Every plugin the fixture registers is wrapped in Recording, which
 * appends to the shared calls vector before delegating, so checks clear that vector before each
 * prompt. The AgentTest fixture builds a temporary HOME, working directory and TMPDIR with known
 * files, registers the four built-in plugins, and undoes all of it in TearDown. The last tests
 * cover the agent plugin's schema, start-up registration and number extraction.
 */
#include "mcp/agent.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "mcp/builtins.h"
#include "mcp/date.h"
#include "mcp/file.h"
#include "mcp/math.h"
#include "util/json.h"

namespace {

namespace fs = std::filesystem;
using ::testing::StartsWith;
using Value = util::json::Value;

// Every tool call that reaches a plugin, in order.
struct Call {
  std::string tool;
  Value params;
};
// Shared by every Recording instance and read directly by the tests. Nothing clears it
// automatically, so each check clears it before the prompt it inspects.
std::vector<Call> calls;

// Wraps a real plugin and records what the router asks of it.
class Recording : public mcp::Plugin {
 public:
  explicit Recording(std::unique_ptr<mcp::Plugin> inner) : inner_(std::move(inner)) {}
  std::string Description() const override { return inner_->Description(); }
  util::Result<std::string> Execute(const std::string& name, const mcp::Params& params) const override {
    // Recorded before delegation, so a call that the inner plugin then rejects still appears in
    // calls.
    calls.push_back({name, Value(params)});
    return inner_->Execute(name, params);
  }
  std::string Name() const override { return inner_->Name(); }
  std::vector<mcp::Tool> Tools() const override { return inner_->Tools(); }

 private:
  std::unique_ptr<mcp::Plugin> inner_;
};

// Tool names whose prefixes differ from the plugin's name, repeat, come out of order, or are missing.
class Oddly : public mcp::Plugin {
 public:
  std::string Description() const override { return "odd names"; }
  util::Result<std::string> Execute(const std::string&, const mcp::Params&) const override { return "odd"; }
  std::string Name() const override { return "zz"; }
  // zz.one and zz.three share a prefix, yy.two brings a prefix that matches no plugin name, and
  // nodot has no prefix. The listing test expects zz then yy, each described by its first tool.
  std::vector<mcp::Tool> Tools() const override {
    return {{"zz.one", "first zz tool", {}},
            {"yy.two", "first yy tool", {}},
            {"zz.three", "second zz tool", {}},
            {"nodot", "no prefix", {}}};
  }
};

// The plugin list in kUnrecognized matches the four plugins registered by the fixture, in
// registration order.
const std::string kUnrecognized =
    "unrecognized prompt. Available plugins: agent, date, file, math. Examples: 'add 15 and 27', "
    "'what day is today', 'list directory contents'";
const std::string kNoNumbers = "could not find two numbers. Example: 'add 15 and 27'";
const std::string kDateDiff =
    "for date difference use the 'date.diff' tool directly: mcp call date.diff "
    "{\"date1\":\"2024-01-01\",\"date2\":\"2024-12-31\"}";
const std::string kWrite =
    "for file writing use the 'file.write' tool directly: mcp call file.write "
    "{\"path\":\"test.txt\",\"content\":\"hello\"}";
const std::string kReadPath = "file path not found. Example: 'read /path/to/file.txt'";
const std::string kDeletePath = "file path not found. Example: 'delete /path/to/file.txt'";
const std::string kHelpHead =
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
const std::string kHelpTools =
    "    - agent: Analyzes a natural language prompt and executes the appropriate tool\n"
    "    - date: Shows the current date and time\n"
    "    - file: Reads the contents of a file\n"
    "    - math: Adds two numbers\n";
// kDate and kNow are regular expressions, used only by cases whose pattern flag is set.
const std::string kDate = R"(\d{2} [A-Z][a-z]+ \d{4}, [A-Z][a-z]+day)";
const std::string kNow = "Now: " + kDate + R"( \d{2}:\d{2}:\d{2})";
// The expected listing of the fixture's working directory, in byte order, so names starting with
// upper case come before lower-case ones.
const std::string kWorkListing =
    "  [FIL] Notes.MD (6 bytes)\n"
    "  [DIR] called my notes\n"
    "  [FIL] config.yaml (11 bytes)\n"
    "  [DIR] contents\n"
    "  [FIL] notes.md (6 bytes)\n"
    "  [FIL] old.log (4 bytes)\n"
    "  [FIL] readme.md (9 bytes)\n"
    "  [DIR] src\n";

// Creates missing parent directories first, then writes in binary mode so the byte counts in the
// listings match exactly; for example, "# readme\n" is 9 bytes.
void writeFile(const fs::path& path, const std::string& content) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

// Distinguishes an unset variable from an empty one, so restoreEnv can unset what was unset rather
// than set it to empty.
std::optional<std::string> getEnv(const char* name) {
  const char* value = std::getenv(name);
  return value ? std::optional<std::string>(value) : std::nullopt;
}

void restoreEnv(const char* name, const std::optional<std::string>& value) {
  if (value) {
    setenv(name, value->c_str(), 1);
  } else {
    unsetenv(name);
  }
}

// The file tools need a world of their own: base/home is HOME, base/work the working directory and base/tmp
// TMPDIR, each holding known files. The real HOME, TMPDIR and working directory come back afterwards.
class AgentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    savedHome_ = getEnv("HOME");
    savedTmp_ = getEnv("TMPDIR");
    savedCwd_ = fs::current_path();

    // mkdtemp replaces the trailing XXXXXX in place, which is why it gets the string's writable
    // buffer. canonical then resolves any symlinks in the temp path, so expected paths built from
    // base_ and work_ are fully resolved.
    std::string pattern = (fs::temp_directory_path() / "agent_test.XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    base_ = fs::canonical(pattern);
    work_ = base_ / "work";
    fs::create_directories(base_ / "home");
    fs::create_directories(base_ / "tmp");
    writeFile(work_ / "config.yaml", "port: 8080\n");
    writeFile(work_ / "readme.md", "# readme\n");
    writeFile(work_ / "notes.md", "lower\n");
    writeFile(work_ / "Notes.MD", "upper\n");
    writeFile(work_ / "old.log", "old\n");
    writeFile(work_ / "contents" / "a.txt", "hello");
    writeFile(work_ / "src" / "main.go", "package main\n");
    writeFile(work_ / "called my notes" / "todo.md", "milk");

    // The environment and working directory switch only after all files exist. recordHomeDir runs
    // after HOME changes here, and again in TearDown after HOME is restored.
    setenv("HOME", (base_ / "home").c_str(), 1);
    setenv("TMPDIR", (base_ / "tmp").c_str(), 1);
    fs::current_path(work_);
    mcp::recordHomeDir();
    // Replaces the registry with Recording-wrapped plugins and drops any calls recorded earlier.
    registerPlugins(false);
    calls.clear();
  }

  void TearDown() override {
    // Restores the working directory and environment, then re-registers the built-ins so later
    // tests see the default registry. remove_all takes an error_code so a cleanup failure cannot
    // throw out of TearDown.
    fs::current_path(savedCwd_);
    restoreEnv("HOME", savedHome_);
    restoreEnv("TMPDIR", savedTmp_);
    mcp::recordHomeDir();
    mcp::registerBuiltins();
    std::error_code ignored;
    fs::remove_all(base_, ignored);
  }

  // Registration order is the order in which the router names plugins in its messages, so agent,
  // date, file and math come first and Oddly, when asked for, comes last.
  static void registerPlugins(bool withOddNames) {
    mcp::resetRegistry();
    mcp::Register(std::make_unique<Recording>(std::make_unique<mcp::agentPlugin>()));
    mcp::Register(std::make_unique<Recording>(std::make_unique<mcp::datePlugin>()));
    mcp::Register(std::make_unique<Recording>(std::make_unique<mcp::filePlugin>()));
    mcp::Register(std::make_unique<Recording>(std::make_unique<mcp::mathPlugin>()));
    if (withOddNames) mcp::Register(std::make_unique<Oddly>());
  }

  // Replaces every {base} and {work} in an expected text with the fixture paths; for example, the
  // access-denied text of the "delete .." case names the temporary base directory.
  std::string expand(std::string text) const {
    for (const auto& [key, value] : {std::pair{std::string("{base}"), base_.string()},
                                     std::pair{std::string("{work}"), work_.string()}}) {
      for (auto at = text.find(key); at != std::string::npos; at = text.find(key))
        text.replace(at, key.size(), value);
    }
    return text;
  }

  fs::path base_, work_;

 private:
  std::optional<std::string> savedHome_, savedTmp_;
  fs::path savedCwd_;
};

struct PromptCase {
  std::string prompt;
  std::string tool;  // the one tool the router calls; empty when it answers by itself
  std::string args;  // the arguments that tool receives, as JSON
  std::string want;  // the result text, or the error text when `fails`
  bool fails = false;
  bool pattern = false;  // `want` is a regular expression (dates and platform error texts)
};

TEST_F(AgentTest, RoutesEachPromptToItsToolInRowOrder) {
  // The result text holds literal parentheses, so they are escaped here; future("5") matches
  // "Future (5 days): " followed by a kDate date.
  auto future = [&](const std::string& n) { return "Future \\(" + n + " days\\): " + kDate; };
  auto past = [&](const std::string& n) { return "Past \\(" + n + " days\\): " + kDate; };
  // Worked values in the date rows: weeks are not converted, so "2 weeks" sends 2; 2.9 is
  // truncated to 2 and nan becomes 0. 1e300 and inf saturate to the largest and negated largest
  // 64-bit values, which date.calculate then rejects.
  const std::vector<PromptCase> cases = {
      // Arithmetic: the first two numbers, whatever follows.
      {"add 15 and 27", "math.add", R"({"a":15,"b":27})", "42.00"},
      {"sum of 1, 2 and 3", "math.add", R"({"a":1,"b":2})", "3.00"},
      {"  ADD 1.5 AND 2!  ", "math.add", R"({"a":1.5,"b":2})", "3.50"},
      {"Divide 100 by 4", "math.divide", R"({"a":100,"b":4})", "25.00"},
      {"divide 1 by 0", "math.divide", R"({"a":1,"b":0})", "division by zero", true},
      {"what is 2 x 3", "math.multiply", R"({"a":2,"b":3})", "6.00"},
      {"what is 2 * 3", "math.multiply", R"({"a":2,"b":3})", "6.00"},
      {"2*3", "", "", kNoNumbers, true},
      {"add 3 and -4", "math.add", R"({"a":3,"b":-4})", "-1.00"},
      // Earlier rows win even where a later one reads better; these are intended.
      {"multiply -2 by 3", "math.subtract", R"({"a":-2,"b":3})", "-5.00"},
      {"difference between 2024-01-01 and 2024-12-31", "", "", kNoNumbers, true},
      {"what date was -2 days ago", "", "", kNoNumbers, true},
      {"next friday", "", "", kNoNumbers, true},
      {"read notes.txt", "", "", kNoNumbers, true},
      {"read /etc/hosts", "", "", kNoNumbers, true},
      {"read /path/to/file", "", "", kNoNumbers, true},
      {"help me add 2 and 3", "", "", kHelpHead + kHelpTools},
      // Dates.
      {"what time is it", "date.now", "{}", kNow, false, true},
      {"what day is today", "date.now", "{}", kNow, false, true},
      {"I know", "date.now", "{}", kNow, false, true},
      {"what date is 5 days from now", "date.calculate", R"({"days":5})", future("5"), false, true},
      {"what date was 3 days ago", "date.calculate", R"({"days":-3})", past("-3"), false, true},
      {"the date 3 days before today", "date.calculate", R"({"days":-3})", past("-3"), false, true},
      {"what date is 2 weeks from now", "date.calculate", R"({"days":2})", future("2"), false, true},
      {"what date is 2.9 days from now", "date.calculate", R"({"days":2})", future("2"), false, true},
      {"what date is nan days from now", "date.calculate", R"({"days":0})", future("0"), false, true},
      {"what date is 1e300 days from now", "date.calculate", R"({"days":9223372036854775807})",
       "invalid 'days' parameter: .*", true, true},
      {"what date was inf days ago", "date.calculate", R"({"days":-9223372036854775807})",
       "invalid 'days' parameter: .*", true, true},
      {"how many days between today and friday", "", "", kDateDiff, true},
      {"5 days ago", "", "", kUnrecognized, true},
      // Directories: whatever follows the first blank after the last "dir".
      {"list files", "file.list", R"({"dir":"."})", kWorkListing},
      {"what is in this folder", "file.list", R"({"dir":"."})", kWorkListing},
      {"list directory", "file.list", R"({"dir":"."})", kWorkListing},
      {"list dir\tsrc", "file.list", R"({"dir":"."})", kWorkListing},
      {"list dir src", "file.list", R"({"dir":"src"})", "  [FIL] main.go (13 bytes)\n"},
      {"display contents of dir src", "file.list", R"({"dir":"src"})", "  [FIL] main.go (13 bytes)\n"},
      {"list directory contents", "file.list", R"({"dir":"contents"})", "  [FIL] a.txt (5 bytes)\n"},
      {"list the directory called my notes", "file.list", R"({"dir":"called my notes"})",
       "  [FIL] todo.md (4 bytes)\n"},
      // Reading: the first word holding "/", "\" or ".", lower-cased like the rest of the prompt.
      {"read config.yaml", "file.read", R"({"path":"config.yaml"})", "port: 8080\n"},
      {"open readme.md", "file.read", R"({"path":"readme.md"})", "# readme\n"},
      {"read Notes.MD", "file.read", R"({"path":"notes.md"})", "lower\n"},
      {"read ÄRGER.MD", "file.read", R"({"path":"ärger.md"})", "cannot read file: .*", true, true},
      {"read notes", "", "", kReadPath, true},
      {"show channels", "", "", kReadPath, true},
      {"delete notes", "", "", kDeletePath, true},
      {"delete ..", "file.delete", R"({"path":".."})",
       "access denied: {base} (only home, cwd and tmp directories are allowed)", true},
      {"write a poem", "", "", kWrite, true},
      {"save this", "", "", kWrite, true},
      // Nothing matches.
      {"hardware info", "", "", kUnrecognized, true},
      {"generate a go http server", "", "", kUnrecognized, true},
      {"", "", "", kUnrecognized, true},
      {" \t ", "", "", kUnrecognized, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("prompt: " + c.prompt);
    // Cleared for each case so the size check below sees only the calls caused by this prompt.
    calls.clear();
    auto got = mcp::ProcessPrompt(c.prompt);
    ASSERT_EQ(got.has_value(), !c.fails) << (got ? *got : got.error().text());
    // Results and errors are reduced to one text so a single comparison covers both outcomes.
    const std::string& text = got ? *got : got.error().text();
    std::string want = expand(c.want);
    if (c.pattern) {
      EXPECT_TRUE(std::regex_match(text, std::regex(want))) << text;
    } else {
      EXPECT_EQ(text, want);
    }
    if (c.tool.empty()) {
      // The streamed calls.front() is evaluated only when the expectation fails, that is, only
      // when calls is non-empty.
      EXPECT_TRUE(calls.empty()) << calls.front().tool;
    } else {
      ASSERT_EQ(calls.size(), 1u);
      EXPECT_EQ(calls[0].tool, c.tool);
      // Both sides pass through the same encoder, so only the values matter, not the spacing or
      // layout of the expected JSON.
      EXPECT_EQ(util::json::encode(calls[0].params), util::json::encode(*util::json::parse(c.args)));
    }
  }
  // The failed read above must not have created anything.
  EXPECT_FALSE(fs::exists(work_ / "ärger.md"));
}

TEST_F(AgentTest, DeletesThroughTheRouterWithoutAskingAndOnlyTheNamedFile) {
  // The router deletes at once, without a confirmation step, and reports the absolute path built
  // from the working directory.
  auto deleted = mcp::ProcessPrompt("delete old.log");
  ASSERT_TRUE(deleted) << deleted.error().text();
  EXPECT_EQ(*deleted, "Deleted: " + (work_ / "old.log").string());
  EXPECT_FALSE(fs::exists(work_ / "old.log"));
  EXPECT_TRUE(fs::exists(work_ / "readme.md"));

  // Through the plugin as well; the path arrives lower-cased, so the upper-case twin survives.
  auto erased = mcp::CallTool("agent.prompt", {{"prompt", "Erase Notes.MD"}});
  ASSERT_TRUE(erased) << erased.error().text();
  EXPECT_EQ(*erased, "Deleted: " + (work_ / "notes.md").string());
  EXPECT_FALSE(fs::exists(work_ / "notes.md"));
  EXPECT_TRUE(fs::exists(work_ / "Notes.MD"));

  // A second delete of a file that is already gone surfaces the file plugin's error rather than a
  // router message.
  auto again = mcp::ProcessPrompt("remove old.log");
  ASSERT_FALSE(again);
  EXPECT_THAT(again.error().text(), StartsWith("cannot delete file: "));
}

TEST_F(AgentTest, PluginListsFromTheToolNamesInListingOrder) {
  // The message and the help name each prefix once, in the order of the tool list, each described by its
  // first tool; a name without "." names no plugin.
  registerPlugins(true);
  auto unknown = mcp::ProcessPrompt("hardware info");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(
      unknown.error().text(),
      "unrecognized prompt. Available plugins: agent, date, file, math, zz, yy. Examples: 'add 15 and 27', "
      "'what day is today', 'list directory contents'");
  auto help = mcp::ProcessPrompt("What can you do?");
  ASSERT_TRUE(help);
  EXPECT_EQ(*help, kHelpHead + kHelpTools + "    - zz: first zz tool\n    - yy: first yy tool\n");

  // With an empty registry every prompt fails with the same message, including help and
  // arithmetic; TearDown restores the built-ins afterwards.
  mcp::resetRegistry();
  for (const char* prompt : {"help", "add 1 and 2", "gibberish"}) {
    auto none = mcp::ProcessPrompt(prompt);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().text(), "no tools available");
  }
}

TEST_F(AgentTest, AgentPluginRoutesItsPromptArgument) {
  mcp::agentPlugin plugin;
  EXPECT_EQ(plugin.Name(), "agent");
  EXPECT_EQ(plugin.Description(),
            "Analyzes natural language prompts and autonomously executes appropriate tools");
  ASSERT_EQ(plugin.Tools().size(), 1u);
  // The schema encodes name, description and a parameters object in which prompt is a required
  // string.
  EXPECT_EQ(util::json::encode(mcp::toJson(plugin.Tools()[0])),
            R"({"name":"agent.prompt","description":"Analyzes a natural language prompt and executes the )"
            R"(appropriate tool","parameters":{"prompt":{"type":"string","description":"Natural language )"
            R"(prompt","required":true}}})");

  const std::string kRequired = "prompt parameter is required";
  // Null and empty prompts count as missing, while a whitespace-only prompt passes through to the
  // router. Extra keys are ignored.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"prompt":"add 2 and 3"})", "5.00"},
      {R"({"prompt":"what is 2 x 3","extra":true})", "6.00"},
      {R"({})", kRequired},
      {R"({"prompt":null})", kRequired},
      {R"({"prompt":""})", kRequired},
      {R"({"prompt":"   "})", kUnrecognized},
      {R"({"prompt":42})", kUnrecognized},        // routed as the text 42
      {R"({"prompt":["add",2,3]})", kNoNumbers},  // routed as ["add",2,3]
  };
  for (const auto& [args, want] : cases) {
    SCOPED_TRACE(args);
    // Goes through the registry, so the Recording wrapper around the fixture's agent plugin sees
    // the call; the direct Execute below bypasses the registry.
    auto got = mcp::CallTool("agent.prompt", util::json::parse(args)->get<mcp::Params>());
    EXPECT_EQ(got ? *got : got.error().text(), want);
  }

  // Execute checks the full tool name, so a name with the agent prefix other than agent.prompt is
  // refused.
  auto wrong = plugin.Execute("agent.run", {{"prompt", "add 2 and 3"}});
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().text(), "unknown tool: agent.run");
}

// Uses no fixture, so it runs in the process's real HOME and working directory. It only checks
// that registerBuiltins makes agent.prompt callable.
TEST(AgentRegistration, StartUpRegistersTheAgentPlugin) {
  mcp::registerBuiltins();
  auto got = mcp::CallTool("agent.prompt", {{"prompt", "add 2 and 3"}});
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(*got, "5.00");
}

TEST(ExtractNumbers, KeepsWholeWordsThatReadAsNumbers) {
  // Once trailing punctuation is stripped, each word must parse entirely as a number. Hex floats,
  // single underscores and signed infinities are accepted. Currency, percent, operators, thousands
  // commas, quoted numbers, the overflowing 1e999, doubled underscores, plain hex integers and
  // dates yield nothing.
  const std::vector<std::pair<std::string, std::vector<double>>> cases = {
      {"1, 2. 3; 4: 5! 6? 7' 8.,!", {1, 2, 3, 4, 5, 6, 7, 8}},
      {"-2 +3 1.5e3 .5 5. 1E-2", {-2, 3, 1500, 0.5, 5, 0.01}},
      {"0x1p4 1_000 INF -infinity",
       {16, 1000, std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()}},
      {"7\u30008\u00a09", {7, 8, 9}},  // Unicode white space separates words
      {"$5 10% 2*3 15+27 1,000 '3' 1e999 1__0 0x10 2024-01-01 . ,", {}},
  };
  for (const auto& [text, want] : cases) {
    EXPECT_EQ(mcp::extractNumbers(text), want) << text;
  }
  // NaN is checked apart from the table because it never compares equal, so vector equality could
  // not match it.
  auto nan = mcp::extractNumbers("nan");
  ASSERT_EQ(nan.size(), 1u);
  EXPECT_TRUE(std::isnan(nan[0]));
}

}  // namespace
