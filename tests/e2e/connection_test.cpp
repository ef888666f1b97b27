// One connection's loop: line framing, trimming, logging, JSON detection and the text table.
#include <gtest/gtest.h>

#include "e2e/harness/harness.h"

namespace {

using e2e::Client;
using e2e::count;
using e2e::Daemon;

class Connection : public ::testing::Test {
 protected:
  void SetUp() override { daemon.start(); }
  Daemon daemon;
};

TEST_F(Connection, JsonDetection) {
  struct Case {
    std::string line;
    std::string reply;
    bool json;  // a JSON line comes back, else a text reply
  };
  const std::vector<Case> cases = {
      {R"({"type":"ping","id":7})", R"({"id":7,"pong":true})", true},
      {R"({"type":"ping"})", R"({"id":0,"pong":true})", true},
      {R"({"TYPE":"ping"})", R"({"id":0,"pong":true})", true},
      {R"({"Type":"PING","Id":-3})", R"({"id":-3,"pong":true})", true},
      {R"(  {"type":"ping","id":9223372036854775807}  )", R"({"id":9223372036854775807,"pong":true})", true},
      {R"({"type":"ping","unknown":{"deep":[1,{"x":null}]},"params":null,"id":null})",
       R"({"id":0,"pong":true})", true},
      {R"({"type":"nope","type":"ping"})", R"({"id":0,"pong":true})", true},  // the later member wins
      {R"({"type":"Nope","id":2})", R"({"error":"unknown request type: Nope","id":2})", true},
      {R"({"type":"a<b>&c"})", R"({"error":"unknown request type: a\u003cb\u003e\u0026c","id":0})", true},
      // Not a request: answered as text, the whole line echoed.
      {R"({"type":"ping","id":"7"})", R"(ECHO: {"type":"ping","id":"7"})", false},
      {R"({"type":"ping","id":1.5})", R"(ECHO: {"type":"ping","id":1.5})", false},
      {R"({"type":"ping","id":1e2})", R"(ECHO: {"type":"ping","id":1e2})", false},
      {R"({"type":"ping","id":9223372036854775808})", R"(ECHO: {"type":"ping","id":9223372036854775808})",
       false},
      {R"({"type":"ping","params":[1]})", R"(ECHO: {"type":"ping","params":[1]})", false},
      {R"({"type":"ping","confirm":"yes"})", R"(ECHO: {"type":"ping","confirm":"yes"})", false},
      {R"({"type":5})", R"(ECHO: {"type":5})", false},
      {R"({"id":5})", R"(ECHO: {"id":5})", false},
      {R"({"type":""})", R"(ECHO: {"type":""})", false},
      {R"({"type":null})", R"(ECHO: {"type":null})", false},
      {"null", "ECHO: null", false},
      {"[1,2]", "ECHO: [1,2]", false},
      {R"("ping")", R"(ECHO: "ping")", false},
      {R"({"type":"ping"} {})", R"(ECHO: {"type":"ping"} {})", false},
      {R"({"type":"ping")", R"(ECHO: {"type":"ping")", false},
  };
  Client client = daemon.connect();
  for (const auto& c : cases) {
    SCOPED_TRACE("line: " + c.line);
    client.sendLine(c.line);
    EXPECT_EQ(c.json ? client.readJson() : client.readText(), c.reply);
  }
}

TEST_F(Connection, TextTableMatchesTheLowerCasedLineAndKeepsTheReceivedText) {
  const std::string help =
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
  struct Case {
    std::string line;  // sent with "\n"
    std::string reply;
  };
  const std::vector<Case> cases = {
      {"ping", "pong"},
      {"PING", "pong"},
      {" \t ping  ", "pong"},
      {"ping\r", "pong"},
      {"\u00a0\u2003ping\u3000", "pong"},  // white space as Unicode has it
      {"P\u0130NG", "pong"},               // capital dotted I lower-cases to i
      {"ping pong", "ECHO: ping pong"},
      {"Hello  WORLD", "ECHO: Hello  WORLD"},
      {"\u00a0 Hello \u3000", "ECHO: Hello"},
      {"Config", "ECHO: Config"},
      {"config", "ECHO: config"},
      {"exit now", "ECHO: exit now"},
      {"a<b>&c \"q\" \\", "ECHO: a<b>&c \"q\" \\"},  // no escaping on the text path
      {"MCP", help},
      {"Mcp Help", help},
      {"mcp  help", "ECHO: mcp  help"},
      {"mcp helpx", "ECHO: mcp helpx"},
  };
  Client client = daemon.connect();
  for (const auto& c : cases) {
    SCOPED_TRACE("line: " + c.line);
    EXPECT_EQ(client.request(c.line), c.reply);
  }
}

// The hardware report shows its precision word as typed; the machine decides whether any model is listed.
TEST_F(Connection, ArgumentsAreCutFromTheReceivedLine) {
  Client client = daemon.connect();
  const std::string none = "  No compatible models found for this precision.\n";
  const std::string bare = client.request("hw");
  EXPECT_TRUE(bare.find("  Compatible Models (All):\n") != std::string::npos ||
              bare.find(none) != std::string::npos)
      << bare;
  EXPECT_EQ(client.request("HARDWARE"), bare);
  EXPECT_EQ(client.request(" Hw "), bare);

  const std::string typed = client.request("HW Fp16");
  EXPECT_TRUE(typed.find("  Compatible Models (Fp16):\n") != std::string::npos ||
              typed.find(none) != std::string::npos)
      << typed;
  EXPECT_EQ(client.request("hw  Fp16\u3000ignored words"), typed);  // split at runs of white space
  // The prefix ends with a blank: other white space after the word does not make it the command.
  EXPECT_EQ(client.request("hw\tFp16"), "ECHO: hw\tFp16");
  EXPECT_EQ(client.request("hwx"), "ECHO: hwx");
}

TEST_F(Connection, LinesAreFramedWhateverTheWritesLookLike) {
  Client client = daemon.connect();
  // Several lines in one write, empty lines among them: each line answered in order, empty ones not at all.
  client.send("ping\n\n   \n\t\r\n{\"type\":\"ping\",\"id\":1}\nhello\n");
  EXPECT_EQ(client.readText(), "pong");
  EXPECT_EQ(client.readJson(), R"({"id":1,"pong":true})");
  EXPECT_EQ(client.readText(), "ECHO: hello");
  // One line dribbled a byte at a time.
  for (char ch : std::string("{\"type\":\"ping\",\"id\":2}\n"))
    client.send(std::string(1, ch));
  EXPECT_EQ(client.readJson(), R"({"id":2,"pong":true})");
  // Nothing else came: the next reply is exactly the next answer.
  EXPECT_EQ(client.request("ping"), "pong");
}

TEST_F(Connection, LogLinesForOneConnection) {
  {
    Client client = daemon.connect();
    client.send("  ping  \n\n \t \n");
    EXPECT_EQ(client.readText(), "pong");
    EXPECT_EQ(client.requestJson(R"({"type":"ping","id":4})"), R"({"id":4,"pong":true})");
  }
  daemon.waitForOut("[-] Connection closed: @\n");
  const std::string out = daemon.out();
  EXPECT_NE(out.find("[+] New connection: @\n"
                     "[msg] ping\n"
                     "[msg] {\"type\":\"ping\",\"id\":4}\n"
                     "[-] Connection closed: @\n"),
            std::string::npos)
      << out;
  EXPECT_EQ(count(out, "[msg] "), 2u) << "empty lines are not logged:\n" << out;
}

TEST_F(Connection, ALastLineWithoutANewlineIsNeitherLoggedNorAnswered) {
  Client client = daemon.connect();
  client.send("ping\nhello there");
  client.shutdownWrite();
  EXPECT_EQ(client.readToEnd(), "pong\n[DONE]\n");
  daemon.waitForOut("[-] Connection closed: @\n");
  EXPECT_EQ(daemon.out().find("hello there"), std::string::npos) << daemon.out();
}

TEST_F(Connection, ExitAndQuitCloseWithoutTheClosedLogLine) {
  struct Case {
    std::string line;
    std::string reply;  // everything sent before the connection closes
  };
  const std::vector<Case> cases = {
      {"exit", "Closing connection...\n\n[DONE]\n"},
      {"QUIT", "Closing connection...\n\n[DONE]\n"},
      {"  Exit \t", "Closing connection...\n\n[DONE]\n"},
      {R"({"type":"Exit","id":3})", "{\"error\":\"unknown request type: Exit\",\"id\":3}\n"},
      {R"({"type":"quit"})", "{\"error\":\"unknown request type: quit\",\"id\":0}\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("line: " + c.line);
    Client client = daemon.connect();
    // The line after it is never read.
    client.send(c.line + "\nping\n");
    EXPECT_EQ(client.readToEnd(), c.reply);
  }
  // They no longer count as open: the shutdown does not wait for them.
  auto end = daemon.stop();
  EXPECT_TRUE(end.out.ends_with("All in-flight requests finished.\nServer shutting down.\n")) << end.out;
  // The log reaches the console a moment after a line is handled; the shutdown writes all of it.
  EXPECT_EQ(count(end.out, "[+] New connection: @\n"), cases.size()) << end.out;
  EXPECT_EQ(count(end.out, "[-] Connection closed"), 0u) << end.out;
  EXPECT_EQ(count(end.out, "[msg] ping"), 0u) << end.out;
}

TEST_F(Connection, ConnectionsAreServedSideBySide) {
  // An idle connection holds up nobody; replies of interleaved connections do not mix.
  Client idle = daemon.connect();
  Client a = daemon.connect();
  Client b = daemon.connect();
  a.send("ping\n");
  b.send("{\"type\":\"ping\",\"id\":2}\n");
  a.send("hello\n");
  EXPECT_EQ(b.readJson(), R"({"id":2,"pong":true})");
  EXPECT_EQ(a.readText(), "pong");
  EXPECT_EQ(a.readText(), "ECHO: hello");
  EXPECT_EQ(idle.request("ping"), "pong");
}

}  // namespace
