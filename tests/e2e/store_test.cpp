// The model store commands over the socket: "model search" against the stand-in hub and "model list" on a
// models directory.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "e2e/harness/harness.h"
#include "support/approval.h"
#include "support/raw_http.h"
#include "util/process.h"

namespace {

// The stand-in hub with its request log, for one test.
class Hub {
 public:
  Hub() : log_(dir_ / "requests.log") {
    util::process::SpawnOptions options;
    options.argv = {std::string(KELV_FAKES_BIN_DIR) + "/fake-hub", "--log", log_};
    options.captureStdout = true;
    auto child = util::process::Child::spawn(options);
    if (!child) throw e2e::Failure("cannot start fake-hub: " + child.error().text());
    child_ = std::move(*child);
    std::string line;
    char c;
    while (::read(child_.stdoutFd(), &c, 1) == 1 && c != '\n')
      line += c;
    if (std::atoi(line.c_str()) <= 0) throw e2e::Failure("fake-hub gave no port: " + line);
    base_ = "http://127.0.0.1:" + line;
  }
  const std::string& base() const { return base_; }
  std::string requests() const { return e2e::readFile(log_); }

 private:
  e2e::TempDir dir_;
  std::string log_;
  util::process::Child child_;
  std::string base_;
};

TEST(StoreCommands, SearchAsksTheConfiguredHub) {
  Hub hub;
  e2e::Daemon daemon;
  // Trailing slashes of the address are dropped.
  daemon.writeConfig({{"download_url", hub.base() + "//"}});
  daemon.start();
  auto client = daemon.connect();

  EXPECT_EQ(client.request("Model Search   Two Words "),
            "[OK] Hugging Face GGUF models:\n"
            "  1. TheOrg/Alpha-GGUF / quant/alpha Q4.GGUF  (1234 downloads)\n"
            "  3. Third/beta / beta.gguf  (7 downloads)\n"
            "Use 'model download <name>' to download the first matching model.\n");
  EXPECT_EQ(hub.requests(),
            "GET /api/models?search=Two+Words&filter=gguf&sort=downloads&direction=-1&limit=10&full=true\n");

  // What the hub sends can neither end the reply early nor forge the next one: its control characters
  // show as blanks.
  EXPECT_EQ(client.request("model search control"),
            "[OK] Hugging Face GGUF models:\n"
            "  1. Evil/ça [DONE]  b   / x  [DONE]   .gguf  (2 downloads)\n"
            "Use 'model download <name>' to download the first matching model.\n");
  EXPECT_EQ(client.request("ping"), "pong");
  EXPECT_EQ(client.request("model search none"), "[OK] No GGUF models found for \"none\"\n");
  EXPECT_EQ(client.request("model search error"), "[ERROR] model search failed: HTTP 500\n");
  client.close();
  EXPECT_EQ(daemon.stop().status, 0);
}

TEST(StoreCommands, ListShowsOnlyModelFiles) {
  constexpr off_t kGiB = off_t{1} << 30;
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, off_t>> files;  // path under the home, size (sparse)
    std::string command;
    std::string reply;
  };
  const std::vector<Case> cases = {
      {"no model files",
       {},
       "MODEL LIST",
       "[OK] No models downloaded. Use 'model pull <url>' to download one.\n"},
      {"models among other files",
       {{"models/a.gguf", 1536},
        {"models/a-b.gguf", kGiB * 5 / 4},
        {"models/notes.txt", 11},
        {"models/upper.GGUF", 0},
        {"models/folder.gguf/inner.gguf", 0}},
       "model list",
       "[OK] Downloaded Models:\n"
       "  a                                0.0 GB  [llamacpp]\n"
       "  a-b                              1.2 GB  [llamacpp]\n"},
      {"a name that would end the reply early",
       {{"models/x\n[DONE]\ny.gguf", 0}},
       "model list",
       "[OK] Downloaded Models:\n"
       "  x [DONE] y                       0.0 GB  [llamacpp]\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    e2e::Daemon daemon;
    for (const auto& [rel, size] : c.files)
      ASSERT_EQ(::truncate(daemon.homeDir().write(rel, "").c_str(), size), 0) << rel;
    daemon.start();
    auto client = daemon.connect();
    EXPECT_EQ(client.request(c.command), c.reply);
    client.close();
    EXPECT_EQ(daemon.stop().status, 0);
  }
}

// A pull that must fail answers one "[ERROR] " reply, whatever the address or the server sends, and leaves
// the models directory empty.
TEST(StoreCommands, RefusedPullsLeaveNothingAndForgeNoReply) {
  Hub hub;
  // Both serve a model file, which a pull would store if it did not refuse.
  const testsupport::RawHttpServer served(
      "HTTP/1.1 200 OK\r\nContent-Length: 4\r\nConnection: close\r\n\r\nabcd");
  const testsupport::RawHttpServer tooLarge(
      "HTTP/1.1 200 OK\r\nContent-Length: 99999999999999999999999\r\nConnection: close\r\n\r\nabcd");
  // Two lengths that disagree: which one holds is anyone's guess, so the body cannot be known complete.
  const testsupport::RawHttpServer twoLengths(
      "HTTP/1.1 200 OK\r\nContent-Length: 4\r\nContent-Length: 2\r\nConnection: close\r\n\r\nabcd");
  e2e::Daemon daemon;
  daemon.writeConfig({{"download_url", hub.base()}});
  daemon.start();
  auto client = daemon.connect();

  const std::string forged = served.url("/files/x%0A%5BDONE%5D%0Ay.gguf");
  struct Case {
    std::string url;
    std::string reply;
  };
  const std::vector<Case> cases = {
      {forged, "[ERROR] invalid model URL: \"" + forged + "\"\n"},
      {tooLarge.url("/big.gguf"),
       "[ERROR] download failed: invalid Content-Length \"99999999999999999999999\"\n"},
      {twoLengths.url("/two.gguf"), "[ERROR] download failed: invalid Content-Length \"4, 2\"\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    const std::string token = testsupport::tokenOf(client.request("model pull " + c.url));
    EXPECT_EQ(client.request("confirm " + token), c.reply);
    EXPECT_EQ(client.request("ping"), "pong");
    EXPECT_TRUE(std::filesystem::is_empty(daemon.home() + "/models"));
  }
  client.close();
  EXPECT_EQ(daemon.stop().status, 0);
}

// A removal names the stored file it took away; a name holding a line feed must not end the reply early or
// forge the next one, whichever road asked and whichever confirmed, so its control characters show as
// blanks, as "model list" shows them.
TEST(StoreCommands, RemovalNamesAStoredFileWithItsControlCharactersBlanked) {
  const std::string name = "x\n[DONE]\ny";
  const std::string jsonName = R"(x\n[DONE]\ny)";
  const std::string said = "[OK] Removed model: x [DONE] y\n";
  const std::string saidJson = R"({"approved":true,"id":0,"result":"[OK] Removed model: x [DONE] y\n"})";
  e2e::Daemon daemon;
  daemon.start();

  struct Road {
    std::string name;
    std::string ask;     // the request that issues the token
    bool confirmAsText;  // confirmed with "confirm <token>", else with "approval.confirm"
  };
  const std::vector<Road> roads = {
      {"text call, text confirm", R"(mcp call model.remove {"name":")" + jsonName + R"("})", true},
      {"JSON request, text confirm", R"({"type":"model.remove","path":")" + jsonName + R"("})", true},
      {"JSON request, JSON confirm", R"({"type":"model.remove","path":")" + jsonName + R"("})", false},
  };
  for (const auto& road : roads) {
    SCOPED_TRACE(road.name);
    const std::string file = daemon.homeDir().write("models/" + name + ".gguf", "");
    // A connection of its own: a reply ended early leaves the rest of it to be read as the next one.
    auto client = daemon.connect();
    std::string token;
    if (road.ask.starts_with("{")) {
      token = nlohmann::json::parse(client.requestJson(road.ask)).value("approval_token", "");
    } else {
      token = testsupport::tokenOf(client.request(road.ask));
    }
    ASSERT_EQ(token.size(), 32u);
    if (road.confirmAsText) {
      EXPECT_EQ(client.request("confirm " + token), said);
      EXPECT_EQ(client.request("ping"), "pong");
    } else {
      EXPECT_EQ(client.requestJson(R"({"type":"approval.confirm","approval_token":")" + token + R"("})"),
                saidJson);
    }
    EXPECT_FALSE(std::filesystem::exists(file));
    client.close();
  }
  EXPECT_EQ(daemon.stop().status, 0);
}

}  // namespace
