// Hostile or careless clients: whatever one sends, the daemon answers or closes that connection and keeps
// serving everybody else.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "e2e/harness/harness.h"

namespace {

using e2e::Client;
using e2e::count;
using e2e::Daemon;

class BadInput : public ::testing::Test {
 protected:
  void SetUp() override { daemon.start(); }

  // The daemon is alive and answers both kinds of line on a fresh connection.
  void expectServing() {
    ASSERT_TRUE(daemon.running()) << daemon.err();
    Client client = daemon.connect();
    EXPECT_EQ(client.request("ping"), "pong");
    EXPECT_EQ(client.requestJson(R"({"type":"ping","id":1})"), R"({"id":1,"pong":true})");
  }

  // Every connection has ended, so the shutdown does not wait out its grace period.
  void expectCleanShutdown() {
    auto end = daemon.stop();
    EXPECT_EQ(end.status, 0);
    EXPECT_TRUE(end.out.ends_with("All in-flight requests finished.\nServer shutting down.\n"))
        << ::testing::PrintToString(end.out.substr(end.out.size() > 400 ? end.out.size() - 400 : 0));
  }

  Daemon daemon;
};

TEST_F(BadInput, InvalidUtf8) {
  Client client = daemon.connect();
  // The text path sends the line back as received.
  EXPECT_EQ(client.request("\xff\xfe hello \xc3"), "ECHO: \xff\xfe hello \xc3");
  EXPECT_EQ(client.request("PI\xc0NG"), "ECHO: PI\xc0NG");
  // In JSON the bad bytes read as U+FFFD, whichever way the writer spells it.
  const auto reply = nlohmann::json::parse(client.requestJson("{\"type\":\"x\xff\xfey\",\"id\":3}"));
  EXPECT_EQ(reply, (nlohmann::json{{"error", "unknown request type: x\uFFFD\uFFFDy"}, {"id", 3}}));
  EXPECT_EQ(client.requestJson("{\"type\":\"ping\",\"message\":\"\xed\xa0\x80\"}"),
            R"({"id":0,"pong":true})");
  expectServing();
}

TEST_F(BadInput, NulBytes) {
  using namespace std::string_literals;
  Client client = daemon.connect();
  EXPECT_EQ(client.request("pi\0ng"s), "ECHO: pi\0ng"s);
  EXPECT_EQ(client.request("\0"s), "ECHO: \0"s);
  EXPECT_EQ(client.request("{\"type\":\"pi\0ng\"}"s), "ECHO: {\"type\":\"pi\0ng\"}"s);
  // Escaped inside a JSON text it is just a character.
  EXPECT_EQ(client.requestJson(R"({"type":"x\u0000"})"),
            R"({"error":"unknown request type: x\u0000","id":0})");
  expectServing();
}

// A number too large for a double is passed over in a member that matches no field; one that is read still
// makes the line text.
TEST_F(BadInput, NumbersBeyondADoubleInMembersThatMatchNoField) {
  Client client = daemon.connect();
  EXPECT_EQ(client.requestJson(R"({"type":"ping","x":1e400})"), R"({"id":0,"pong":true})");
  EXPECT_EQ(client.requestJson(R"({"type":"ping","id":5,"extra":{"deep":[-1E999]}})"),
            R"({"id":5,"pong":true})");
  EXPECT_EQ(client.request(R"({"type":"ping","id":1e400})"), R"(ECHO: {"type":"ping","id":1e400})");
  EXPECT_EQ(client.request(R"({"type":"mcp.call","params":{"a":1e400}})"),
            R"(ECHO: {"type":"mcp.call","params":{"a":1e400}})");
  expectServing();
}

// A JSON value must be the whole line: a NUL byte after it is not white space, and what follows it counts
// too.
TEST_F(BadInput, JsonFollowedByANulByteIsText) {
  using namespace std::string_literals;
  Client client = daemon.connect();
  // Each line is followed by a ping, so a JSON reply where text was due shows up at once instead of a wait.
  for (const std::string& line : {"{\"type\":\"ping\"}\0"s, "{\"type\":\"ping\"}\0{\"junk\""s}) {
    client.sendLine(line);
    client.sendLine("ping");
    ASSERT_EQ(client.readText(), "ECHO: " + line);
    ASSERT_EQ(client.readText(), "pong");
  }
}

TEST_F(BadInput, TenMegabyteLines) {
  const std::string big(10 << 20, 'a');
  Client client = daemon.connect();
  EXPECT_EQ(client.request(big), "ECHO: " + big);
  EXPECT_EQ(client.requestJson(R"({"type":"ping","id":8,"message":")" + big + R"("})"),
            R"({"id":8,"pong":true})");
  expectServing();
}

TEST_F(BadInput, ALineOverTheCapEndsOnlyItsConnection) {
  Client other = daemon.connect();
  Client client = daemon.connect();
  client.send(std::string((64 << 20) + (1 << 20), 'b'));  // no newline: the daemon must stop collecting
  EXPECT_EQ(client.readToEnd(), "");
  EXPECT_EQ(other.request("ping"), "pong");
  expectServing();
}

TEST_F(BadInput, DeeplyNestedJson) {
  Client client = daemon.connect();
  const std::string arrays(100000, '[');
  EXPECT_EQ(client.request(arrays), "ECHO: " + arrays);
  std::string objects;
  for (int i = 0; i < 100000; ++i)
    objects += "{\"a\":";
  EXPECT_EQ(client.request(objects), "ECHO: " + objects);
  // Well formed, but deeper than the reader takes: text.
  const std::string closed = objects + "1" + std::string(100000, '}');
  EXPECT_EQ(client.request(closed), "ECHO: " + closed);
  // Deep but within the limit: a request like any other.
  const std::string deep =
      R"({"type":"ping","id":6,"x":)" + std::string(9990, '[') + std::string(9990, ']') + "}";
  EXPECT_EQ(client.requestJson(deep), R"({"id":6,"pong":true})");
  client.close();
  expectServing();
  expectCleanShutdown();
}

TEST_F(BadInput, ClientsThatLeaveBeforeTheirReply) {
  using namespace std::string_literals;
  for (int i = 0; i < 20; ++i) {
    Client client = daemon.connect();
    // A big reply the client never reads, then many small ones.
    client.send("echo " + std::string(4 << 20, 'x') + "\n");
    for (int j = 0; j < 200; ++j)
      client.send("ping\n{\"type\":\"ping\"}\n");
    // Leaves with unread data queued, which resets the connection under the daemon's writes.
  }
  expectServing();
  expectCleanShutdown();
}

TEST_F(BadInput, TwoHundredClientsConnectAndVanishAtOnce) {
  std::vector<int> fds;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  daemon.socketPath().copy(addr.sun_path, sizeof addr.sun_path - 1);
  for (int i = 0; i < 200; ++i) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << i;
    // A third send half a line, a third a whole request, a third nothing.
    if (i % 3 == 1) (void)!::send(fd, "pin", 3, MSG_NOSIGNAL);
    if (i % 3 == 2) (void)!::send(fd, "ping\n", 5, MSG_NOSIGNAL);
    fds.push_back(fd);
  }
  for (int fd : fds)
    ::close(fd);
  expectServing();
  // A connection's thread counts itself in when it starts, so wait until every one has come and gone
  // before the shutdown counts them.
  e2e::waitUntil([&] { return count(daemon.out(), "[-] Connection closed: @\n") >= fds.size() + 1; },
                 "every connection to end");
  expectCleanShutdown();
}

}  // namespace
