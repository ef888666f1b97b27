// "model benchmark" and "model validate" over the socket, with the stand-in llama-server first on the
// daemon's PATH.
#include <gtest/gtest.h>

#include <poll.h>
#include <csignal>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/harness/harness.h"

namespace {

using e2e::Daemon;
using nlohmann::json;

// A daemon whose models directory holds the given stand-in model files; the stand-in logs to
// home/llama.log.
struct BenchDaemon {
  explicit BenchDaemon(const std::vector<std::pair<std::string, std::string>>& models) {
    daemon.options().pathPrefix = KELV_FAKES_BIN_DIR;
    daemon.options().env.push_back({"KELV_FAKE_LLAMA_LOG", daemon.home() + "/llama.log"});
    for (const auto& [name, behaviour] : models)
      daemon.homeDir().write("models/" + name + ".gguf", behaviour);
  }
  std::string path(const std::string& name) const { return daemon.home() + "/models/" + name + ".gguf"; }

  std::vector<json> log() const {
    std::vector<json> events;
    std::istringstream in(e2e::readFile(daemon.home() + "/llama.log"));
    for (std::string line; std::getline(in, line);)
      events.push_back(json::parse(line));
    return events;
  }
  // The stand-ins started for a model file, in order.
  std::vector<int> children(const std::string& name) const {
    std::vector<int> pids;
    for (const auto& e : log()) {
      if (e["event"] == "start" && e["args"][1] == path(name)) pids.push_back(e["pid"].get<int>());
    }
    return pids;
  }
  // The completion bodies that the stand-in `pid` received.
  std::vector<std::string> completions(int pid) const {
    std::vector<std::string> bodies;
    for (const auto& e : log()) {
      if (e["event"] == "request" && e["pid"] == pid && e["path"] == "/completion")
        bodies.push_back(e["body"].get<std::string>());
    }
    return bodies;
  }
  // Waits until the stand-in log shows a completion request for the model file.
  int waitForCompletion(const std::string& name) const {
    int found = 0;
    e2e::waitUntil(
        [&] {
          for (int pid : children(name)) {
            if (!completions(pid).empty()) {
              found = pid;
              return true;
            }
          }
          return false;
        },
        "a completion request at the stand-in of " + name);
    return found;
  }

  Daemon daemon;
};

// Gone for good: neither running nor a zombie.
bool gone(int pid) {
  return ::kill(pid, 0) != 0 && errno == ESRCH;
}

bool answered(const e2e::Client& client) {
  pollfd pending{client.fd(), POLLIN, 0};
  return ::poll(&pending, 1, 0) != 0;
}

const std::string kRun =
    R"({"n_predict":512,"prompt":"What is 2+2?","stream":false,"temperature":0.7,"top_p":0.9})";
const std::string kWarmup =
    R"({"n_predict":512,"prompt":"hello","stream":false,"temperature":0.7,"top_p":0.9})";

TEST(Benchmark, TimesThreeRunsAfterAnUntimedWarmupInAChildOfItsOwn) {
  // The average itself is checked against a scripted clock by the unit tests; here, the reply's form and
  // the four completions, all sent to a child of the benchmark's own.
  BenchDaemon bd(
      {{"timed", ""}, {"warm", R"({"statuses":[500]})"}, {"second", R"({"statuses":[200,200,503]})"}});
  bd.daemon.writeConfig({{"models", {{{"name", "timed"}, {"path", bd.path("timed")}, {"auto_load", true}}}},
                         {"default_model", "timed"}});
  bd.daemon.start();
  e2e::Client client = bd.daemon.connect();
  ASSERT_EQ(bd.children("timed").size(), 1u);  // the configured model, loaded from the same file
  const int loaded = bd.children("timed")[0];

  EXPECT_EQ(client.request("model benchmark Timed"),
            "[ERROR] Model \"Timed\" not found. Use 'model list' to see available models.\n");

  const std::string reply = client.request("model benchmark   timed  ");
  EXPECT_TRUE(std::regex_match(
      reply,
      std::regex(
          "\\[OK\\] Benchmark timed:\nBenchmark: 3 iterations, avg [0-9]+\\.[0-9]{2}s per inference\n")))
      << reply;

  ASSERT_EQ(bd.children("timed").size(), 2u);
  const int own = bd.children("timed")[1];
  EXPECT_EQ(bd.completions(own), (std::vector<std::string>{kWarmup, kRun, kRun, kRun}));
  EXPECT_TRUE(gone(own));
  EXPECT_EQ(::kill(loaded, 0), 0) << "the loaded model's child must be left alone";
  EXPECT_TRUE(bd.completions(loaded).empty());

  EXPECT_EQ(client.request("model benchmark warm"),
            "[ERROR] Benchmark failed: warmup failed: llamacpp: generate returned HTTP 500 Internal Server "
            "Error\n");
  EXPECT_EQ(
      client.request("model benchmark second"),
      "[ERROR] Benchmark failed: benchmark iteration 1 failed: llamacpp: generate returned HTTP 503 Service "
      "Unavailable\n");
  for (const char* name : {"warm", "second"}) {
    ASSERT_EQ(bd.children(name).size(), 1u) << name;
    EXPECT_TRUE(gone(bd.children(name)[0])) << name;
  }
  client.close();
  EXPECT_EQ(bd.daemon.stop().status, 0);
}

TEST(Benchmark, OtherWorkProceedsWhileABenchmarkRuns) {
  // The slow model's warm-up would take ten minutes: only the end of its child ends that benchmark.
  BenchDaemon bd({{"slow", R"({"delays_ms":[600000]})"}, {"quick", ""}, {"chatty", ""}});
  bd.daemon.start();
  e2e::Client first = bd.daemon.connect();
  first.sendLine("model benchmark slow");
  const int slow = bd.waitForCompletion("slow");

  e2e::Client second = bd.daemon.connect();
  EXPECT_EQ(second.request("ping"), "pong");
  const std::string load =
      R"({"type":"model.load","id":1,"backend":"llamacpp","path":")" + bd.path("chatty") + R"("})";
  const json ask = json::parse(second.requestJson(load));
  ASSERT_TRUE(ask.contains("approval_token")) << ask.dump();
  json confirmed = json::parse(load);
  confirmed["confirm"] = true;
  confirmed["approval_token"] = ask["approval_token"];
  EXPECT_EQ(json::parse(second.requestJson(confirmed.dump())),
            json({{"id", 1}, {"backend", "llamacpp"}, {"loaded", true}, {"path", bd.path("chatty")}}));
  EXPECT_EQ(second.request("model chat hi"), "[RESULT]\necho: hi\n");
  EXPECT_TRUE(second.request("model benchmark quick").starts_with("[OK] Benchmark quick:\n"));
  EXPECT_FALSE(answered(first)) << "the slow benchmark cannot have finished";

  // Ending its child ends the benchmark, which reaps it.
  ASSERT_EQ(::kill(slow, SIGKILL), 0);
  EXPECT_TRUE(
      first.readText().starts_with("[ERROR] Benchmark failed: warmup failed: llamacpp: generate request: "));
  EXPECT_TRUE(gone(slow));
  EXPECT_TRUE(gone(bd.children("quick").at(0)));
  first.close();
  second.close();
  EXPECT_EQ(bd.daemon.stop().status, 0);
}

TEST(Validate, KnownModelsAgainstTheProbedMachine) {
  // An NVIDIA tool that reports a GPU of 8 GB; the rest is this machine's.
  e2e::TempDir tools;
  tools.write("nvidia-smi", "#!/bin/sh\necho \"GPU Test, 8192\"\n", 0755);
  Daemon daemon;
  daemon.options().pathPrefix = tools.path();
  daemon.start();
  e2e::Client client = daemon.connect();

  EXPECT_EQ(client.request("model validate LLAMA 3.2 3b"),
            "[OK] Llama 3.2 3B fits on GPU (8.0 GB VRAM available)\n");
  const std::string big = client.request("model validate deepseek r1 671b (moe)");
  EXPECT_TRUE(
      big.starts_with("[FAIL] DeepSeek R1 671B (MoE)\n  Issues:\n"
                      "    - Insufficient VRAM: need 1610.9 GB, have 8.0 GB\n"))
      << big;
  EXPECT_EQ(client.request("model validate   Llama 3.2  "),
            "[ERROR] Model \"Llama 3.2\" not found in database. Use 'hw' to see compatible models.\n");
  client.close();
  EXPECT_EQ(daemon.stop().status, 0);
}

}  // namespace
