// The tool-bridge commands over the socket: "channels", "mcp plugins", "mcp tools", "mcp call" and
// "mcp prompt".
#include <gtest/gtest.h>

#include <string>

#include "e2e/harness/harness.h"
#include "support/approval.h"
#include "support/paths.h"

namespace {

using testsupport::exists;
using testsupport::tokenOf;

using e2e::Client;
using e2e::Daemon;

// Expected reply of both "mcp plugins" and "MCP LIST", compared byte for byte, so a changed
// description, plugin order or the padding that lines up the dashes must be changed here as well.
const std::string kPlugins =
    "[OK] MCP Plugins:\n"
    "  agent        - Analyzes natural language prompts and autonomously executes appropriate tools\n"
    "  code         - Multi-language code tools: syntax validation, generation, formatting, and Quarn "
    "Language "
    "support\n"
    "  date         - Date/time information and date calculations\n"
    "  file         - File read, write and listing operations\n"
    "  math         - Mathematical operations (addition, subtraction, multiplication, division)\n";

// Expected reply of "mcp tools", compared whole: tools follow their plugin's order, with each
// plugin's tools in the order written here rather than sorted, and a tool without parameters, such
// as code.supported or date.now, has no "Parameters:" line at all.
const std::string kTools =
    "[OK] MCP Tools:\n"
    "  agent.prompt\n"
    "    Description: Analyzes a natural language prompt and executes the appropriate tool\n"
    "    Parameters:\n"
    "      prompt (string) (required): Natural language prompt\n"
    "  code.validate\n"
    "    Description: Validates code syntax for a given programming language\n"
    "    Parameters:\n"
    "      code (string) (required): Source code to validate\n"
    "      language (string) (required): Programming language (go, python, rust, c, cpp, javascript, "
    "typescript, java, quarn)\n"
    "  code.format\n"
    "    Description: Formats source code according to language conventions\n"
    "    Parameters:\n"
    "      code (string) (required): Source code to format\n"
    "      language (string) (required): Programming language\n"
    "  code.generate\n"
    "    Description: Generates code from a natural language description\n"
    "    Parameters:\n"
    "      description (string) (required): Description of what to generate\n"
    "      language (string) (required): Target programming language\n"
    "  code.explain\n"
    "    Description: Explains what a piece of code does\n"
    "    Parameters:\n"
    "      code (string) (required): Source code to explain\n"
    "      language (string) (required): Programming language\n"
    "  code.supported\n"
    "    Description: Lists all supported programming languages\n"
    "  date.now\n"
    "    Description: Shows the current date and time\n"
    "  date.calculate\n"
    "    Description: Calculates a date offset by the specified number of days\n"
    "    Parameters:\n"
    "      days (number) (required): Number of days (negative for past)\n"
    "  date.diff\n"
    "    Description: Calculates the number of days between two dates\n"
    "    Parameters:\n"
    "      date1 (string) (required): First date (YYYY-MM-DD)\n"
    "      date2 (string) (required): Second date (YYYY-MM-DD)\n"
    "  file.read\n"
    "    Description: Reads the contents of a file\n"
    "    Parameters:\n"
    "      path (string) (required): File path\n"
    "  file.write\n"
    "    Description: Writes text content to a file\n"
    "    Parameters:\n"
    "      content (string) (required): Content to write\n"
    "      path (string) (required): File path\n"
    "  file.list\n"
    "    Description: Lists files in a directory\n"
    "    Parameters:\n"
    "      dir (string): Directory path (default: .)\n"
    "  file.delete\n"
    "    Description: Deletes a file\n"
    "    Parameters:\n"
    "      path (string) (required): File path\n"
    "  math.add\n"
    "    Description: Adds two numbers\n"
    "    Parameters:\n"
    "      a (number) (required): First number\n"
    "      b (number) (required): Second number\n"
    "  math.subtract\n"
    "    Description: Subtracts the second number from the first\n"
    "    Parameters:\n"
    "      a (number) (required): First number\n"
    "      b (number) (required): Second number\n"
    "  math.multiply\n"
    "    Description: Multiplies two numbers\n"
    "    Parameters:\n"
    "      a (number) (required): First number\n"
    "      b (number) (required): Second number\n"
    "  math.divide\n"
    "    Description: Divides the first number by the second\n"
    "    Parameters:\n"
    "      a (number) (required): Dividend\n"
    "      b (number) (required): Divisor\n";

// Both listings are checked whole, and the "channels" reply is checked against the lines the
// hardware report prints on this machine, so the test holds on any host.
TEST(ToolBridge, ListingsComparedWhole) {
  Daemon daemon;
  daemon.start();
  Client client = daemon.connect();
  EXPECT_EQ(client.request("mcp plugins"), kPlugins);
  EXPECT_EQ(client.request("MCP LIST"), kPlugins);
  EXPECT_EQ(client.request("mcp tools"), kTools);

  // The channel lines are the machine's own; the hardware report shows the same lines under "Channels:".
  const std::string hw = client.request("hw");
  // The header is 12 characters: two blanks, "Channels:" and the line feed, which is why the scan
  // below starts at from + 12.
  const std::size_t from = hw.find("  Channels:\n");
  ASSERT_NE(from, std::string::npos) << hw;
  std::string lines;
  // Each pass takes one line that starts with "  [" and moves past its line feed; the first line
  // without that prefix ends the channel block.
  for (std::size_t at = from + 12; hw.compare(at, 3, "  [") == 0; at = hw.find('\n', at) + 1)
    lines += hw.substr(at, hw.find('\n', at) + 1 - at);
  // Exactly four channel lines must be found, so an empty or cut-short block fails here rather
  // than matching an empty "channels" reply.
  EXPECT_EQ(e2e::count(lines, "\n"), 4u) << hw;
  EXPECT_EQ(client.request("channels"), "[OK] Channels:\n" + lines);
  // The client is closed before stop: an open connection holds a shutdown until the grace period
  // runs out.
  client.close();
  EXPECT_EQ(daemon.stop().status, 0);
}

// The tool name ends at the first space, and the rest of the line is the arguments: extra spaces
// are skipped, but a tab is no separator, so the whole rest becomes the name, quoted with its
// escapes. Command words ignore case, tool names do not, and an array or null reaches decoding or
// parameter checks.
TEST(ToolBridge, CallSplitsAtTheFirstSpaceOnly) {
  Daemon daemon;
  daemon.start();
  Client client = daemon.connect();
  struct Case {
    std::string line;
    std::string reply;
  };
  for (const Case& c : {
           Case{"mcp call math.add {\"a\":2,\"b\":3}", "[OK] math.add\n5.00\n"},
           Case{"mcp call math.add   {\"a\":2,\"b\":3}", "[OK] math.add\n5.00\n"},
           Case{"MCP CALL math.add {\"a\":2,\"b\":3}", "[OK] math.add\n5.00\n"},
           Case{"mcp call math.add\t{\"a\":2,\"b\":3}",
                "[ERROR] tool \"math.add\\t{\\\"a\\\":2,\\\"b\\\":3}\" not found\n"},
           Case{"mcp call Math.Add {\"a\":2,\"b\":3}", "[ERROR] tool \"Math.Add\" not found\n"},
           Case{"mcp call math.add [2,3]",
                "[ERROR] JSON parse error: json: cannot decode array into object\n"},
           Case{"mcp call math.add null", "[ERROR] invalid parameter 'a': invalid numeric value: <nil>\n"},
           Case{"mcp call agent.prompt {\"prompt\":\"add 2 and 3\"}", "[OK] agent.prompt\n5.00\n"},
       }) {
    // The line is streamed into the failure message so a failing case names itself.
    EXPECT_EQ(client.request(c.line), c.reply) << c.line;
  }
  // The current time varies from run to run, so only the start of the reply is checked.
  EXPECT_TRUE(client.request("mcp call date.now").starts_with("[OK] date.now\nNow: "));
  // Text after the JSON object makes the whole argument text invalid: the arguments are the rest
  // of the line, not the first JSON value in it.
  EXPECT_TRUE(
      client.request("mcp call math.add {\"a\":2} trailing").starts_with("[ERROR] JSON parse error: "));
  client.close();
  EXPECT_EQ(daemon.stop().status, 0);
}

// In a prompt, hardware words are checked before approval words, and approval words before the
// plugin router.
TEST(ToolBridge, PromptOrderIsHardwareThenApprovalThenRouter) {
  Daemon daemon;
  // old.log sits in the home, which is the daemon's working directory, so the relative name
  // "old.log" in the prompt below points at it.
  daemon.homeDir().write("old.log", "keep");
  daemon.start();
  Client client = daemon.connect();

  // A hardware word wins even over an approval word; the report is the one "hw" starts with.
  const std::string hw = client.request("hw");
  // The first prompt holds an approval word ("delete") as well as a hardware word, and still gets
  // the hardware report without asking for approval.
  for (const char* prompt : {"mcp prompt delete the SYSTEM log", "mcp prompt what are your capabilities"}) {
    const std::string reply = client.request(prompt);
    ASSERT_TRUE(reply.starts_with("[OK] ") && reply.ends_with("\n")) << reply;
    // substr(5, size - 6) drops "[OK] " and the final line feed: for "[OK] X\n", size 7, it keeps
    // "X". That body must be a prefix of the "hw" reply.
    EXPECT_TRUE(hw.starts_with(reply.substr(5, reply.size() - 6))) << reply;
    EXPECT_NE(reply.find("HARDWARE INFO"), std::string::npos);
  }

  // An approval word asks first; its confirmation routes the prompt (relative to the working directory, the
  // home here).
  const std::string asked = client.request("mcp prompt Delete old.log");
  const std::string token = tokenOf(asked);
  EXPECT_EQ(asked, "[CONFIRMATION_REQUIRED] Action \"chat\" requires user approval. Repeat with: confirm " +
                       token + "\n");
  // Asking alone deletes nothing: the file stays until the token is confirmed.
  EXPECT_TRUE(exists(daemon.home() + "/old.log"));
  // The confirmation runs the routed prompt, and the reply gives the absolute path, the home
  // joined with the relative name.
  EXPECT_EQ(client.request("confirm " + token), "[OK] Result:\nDeleted: " + daemon.home() + "/old.log\n");
  EXPECT_FALSE(exists(daemon.home() + "/old.log"));

  // The router sends this prompt to the math plugin, whose results carry two decimals: 15 + 27
  // gives "42.00".
  EXPECT_EQ(client.request("mcp prompt add 15 and 27"), "[OK] Result:\n42.00\n");
  // A prompt that matches no rule gets this error, which names the plugins in the same order as
  // the plugin listing.
  EXPECT_EQ(
      client.request("mcp prompt hello there"),
      "[ERROR] unrecognized prompt. Available plugins: agent, code, date, file, math. Examples: 'add 15 and "
      "27', 'what day is today', 'list directory contents'\n");
  client.close();
  EXPECT_EQ(daemon.stop().status, 0);
}

}  // namespace
