// Configured models over the socket, with the stand-in llama-server first on the daemon's PATH.
#include <gtest/gtest.h>

#include <poll.h>
#include <csignal>
#include <fstream>
#include <sstream>

#include "e2e/harness/harness.h"

namespace {

using e2e::Daemon;
using nlohmann::json;

// A daemon whose models live in its home; the stand-in logs to home/llama.log.
using Files = std::vector<std::pair<std::string, std::string>>;

struct ModelDaemon {
  explicit ModelDaemon(const Files& modelFiles) {
    daemon.options().pathPrefix = KELV_FAKES_BIN_DIR;
    daemon.options().env.push_back({"KELV_FAKE_LLAMA_LOG", daemon.home() + "/llama.log"});
    for (const auto& [name, behaviour] : modelFiles)
      daemon.homeDir().write(name + ".gguf", behaviour);
  }
  std::string path(const std::string& name) const { return daemon.home() + "/" + name + ".gguf"; }

  // The stand-in's log: one JSON object per line.
  std::vector<json> log() const {
    std::vector<json> events;
    std::istringstream in(e2e::readFile(daemon.home() + "/llama.log"));
    std::string line;
    while (std::getline(in, line))
      events.push_back(json::parse(line));
    return events;
  }
  std::vector<int> pids() const {
    std::vector<int> out;
    for (const auto& e : log()) {
      if (e["event"] == "start") out.push_back(e["pid"].get<int>());
    }
    return out;
  }
  // How many requests for `path` the stand-ins have received.
  std::size_t requests(const std::string& path) const {
    std::size_t n = 0;
    for (const auto& e : log())
      n += e["event"] == "request" && e["path"] == path;
    return n;
  }
  // Creates the file a stand-in waits for.
  void signalFile(const std::string& name) const { daemon.homeDir().write(name, ""); }

  Daemon daemon;
};

// The stand-ins write what they see to their log, which the tests wait on.
using e2e::waitUntil;

// Gone for good: neither running nor a zombie.
bool gone(int pid) {
  return ::kill(pid, 0) != 0 && errno == ESRCH;
}

json model(const std::string& name, const std::string& path, bool autoLoad) {
  json m = {{"name", name}, {"path", path}};
  if (autoLoad) m["auto_load"] = true;
  return m;
}

TEST(Models, AutoLoadDefaultThenGenerateAndChat) {
  ModelDaemon md({{"m1", ""}, {"m2", ""}});
  md.daemon.writeConfig({{"models", {model("m1", md.path("m1"), true), model("m2", md.path("m2"), false)}},
                         {"default_model", "m1"}});
  md.daemon.start();
  e2e::Client client = md.daemon.connect();

  EXPECT_EQ(client.request("model configured"),
            "[OK] Configured Models:\n"
            "  m1               llamacpp   [loaded, active] " +
                md.path("m1") +
                "\n"
                "  m2               llamacpp   [unloaded] " +
                md.path("m2") + "\n");
  EXPECT_EQ(client.request("model generate --max-tokens 64 Tell me <a> & \"b\""),
            "[RESULT]\necho: Tell me <a> & \"b\"\n");
  EXPECT_EQ(client.request("MODEL CHAT Hi There"), "[RESULT]\necho: Hi There\n");
  EXPECT_EQ(client.request("model plugins"), "[OK] Registered plugins: [llamacpp]\n");

  std::vector<std::string> bodies;
  for (const auto& e : md.log()) {
    if (e["event"] == "request" && e["method"] == "POST")
      bodies.push_back(e["path"].get<std::string>() + " " + e["body"].get<std::string>());
  }
  EXPECT_EQ(
      bodies,
      (std::vector<std::string>{
          R"(/completion {"n_predict":64,"prompt":"Tell me \u003ca\u003e \u0026 \"b\"","stream":false,"temperature":0.7,"top_p":0.9})",
          R"(/v1/chat/completions {"messages":[{"content":"Hi There","role":"user"}],"stream":false,"temperature":0.7,"top_p":0.9})",
      }));
  ASSERT_EQ(md.pids().size(), 1u);
  const int child = md.pids()[0];
  client.close();
  e2e::Outcome end = md.daemon.stop();
  EXPECT_EQ(end.status, 0);
  EXPECT_TRUE(gone(child));
}

TEST(Models, FailedAutoLoadsArePrintedAndTheDaemonServes) {
  ModelDaemon md({{"bad", R"({"stderr":"cannot map model file","exit_status":1})"}, {"ok", ""}});
  md.daemon.writeConfig({{"models",
                          {model("missing", md.daemon.home() + "/missing.gguf", true),
                           model("bad", md.path("bad"), true), model("ok", md.path("ok"), true)}},
                         {"default_model", "bad"}});
  md.daemon.start();
  const std::string err = md.daemon.err();
  EXPECT_NE(err.find("[ERROR] model file not found: " + md.daemon.home() + "/missing.gguf\n"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("[ERROR] Model \"bad\" failed to load: llamacpp: "), std::string::npos) << err;
  EXPECT_NE(err.find("cannot map model file"), std::string::npos) << err;

  e2e::Client client = md.daemon.connect();
  EXPECT_EQ(client.request("ping"), "pong");
  // The default failed, so nothing is active although "ok" is loaded.
  EXPECT_EQ(client.request("model chat hi"),
            "[ERROR] Load a model first with 'model load <backend> <path>'\n");
  EXPECT_NE(client.request("model config").find("  ok               llamacpp   [loaded] "),
            std::string::npos);

  const std::vector<int> pids = md.pids();
  EXPECT_EQ(pids.size(), 2u);  // the missing file never started a child
  client.close();
  EXPECT_EQ(md.daemon.stop().status, 0);
  for (int pid : pids)
    EXPECT_TRUE(gone(pid)) << pid;
}

// The stop signal comes while the automatic load waits for a server that will never be ready: the shutdown
// stops that server, so the load fails at once and the daemon ends instead of waiting out the load's limit.
TEST(Models, StopSignalEndsAnAutoLoadStillWaitingForReadiness) {
  ModelDaemon md(Files{{"slow", R"({"never_ready":true})"}});
  md.daemon.writeConfig({{"models", {model("slow", md.path("slow"), true)}}, {"default_model", "slow"}});
  md.daemon.spawn();
  waitUntil([&] { return md.requests("/health") > 0; }, "the first readiness check");
  md.daemon.signal(SIGTERM);
  e2e::Outcome end = md.daemon.wait();
  EXPECT_EQ(end.status, 0);
  EXPECT_NE(end.out.find("Server shutting down.\n"), std::string::npos) << end.out;
  EXPECT_EQ(end.err, "[ERROR] Model \"slow\" failed to load: llamacpp: llama-server exited while loading \"" +
                         md.path("slow") + "\": model is closed\n");
  ASSERT_EQ(md.pids().size(), 1u);
  EXPECT_TRUE(gone(md.pids()[0]));
}

TEST(Models, PluginsAnswerWhileAGenerationRuns) {
  ModelDaemon md(Files{});
  md.daemon.homeDir().write("m.gguf", json{{"answer_when_exists", md.daemon.home() + "/answer"}}.dump());
  md.daemon.writeConfig({{"models", {model("m", md.path("m"), true)}}, {"default_model", "m"}});
  md.daemon.start();
  e2e::Client first = md.daemon.connect();
  first.sendLine("model generate slow one");
  // The stand-in holds the completion until told.
  waitUntil([&] { return md.requests("/completion") == 1; }, "the completion request");

  e2e::Client second = md.daemon.connect();
  EXPECT_EQ(second.request("model plugins"), "[OK] Registered plugins: [llamacpp]\n");
  pollfd pending{first.fd(), POLLIN, 0};
  EXPECT_EQ(::poll(&pending, 1, 0), 0) << "the generation should still be running";
  md.signalFile("answer");
  EXPECT_EQ(first.readText(), "[RESULT]\necho: slow one\n");
  first.close();
  second.close();
  EXPECT_EQ(md.daemon.stop().status, 0);
}

}  // namespace
