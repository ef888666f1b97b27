/*
 * Tests the bridge's text commands: mcp call, mcp prompt, confirm, channels and the plugin and
 * tool listings, each of which answers with a reply that opens with a status tag such as "[OK]" or
 * "[ERROR]". Every test runs on BridgeTest, so the built-in plugins and the recording probe plugin
 * are registered and the probe's record is cleared first. Guarded tools and approval-worded
 * prompts run nothing at first. Their reply carries a token, the pending entry is read back
 * through approvals.lookup, and only confirmCommand with that token runs the action. Files meant
 * for deletion live in a Scratch directory, and prompts that name files run inside InDirectory so
 * their relative names resolve there.
 */
#include "bridge/mcp_bridge.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "bridge/approved_actions.h"
#include "hw/channel.h"
#include "hw/hw_report.h"
#include "support/approval.h"
#include "support/paths.h"
#include "support/small_stack.h"
#include "unit/bridge/bridge_fixture.h"
#include "unit/hw/probe_fixture.h"

namespace bridge {
namespace {

using testsupport::exists;
using testsupport::tokenOf;

using testing::BridgeTest;
using testing::probe;
using util::json::Value;

// A scratch directory inside the sandbox's temporary root.
struct Scratch {
  // mkdtemp rewrites the trailing XXXXXX in the string's own buffer, so afterwards pattern holds
  // the name of the directory it created. A failure aborts the program.
  Scratch() {
    std::string pattern = std::filesystem::temp_directory_path().string() + "/kelv-bridge-XXXXXX";
    if (!::mkdtemp(pattern.data())) std::abort();
    path = pattern;
  }
  // The error_code overload keeps the destructor from throwing; a failed removal is ignored.
  ~Scratch() {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
  }
  // Returns the full path so tests can check that the file exists and compare it with replies. The
  // temporary stream is flushed and closed at the end of the statement.
  std::string write(const std::string& name, const std::string& content) const {
    std::string file = path + "/" + name;
    std::ofstream(file) << content;
    return file;
  }
  std::string path;
};

// The keyword router reaches files only by relative names (a "/" sends a prompt to the division row), so the
// prompts that delete run with a scratch directory as the working directory.
struct InDirectory {
  // previous is captured in the initializer, before the change, so the destructor can go back to
  // it. here is read after the change, so it is the form current_path reports, which the delete
  // replies are built from (cwd.here + "/old.log").
  explicit InDirectory(const std::string& dir) : previous(std::filesystem::current_path()) {
    std::filesystem::current_path(dir);
    here = std::filesystem::current_path().string();
  }
  ~InDirectory() { std::filesystem::current_path(previous); }
  std::filesystem::path previous;
  std::string here;
};

using McpCall = BridgeTest;

// The arguments are re-encoded in key order ("label" before "x", whatever order was typed), and
// the optional "label" default is not filled in. Seven cases reach Execute: six echoes and one
// probe.fail.
TEST_F(McpCall, ArgumentTextForms) {
  struct Case {
    const char* text;
    const char* reply;
  };
  for (const Case& c : {
           Case{R"(probe.echo {"x":5,"label":"A b"})", "[OK] probe.echo\nargs {\"label\":\"A b\",\"x\":5}\n"},
           // Only the first space separates; more blanks before the object are harmless.
           Case{R"(probe.echo   {"x":5})", "[OK] probe.echo\nargs {\"x\":5}\n"},
           Case{"  probe.echo {\"x\":5}  \t", "[OK] probe.echo\nargs {\"x\":5}\n"},
           Case{"probe.echo", "[OK] probe.echo\nargs {}\n"},
           Case{"probe.echo null", "[OK] probe.echo\nargs {}\n"},
           // A later duplicate member wins.
           Case{R"(probe.echo {"x":1,"x":2})", "[OK] probe.echo\nargs {\"x\":2}\n"},
           Case{"probe.echo [1,2]", "[ERROR] JSON parse error: json: cannot decode array into object\n"},
           Case{"probe.echo \"text\"", "[ERROR] JSON parse error: json: cannot decode string into object\n"},
           Case{"probe.fail {}", "[ERROR] probe failed\n"},
           // A tab does not split: with no space at all the whole text is the name.
           Case{"probe.echo\t{}", "[ERROR] tool \"probe.echo\\t{}\" not found\n"},
           Case{"Probe.Echo {}", "[ERROR] tool \"Probe.Echo\" not found\n"},
           // Capitals make a guarded name an unknown one, not a guarded one.
           Case{R"(FILE.DELETE {"path":"x"})", "[ERROR] tool \"FILE.DELETE\" not found\n"},
           Case{"", "[ERROR] Usage: mcp call <tool_name> <json_args>\n"},
           Case{" \t ", "[ERROR] Usage: mcp call <tool_name> <json_args>\n"},
       }) {
    // Streaming the text names the failing case in the test output.
    EXPECT_EQ(mcpCallCommand(c.text), c.reply) << c.text;
  }
  // Parse errors, unknown names and usage errors never reach the probe, so only the seven running
  // cases count.
  EXPECT_EQ(probe().calls, 7);
}

// "probe.echo\t{\"x\": 1}" splits at its only space, after the colon, so the argument text is
// "1}". That fails as JSON, which shows that parsing comes before any tool lookup.
TEST_F(McpCall, MalformedArgumentsRunNothing) {
  // The reader's wording after the prefix is its own; what matters is that nothing ran.
  for (const char* text :
       {R"(probe.echo {"x":1} trailing)", R"(probe.echo {"x":1}{})", "probe.echo {", "probe.echo\t{\"x\": 1}",
        "probe.echo nul",
        // A number beyond a double's range is no number the tool could be given.
        R"(probe.echo {"x":1e400})", R"(probe.echo {"x":[-1e400]})", R"(file.delete {"path":1e400})"}) {
    // Only the prefix is fixed; the reader's wording after it may change.
    EXPECT_TRUE(mcpCallCommand(text).starts_with("[ERROR] JSON parse error: json: ")) << text;
  }
  // None of these texts got as far as the probe.
  EXPECT_EQ(probe().calls, 0);
}

// The token ties the pending entry to the tool and to the exact arguments. The file must survive
// the first call, and only the confirmation deletes it.
TEST_F(McpCall, GuardedToolsOnlyIssueATokenAndItsConfirmationRunsThem) {
  Scratch scratch;
  const std::string file = scratch.write("keep.txt", "data");
  // The one-member object encodes to the same text that the stored params re-encode to, so the two
  // can be compared as strings.
  const std::string args = util::json::encode(Value{{"path", file}});
  const std::string reply = mcpCallCommand("file.delete " + args);
  const std::string token = tokenOf(reply);
  EXPECT_EQ(reply,
            "[CONFIRMATION_REQUIRED] Tool \"file.delete\" requires user approval. Repeat with: confirm " +
                token + "\n");
  EXPECT_TRUE(exists(file));
  const auto entry = approvals.lookup(token);
  ASSERT_TRUE(entry.has_value());
  EXPECT_EQ(entry->Tool, "file.delete");
  EXPECT_EQ(util::json::encode(entry->Params), args);

  // The confirmation reply is headed with the tool name, just as a direct call would be.
  EXPECT_EQ(confirmCommand(token), "[OK] file.delete\nDeleted: " + file + "\n");
  EXPECT_FALSE(exists(file));
}

// A literal null is stored as an empty object. Confirming then runs model.unload, which warns
// because nothing is loaded.
TEST_F(McpCall, GuardedNullArgumentsAreBoundToAnEmptyObject) {
  const std::string token = tokenOf(mcpCallCommand("model.unload null"));
  const auto entry = approvals.lookup(token);
  ASSERT_TRUE(entry.has_value());
  EXPECT_EQ(util::json::encode(entry->Params), "{}");
  EXPECT_EQ(confirmCommand(token), "[WARN] No model loaded\n");
}

// An arithmetic prompt runs at once ("add 2 and 3" gives 5.00, with two decimals). A prompt with a
// deleting word is held under the tool name agent.prompt, with its arguments stored unchanged.
TEST_F(McpCall, AgentPromptAsksForApprovalOnlyForAnApprovalWord) {
  EXPECT_EQ(mcpCallCommand(R"(agent.prompt {"prompt":"add 2 and 3"})"), "[OK] agent.prompt\n5.00\n");

  Scratch scratch;
  InDirectory cwd(scratch.path);
  const std::string file = scratch.write("old.log", "x");
  const std::string reply = mcpCallCommand(R"(agent.prompt {"prompt":"Delete old.log"})");
  const std::string token = tokenOf(reply);
  EXPECT_EQ(reply,
            "[CONFIRMATION_REQUIRED] Tool \"agent.prompt\" requires user approval. Repeat with: confirm " +
                token + "\n");
  EXPECT_TRUE(exists(file));
  const auto entry = approvals.lookup(token);
  ASSERT_TRUE(entry.has_value());
  EXPECT_EQ(entry->Tool, "agent.prompt");
  EXPECT_EQ(util::json::encode(entry->Params), R"({"prompt":"Delete old.log"})");
  // The deleted file is reported by its path under the working directory, hence cwd.here.
  EXPECT_EQ(confirmCommand(token), "[OK] agent.prompt\nDeleted: " + cwd.here + "/old.log\n");
  EXPECT_FALSE(exists(file));
}

// 9990 opening and 9990 closing brackets run on a reduced stack, so per-level recursion in
// parsing, storing, encoding or confirming would crash instead of answering. date.now still
// answers. The file.delete entry is bound, but its confirmed deletion fails. agent.prompt rejects
// a prompt that is not text.
TEST_F(McpCall, DeeplyNestedArgumentsDoNotExhaustTheStack) {
  // As deep as the reader allows; nothing on the way may recurse once per level.
  const std::string deep = std::string(9990, '[') + std::string(9990, ']');
  testsupport::runOnSmallStack([&] {
    EXPECT_TRUE(mcpCallCommand(R"(date.now {"x":)" + deep + "}").starts_with("[OK] date.now\nNow: "));
    const std::string token = tokenOf(mcpCallCommand(R"(file.delete {"x":)" + deep + "}"));
    EXPECT_TRUE(confirmCommand(token).starts_with("[ERROR] cannot delete file: "));
    EXPECT_TRUE(mcpCallCommand(R"(agent.prompt {"prompt":)" + deep + "}").starts_with("[ERROR] "));
  });
}

using McpPrompt = BridgeTest;

// Routed prompts answer under a "Result:" header. Unrecognised ones list the available plugins. A
// deleting prompt is stored under the action name "chat" as a "message", untrimmed and unlowered,
// and runs only when confirmed.
TEST_F(McpPrompt, RoutesOrAsksForApproval) {
  EXPECT_EQ(mcpPromptCommand("add 15 and 27"), "[OK] Result:\n42.00\n");
  EXPECT_TRUE(
      mcpPromptCommand("tell me a story").starts_with("[ERROR] unrecognized prompt. Available plugins: "));

  Scratch scratch;
  InDirectory cwd(scratch.path);
  const std::string file = scratch.write("old.log", "x");
  // The message is stored as received, blanks and capitals included; nothing is routed yet.
  const std::string prompt = " Please DELETE old.log";
  const std::string reply = mcpPromptCommand(prompt);
  const std::string token = tokenOf(reply);
  EXPECT_EQ(reply, "[CONFIRMATION_REQUIRED] Action \"chat\" requires user approval. Repeat with: confirm " +
                       token + "\n");
  EXPECT_TRUE(exists(file));
  const auto entry = approvals.lookup(token);
  ASSERT_TRUE(entry.has_value());
  EXPECT_EQ(entry->Tool, "chat");
  EXPECT_EQ(util::json::encode(entry->Params), util::json::encode(Value{{"message", prompt}}));
  EXPECT_EQ(confirmCommand(token), "[OK] Result:\nDeleted: " + cwd.here + "/old.log\n");
  EXPECT_FALSE(exists(file));
}

// Once channels exist, any prompt with a hardware word, in any case, gets the hardware report.
// That includes "delete the system log", which otherwise would need approval. The probe is never
// called.
TEST_F(McpPrompt, HardwareWordsComeFirstOnceChannelsExist) {
  hw::InitChannels(hw::testing::fixtureEnv("cpu_only"));
  const auto manager = hw::channelManager();
  ASSERT_TRUE(manager);
  // The expected text comes from the same manager, so the test holds whatever the cpu_only fixture
  // reports.
  const std::string report =
      "[OK] " + hw::printHardwareInfo(manager->GetHardwareInfo(), manager.get()) + "\n";
  for (const char* prompt : {"show SYSTEM info", "delete the system log", "what are your capabilities",
                             "list channels", "free resources?", "Hardware"}) {
    EXPECT_EQ(mcpPromptCommand(prompt), report) << prompt;
  }
  EXPECT_EQ(probe().calls, 0);
  // The channels command wraps the manager's Summary under its own header.
  EXPECT_EQ(channelsCommand(), "[OK] Channels:\n" + manager->Summary());
}

using McpListings = BridgeTest;

// A plugin with a long name and tools with and without parameters, to show the listing's layout.
class LayoutPlugin : public mcp::Plugin {
 public:
  std::string Description() const override { return "Shows the layout"; }
  std::string Name() const override { return "averylongname"; }
  // Tools are given with "none" first and, within "both", "b" is set before "a". The listing below
  // shows which order survives.
  std::vector<mcp::Tool> Tools() const override {
    mcp::Tool both{"averylongname.both", "Two parameters", {}};
    both.Parameters["b"] = mcp::ParamSchema{"string", "Optional one", false, Value(".")};
    both.Parameters["a"] = mcp::ParamSchema{"number", "Required one", true, std::nullopt};
    return {mcp::Tool{"averylongname.none", "No parameters", {}}, both};
  }
  util::Result<std::string> Execute(const std::string&, const mcp::Params&) const override { return ""; }
};

// resetRegistry leaves no plugins, so both listings give their empty messages. Plugin names are
// padded to the longest name: "averylongname" has 13 characters, so "probe" gets 8 spaces. Tools
// keep their registration order, parameters are printed by name, only required ones are tagged,
// defaults are not shown, and a tool without parameters has no "Parameters:" line.
TEST_F(McpListings, LayoutOfPluginsAndTools) {
  mcp::resetRegistry();
  EXPECT_EQ(mcpPluginsCommand(), "[OK] No MCP plugins found\n");
  EXPECT_EQ(mcpToolsCommand(), "[OK] No MCP tools found\n");

  mcp::Register(std::make_unique<LayoutPlugin>());
  mcp::Register(std::make_unique<testing::ProbePlugin>());
  EXPECT_EQ(mcpPluginsCommand(),
            "[OK] MCP Plugins:\n"
            "  averylongname - Shows the layout\n"
            "  probe        - Records its calls\n");
  EXPECT_EQ(mcpToolsCommand(),
            "[OK] MCP Tools:\n"
            "  averylongname.none\n"
            "    Description: No parameters\n"
            "  averylongname.both\n"
            "    Description: Two parameters\n"
            "    Parameters:\n"
            "      a (number) (required): Required one\n"
            "      b (string): Optional one\n"
            "  probe.echo\n"
            "    Description: Echoes its arguments\n"
            "    Parameters:\n"
            "      label (string): A label\n"
            "      x (number) (required): Any value\n"
            "  probe.fail\n"
            "    Description: Always fails\n");
}

}  // namespace
}  // namespace bridge
