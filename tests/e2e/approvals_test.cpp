// Guarded actions over the socket: every request only issues a token, and only its confirmation acts. The
// stand-in llama-server and the stand-in hub show whether anything ran.
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <latch>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e/fake_hub.h"
#include "e2e/harness/harness.h"
#include "support/approval.h"
#include "support/paths.h"

namespace {

using testsupport::exists;
using testsupport::tokenOf;

using e2e::Client;
using e2e::Daemon;
using nlohmann::json;

const std::string kUnknownToken = "[ERROR] Approval token is invalid, expired, or already used\n";

std::string askText(const std::string& kind, const std::string& name, const std::string& token) {
  return "[CONFIRMATION_REQUIRED] " + kind + " \"" + name +
         "\" requires user approval. Repeat with: confirm " + token + "\n";
}

// Sends `line`, checks that it was answered with a confirmation request for `action`, returns the token.
std::string ask(Client& client, const std::string& line, const std::string& action) {
  const std::string reply = client.request(line);
  const std::string token = tokenOf(reply);
  EXPECT_EQ(reply, askText("Action", action, token)) << line;
  return token;
}

// Gone for good: neither running nor a zombie.
bool gone(int pid) {
  return ::kill(pid, 0) != 0 && errno == ESRCH;
}

// A daemon with the stand-in llama-server first on its PATH, logging to home/llama.log.
struct ModelDaemon {
  ModelDaemon() {
    daemon.options().pathPrefix = KELV_FAKES_BIN_DIR;
    daemon.options().env.push_back({"KELV_FAKE_LLAMA_LOG", daemon.home() + "/llama.log"});
  }
  std::string model(const std::string& name) const { return daemon.homeDir().write(name + ".gguf", ""); }
  // The pids of the children started so far, in order.
  std::vector<int> started() const {
    std::vector<int> pids;
    std::istringstream in(e2e::readFile(daemon.home() + "/llama.log"));
    for (std::string line; std::getline(in, line);) {
      const json event = json::parse(line);
      if (event["event"] == "start") pids.push_back(event["pid"].get<int>());
    }
    return pids;
  }
  Daemon daemon;
};

TEST(Approvals, ModelLoadUseAndUnloadRunOnlyWhenConfirmed) {
  ModelDaemon md;
  const std::string byPath = md.model("bypath");
  const std::string m1 = md.model("m1");
  md.daemon.writeConfig({{"models", {{{"name", "m1"}, {"path", m1}}}}});
  md.daemon.start();
  Client client = md.daemon.connect();
  Client other = md.daemon.connect();

  const std::string load = ask(client, "model load " + byPath, "model.load");
  EXPECT_TRUE(md.started().empty()) << "a child started before the confirmation";
  EXPECT_EQ(client.request("confirm " + load), "[OK] Model loaded [llamacpp]: " + byPath + "\n");
  ASSERT_EQ(md.started().size(), 1u);
  EXPECT_EQ(client.request("confirm " + load), kUnknownToken);

  // The argument keeps its case; the configured name is found without regard to it. The token works on any
  // connection.
  const std::string use = ask(client, "Model Use M1", "model.load");
  EXPECT_EQ(md.started().size(), 1u);
  EXPECT_EQ(other.request("mcp confirm " + use), "[OK] Model loaded [m1]: " + m1 + "\n");
  ASSERT_EQ(md.started().size(), 2u);
  EXPECT_TRUE(gone(md.started()[0])) << "the path-loaded model was not stopped";

  const std::string unload = ask(client, "model unload", "model.unload");
  EXPECT_EQ(client.request("model configured"),
            "[OK] Configured Models:\n  m1               llamacpp   [loaded, active] " + m1 + "\n");
  EXPECT_EQ(client.request("confirm  " + unload), "[OK] Model unloaded [m1]\n");
  EXPECT_TRUE(gone(md.started()[1]));
  EXPECT_EQ(client.request("model configured"),
            "[OK] Configured Models:\n  m1               llamacpp   [unloaded] " + m1 + "\n");

  // "model use" carries an empty backend, so a name that is not configured fails at the backend.
  const std::string useOther = ask(client, "model use bypath", "model.load");
  EXPECT_TRUE(client.request("confirm " + useOther).starts_with("[ERROR] ")) << "loaded without a backend";
  EXPECT_EQ(client.request("confirm " + ask(client, "model unload m1", "model.unload")),
            "[WARN] Configured model \"m1\" is not loaded\n");
  EXPECT_EQ(client.request("confirm " + ask(client, "model unload", "model.unload")),
            "[WARN] No model loaded\n");
  EXPECT_EQ(md.started().size(), 2u);

  // Guarded model names reached through "mcp call" run the model command once confirmed.
  const std::string callReply =
      client.request(R"(mcp call model.load {"backend":"llamacpp","path":")" + byPath + "\"}");
  const std::string call = tokenOf(callReply);
  EXPECT_EQ(callReply, askText("Tool", "model.load", call));
  EXPECT_EQ(md.started().size(), 2u);
  EXPECT_EQ(client.request("confirm " + call), "[OK] Model loaded [llamacpp]: " + byPath + "\n");
  EXPECT_EQ(md.started().size(), 3u);
  client.close();
  other.close();
  EXPECT_EQ(md.daemon.stop().status, 0);
}

TEST(Approvals, ModelLoadTakesBackendAndPathByWordCount) {
  ModelDaemon md;
  const std::string file = md.model("words");
  md.daemon.writeConfig({{"default_backend", "llamacpp"}});
  md.daemon.start();
  Client client = md.daemon.connect();
  struct Case {
    std::string line;
    std::string reply;
  };
  for (const Case& c : {
           Case{"model load  nosuch  " + file,
                "[ERROR] plugin \"nosuch\" not found. Registered: [llamacpp]\n"},
           // Any other word count keeps the default backend and asks with an empty path.
           Case{"model load a b c", "[ERROR] Model file not found: \n"},
           Case{"MODEL LOAD llamacpp " + file, "[OK] Model loaded [llamacpp]: " + file + "\n"},
       }) {
    EXPECT_EQ(client.request("confirm " + ask(client, c.line, "model.load")), c.reply) << c.line;
  }
  EXPECT_EQ(md.started().size(), 1u);
  client.close();
  EXPECT_EQ(md.daemon.stop().status, 0);
}

TEST(Approvals, PullDownloadAndRemoveRunOnlyWhenConfirmedAndStayInTheModelsDirectory) {
  e2e::FakeHub hub;
  Daemon daemon;
  daemon.writeConfig({{"download_url", hub.base()}});
  const std::string models = daemon.home() + "/models";
  const std::string victim = daemon.homeDir().write("victim.gguf", "keep");
  daemon.start();
  Client client = daemon.connect();

  const std::string pull = ask(client, "model pull " + hub.base() + "/files/16/Tiny.gguf", "model.pull");
  EXPECT_EQ(hub.requests(), "") << "fetched before the confirmation";
  EXPECT_FALSE(exists(models + "/Tiny.gguf"));
  EXPECT_EQ(client.request("confirm " + pull), "[OK] Downloaded: Tiny (0.0 GB)\n");
  EXPECT_EQ(e2e::readFile(models + "/Tiny.gguf"), "abcdefghijklmnop");
  EXPECT_EQ(hub.requests(), "GET /files/16/Tiny.gguf\n");

  // A last element that decodes to "../../escaped" names a file inside the models directory all the same.
  const std::string sneaky =
      ask(client, "model pull " + hub.base() + "/files/8/..%2F..%2Fescaped", "model.pull");
  EXPECT_EQ(client.request("confirm " + sneaky), "[OK] Downloaded: escaped (0.0 GB)\n");
  EXPECT_EQ(e2e::readFile(models + "/escaped.gguf"), "abcdefgh");
  EXPECT_FALSE(exists(daemon.home() + "/escaped.gguf"));
  EXPECT_FALSE(exists(models + "/../../escaped.gguf"));

  const std::string escape = ask(client, "model remove ../victim", "model.remove");
  EXPECT_EQ(client.request("confirm " + escape), "[ERROR] model \"../victim\" not found\n");
  EXPECT_EQ(e2e::readFile(victim), "keep");

  const std::string remove = ask(client, "model remove Tiny", "model.remove");
  EXPECT_TRUE(exists(models + "/Tiny.gguf"));
  EXPECT_EQ(client.request("confirm " + remove), "[OK] Removed model: Tiny\n");
  EXPECT_FALSE(exists(models + "/Tiny.gguf"));

  // The download searches only once confirmed (its file would come from the public hub, so the search here
  // finds none).
  const std::string download = ask(client, "model download nogguf", "model.download");
  EXPECT_EQ(hub.requests().find("/api/models"), std::string::npos);
  EXPECT_EQ(client.request("confirm " + download),
            "[ERROR] No downloadable GGUF file found for \"nogguf\"\n");
  EXPECT_NE(hub.requests().find("GET /api/models?search=nogguf&"), std::string::npos);
  client.close();
  EXPECT_EQ(daemon.stop().status, 0);
}

TEST(Approvals, TokensAreSpentOnceWhateverTheRoad) {
  Daemon daemon;
  const std::string a = daemon.homeDir().write("models/a.gguf", "a");
  const std::string b = daemon.homeDir().write("models/b.gguf", "b");
  daemon.start();
  Client client = daemon.connect();

  // A token for one file presented for another: refused, nothing deleted, and the token is gone.
  const json asked = json::parse(client.requestJson(R"({"type":"model.remove","path":"a","id":1})"));
  const std::string token = asked.value("approval_token", "");
  ASSERT_EQ(token.size(), 32u) << asked;
  EXPECT_EQ(client.requestJson(R"({"type":"model.remove","path":"b","confirm":true,"approval_token":")" +
                               token + R"(","id":2})"),
            R"({"error":"approval does not match this tool request","id":2})");
  EXPECT_EQ(client.request("confirm " + token), kUnknownToken);
  EXPECT_TRUE(exists(a));
  EXPECT_TRUE(exists(b));

  // A JSON token confirmed as text, and a text token confirmed as JSON.
  const json again = json::parse(client.requestJson(R"({"type":"model.remove","path":"a"})"));
  EXPECT_EQ(client.request("confirm " + again.value("approval_token", "")), "[OK] Removed model: a\n");
  EXPECT_FALSE(exists(a));
  const std::string text = ask(client, "model remove b", "model.remove");
  EXPECT_EQ(client.requestJson(R"({"type":"approval.confirm","approval_token":")" + text + R"("})"),
            R"({"approved":true,"id":0,"result":"[OK] Removed model: b\n"})");
  EXPECT_FALSE(exists(b));
  EXPECT_EQ(client.requestJson(R"({"type":"approval.confirm","approval_token":")" + text + R"("})"),
            R"({"error":"approval token is invalid, expired, or already used","id":0})");
  client.close();
  EXPECT_EQ(daemon.stop().status, 0);
}

// The file tools name a path of -0 "-0" and one of 0 "0": a token for the one never runs with the other,
// whichever road issued it.
TEST(Approvals, ATokenForZeroDoesNotRunWithMinusZero) {
  Daemon daemon;  // working directory: the home, where the tools resolve a relative path
  const std::string zero = daemon.homeDir().write("0", "0");
  const std::string minusZero = daemon.homeDir().write("-0", "-0");
  daemon.start();
  Client client = daemon.connect();
  auto confirmWith = [&](const std::string& path, const std::string& token) {
    return client.requestJson(R"({"type":"mcp.call","tool":"file.delete","params":{"path":)" + path +
                              R"(},"confirm":true,"approval_token":")" + token + R"("})");
  };
  struct Case {
    std::string asked, presented;
    bool text;  // asked with "mcp call" rather than the JSON "mcp.call"
  } cases[] = {
      {"0", "-0.0", false},
      {"-0.0", "0", false},
      {"-0.0", "0.0", false},
      {"0", "-0.0", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.asked + " presented as " + c.presented);
    const std::string params = R"({"path":)" + c.asked + "}";
    const std::string token =
        c.text ? tokenOf(client.request("mcp call file.delete " + params))
               : json::parse(client.requestJson(R"({"type":"mcp.call","tool":"file.delete","params":)" +
                                                params + "}"))
                     .value("approval_token", "");
    ASSERT_EQ(token.size(), 32u);
    EXPECT_EQ(confirmWith(c.presented, token),
              R"({"error":"approval does not match this tool request","id":0})");
    EXPECT_TRUE(exists(zero));
    EXPECT_TRUE(exists(minusZero));
  }

  // The same -0 on both steps runs, on "-0" alone.
  const std::string token =
      json::parse(client.requestJson(R"({"type":"mcp.call","tool":"file.delete","params":{"path":-0.0}})"))
          .value("approval_token", "");
  EXPECT_EQ(confirmWith("-0.0", token), R"({"id":0,"result":"Deleted: )" + minusZero + R"("})");
  EXPECT_FALSE(exists(minusZero));
  EXPECT_TRUE(exists(zero));
  client.close();
  EXPECT_EQ(daemon.stop().status, 0);
}

TEST(Approvals, ManyConnectionsRacingOnOneTokenRunTheActionOnce) {
  Daemon daemon;
  const std::string file = daemon.homeDir().write("models/race.gguf", "x");
  daemon.start();
  Client asker = daemon.connect();
  const std::string token = ask(asker, "model remove race", "model.remove");

  constexpr int kClients = 24;
  std::vector<Client> clients;
  for (int i = 0; i < kClients; ++i)
    clients.push_back(daemon.connect());
  std::latch start(kClients);
  std::vector<std::string> replies(kClients);
  std::vector<std::thread> threads;
  for (int i = 0; i < kClients; ++i) {
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      replies[i] = clients[i].request((i % 2 ? "mcp confirm " : "confirm ") + token);
    });
  }
  for (auto& t : threads)
    t.join();

  int removed = 0;
  for (const std::string& reply : replies) {
    if (reply == "[OK] Removed model: race\n") {
      ++removed;
    } else {
      // Either the token was already gone at the look-up, or another connection consumed it first.
      EXPECT_TRUE(reply == kUnknownToken || reply == "[ERROR] approval token is invalid or already used\n")
          << reply;
    }
  }
  EXPECT_EQ(removed, 1);
  EXPECT_FALSE(exists(file));
  for (auto& c : clients)
    c.close();
  asker.close();
  EXPECT_EQ(daemon.stop().status, 0);
}

TEST(Approvals, ConfirmWithoutATokenIsEchoed) {
  Daemon daemon;
  daemon.start();
  Client client = daemon.connect();
  EXPECT_EQ(client.request("confirm   "), "ECHO: confirm");
  EXPECT_EQ(client.request("MCP CONFIRM"), "ECHO: MCP CONFIRM");
  EXPECT_EQ(client.request("confirm 0123456789abcdef0123456789abcdef"), kUnknownToken);
  client.close();
  EXPECT_EQ(daemon.stop().status, 0);
}

}  // namespace
