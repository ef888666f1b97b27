/*
 * Table-driven tests for the core server's text layer: command-line flag parsing and usage text,
 * recognising a line as a JSON request, turning one input line into the exact wire reply plus a
 * close flag, splitting the generate options from the prompt, and waiting on the connection
 * counter. Most tests walk an array of cases and stream the input into each failed expectation so
 * the failing row can be identified. The nesting test registers the built-in tools first, because
 * it reaches a tool through the full line handler.
 */
#include <gtest/gtest.h>

#include "core/commands.h"
#include "core/connection.h"
#include "core/json_protocol.h"
#include "core/server.h"
#include "mcp/builtins.h"
#include "support/small_stack.h"

namespace core {
namespace {

// The rows pin the flag rules: one or two leading dashes, a value given with "=" or as the next
// word, the last repeat winning, flag names matched case-sensitively, and the first non-flag word,
// a lone "-" or "--" ending flag parsing so later words are ignored.
TEST(CommandLine, Table) {
  using A = CommandLine::Action;
  struct Case {
    std::vector<std::string> args;
    A action;
    std::string config;
    std::string message;
  } cases[] = {
      {{}, A::Run, "", ""},
      {{"-config=/x/c.json"}, A::Run, "/x/c.json", ""},
      {{"--config", "/x/c.json"}, A::Run, "/x/c.json", ""},
      {{"-config", "/x/c.json"}, A::Run, "/x/c.json", ""},
      {{"-config", "-x"}, A::Run, "-x", ""},  // the value is the next word, whatever it holds
      {{"-config="}, A::Run, "", ""},
      {{"-config=a", "-config=b"}, A::Run, "b", ""},
      {{"serve", "-config=x"}, A::Run, "", ""},
      {{"-", "-config=x"}, A::Run, "", ""},
      {{"--", "-x"}, A::Run, "", ""},
      {{"-config=a=b"}, A::Run, "a=b", ""},
      {{"-h"}, A::Help, "", ""},
      {{"--help"}, A::Help, "", ""},
      {{"-x"}, A::Bad, "", "flag provided but not defined: -x\n"},
      {{"--x=1"}, A::Bad, "", "flag provided but not defined: -x\n"},
      {{"-Config=a"}, A::Bad, "", "flag provided but not defined: -Config\n"},
      {{"-config"}, A::Bad, "", "flag needs an argument: -config\n"},
      {{"---config"}, A::Bad, "", "bad flag syntax: ---config\n"},
      {{"-=x"}, A::Bad, "", "bad flag syntax: -=x\n"},
      {{"--=x"}, A::Bad, "", "bad flag syntax: --=x\n"},
  };
  for (const auto& c : cases) {
    CommandLine got = parseCommandLine(c.args);
    // Each word is followed by a space, so the empty argument list labels its failures with an
    // empty string.
    std::string joined;
    for (const auto& a : c.args)
      joined += a + " ";
    EXPECT_EQ(got.action, c.action) << joined;
    EXPECT_EQ(got.configPath, c.config) << joined;
    EXPECT_EQ(got.message, c.message) << joined;
  }
  EXPECT_EQ(
      usageText("./kelv-ai-server"),
      "Usage of ./kelv-ai-server:\n  -config string\n    \tpath to the server JSON configuration file\n");
}

// Only objects with a non-empty type and, when present, an integer id count as requests; a string
// or fractional id, a missing type, a non-object, an array for params, a string for confirm or any
// trailing text all yield no request. The key "TYPE" is still accepted, and null values for params
// and max_tokens pass.
TEST(JSONDetection, Table) {
  struct Case {
    std::string line;
    bool json;
    std::int64_t id;
  } cases[] = {
      {R"({"type":"ping","id":7})", true, 7},
      {R"({"type":"ping","id":"7"})", false, 0},
      {R"({"type":"ping","id":7.5})", false, 0},
      {R"({"id":5})", false, 0},
      {R"({"type":""})", false, 0},
      {"null", false, 0},
      {"[1]", false, 0},
      {R"({"TYPE":"ping"})", true, 0},
      {R"({"type":"ping","params":null,"max_tokens":null})", true, 0},
      {R"({"type":"ping","params":[1]})", false, 0},
      {R"({"type":"ping"} x)", false, 0},
      {R"({"type":"ping","confirm":"yes"})", false, 0},
  };
  for (const auto& c : cases) {
    auto request = decodeJSONRequest(c.line);
    EXPECT_EQ(request.has_value(), c.json) << c.line;
    // The id is only compared when a request was decoded; rejected rows keep 0 just to fill the
    // struct.
    if (request) {
      EXPECT_EQ(request->id, c.id) << c.line;
    }
  }
}

TEST(Lines, FramingAndRows) {
  struct Case {
    std::string line;
    std::string wire;
    bool close;
  } cases[] = {
      {"PING\n", "pong\n[DONE]\n", false},
      {"  ping \r\n", "pong\n[DONE]\n", false},
      {" \t\n", "", false},
      {"hello World\n", "ECHO: hello World\n[DONE]\n", false},
      {"Config\n", "ECHO: Config\n[DONE]\n", false},
      {"Exit\n", "Closing connection...\n\n[DONE]\n", true},
      {"quit\n", "Closing connection...\n\n[DONE]\n", true},
      {R"({"type":"ping","id":7})", "{\"id\":7,\"pong\":true}\n", false},
      {R"({"type":"Exit","id":3})", "{\"error\":\"unknown request type: Exit\",\"id\":3}\n", true},
      {R"({"type":"EX\u0130T"})", "{\"error\":\"unknown request type: EX\u0130T\",\"id\":0}\n", false},
      {R"({"type":"a<b&c"})", "{\"error\":\"unknown request type: a\\u003cb\\u0026c\",\"id\":0}\n", false},
      {"a<b&c\n", "ECHO: a<b&c\n[DONE]\n", false},
  };
  for (const auto& c : cases) {
    LineReply reply = handleLine(c.line);
    EXPECT_EQ(reply.wire, c.wire) << c.line;
    EXPECT_EQ(reply.close, c.close) << c.line;
  }
  // Only the first and last lines of the help text are pinned, so its middle can change without
  // touching this test.
  EXPECT_TRUE(handleLine("mcp help\n").wire.starts_with("MCP (Model Context Protocol) Plugin Commands:\n"));
  EXPECT_TRUE(handleLine("mcp help\n").wire.ends_with("  mcp prompt generate a go http server\n\n[DONE]\n"));
}

TEST(JSONRequests, DeeplyNestedToolArgumentsDoNotExhaustTheStack) {
  mcp::registerBuiltins();
  // As deep as the reader allows; nothing between the line and the tool may recurse once per level.
  const std::string deep = std::string(9990, '[') + std::string(9990, ']');
  // The deep argument sits under a tool that needs no parameters, so a reply starting with the
  // tool's result shows the whole line was parsed and dispatched on the reduced stack.
  testsupport::runOnSmallStack([&] {
    const LineReply reply =
        handleLine(R"({"type":"mcp.call","tool":"date.now","id":3,"params":{"x":)" + deep + "}}\n");
    EXPECT_TRUE(reply.wire.starts_with(R"({"id":3,"result":"Now: )")) << reply.wire.substr(0, 200);
  });
}

// A leading "--max-tokens" (exact case, at the very start) takes the next word as the limit. A
// non-numeric word or one that overflows a 64-bit integer leaves 0, a negative value passes
// through, and with two spaces the empty word gives 0. Any other start leaves the whole text as
// the prompt.
TEST(GenerateArgs, MaxTokensOption) {
  struct Case {
    std::string rest, prompt;
    std::int64_t max;
  } cases[] = {
      {"--max-tokens 64 Tell me a story", "Tell me a story", 64},
      {"--max-tokens x hi", "hi", 0},
      {"--max-tokens -5 hi", "hi", -5},
      {"--max-tokens 99999999999999999999 hi", "hi", 0},
      {"--max-tokens 64", "", 64},
      {"--max-tokens  hi", "hi", 0},
      {"--MAX-TOKENS 64 hi", "--MAX-TOKENS 64 hi", 0},
      {" --max-tokens 64 hi", " --max-tokens 64 hi", 0},
      {"plain prompt", "plain prompt", 0},
  };
  for (const auto& c : cases) {
    GenerateArgs got = parseGenerateArgs(c.rest);
    EXPECT_EQ(got.prompt, c.prompt) << c.rest;
    EXPECT_EQ(got.maxTokens, c.max) << c.rest;
  }
}

TEST(ConnectionCount, WaitEndsAtZeroOrLimit) {
  ConnectionCount count;
  // With nothing raised the count is already zero, so even a zero timeout succeeds.
  EXPECT_TRUE(count.waitZero(std::chrono::milliseconds(0)));
  count.raise();
  // One connection is still open, so the short wait has to run out and return false.
  EXPECT_FALSE(count.waitZero(std::chrono::milliseconds(20)));
  // The lowering thread may finish before or during the wait; either way the ten-second wait must
  // see zero and return true.
  std::thread t([&] { count.lower(); });
  EXPECT_TRUE(count.waitZero(std::chrono::seconds(10)));
  t.join();
}

}  // namespace
}  // namespace core
