/*
 * Tests model benchmarking and hardware validation. BenchmarkModel runs against a ScriptedModel
 * whose completions advance a fake clock, so averages and failure messages can be checked exactly.
 * modelBenchmarkCommand runs against a scripted llama-server found first on PATH; that server logs
 * JSON events to a file, from which the tests read child pids and request bodies.
 * modelValidateCommand is checked on probed machines built from written proc files and an optional
 * nvidia-smi script.
 */
#include "model/benchmark.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "language_model/llamacpp.h"
#include "model/loaded_models.h"
#include "store_fixture.h"
#include "support/paths.h"
#include "unit/hw/probe_fixture.h"
#include "util/json.h"

namespace model {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A model whose completions take scripted spans of a scripted clock, so the timing can be checked exactly.
class ScriptedModel : public language_model::Model {
 public:
  // One scripted completion: how far it moves the clock, and an optional error text to return
  // instead of the answer.
  struct Step {
    Clock::duration takes;
    std::optional<std::string> error;
  };
  explicit ScriptedModel(std::vector<Step> steps) : steps_(std::move(steps)) {}

  util::Result<std::string> Chat(std::string_view) override { return util::fail("chat not expected"); }
  void Close() override {}
  // Records each prompt and checks the sampling options every benchmark call must use. The clock
  // advances even on a failing step, so a failure still takes its scripted time.
  util::Result<std::string> Generate(std::stop_token, std::string_view prompt,
                                     const language_model::Options& options) override {
    calls.push_back(std::string(prompt));
    EXPECT_EQ(options.MaxTokens, 512);
    EXPECT_EQ(options.Temperature, 0.7);
    EXPECT_EQ(options.TopP, 0.9);
    // Guards against the benchmark making more calls than the test scripted. steps_ is indexed by
    // call count, so without this check the index would run past the end.
    if (calls.size() > steps_.size()) return util::fail("more completions than scripted");
    const Step& step = steps_[calls.size() - 1];
    clock += step.takes;
    if (step.error) return util::fail(*step.error);
    return std::string("4");
  }

  // The returned clock reads the member, so it sees every advance made in Generate. The model must
  // outlive the callable.
  MonotonicNow now() {
    return [this] { return clock; };
  }

  std::vector<std::string> calls;
  Clock::time_point clock{};

 private:
  std::vector<Step> steps_;
};

TEST(BenchmarkModel, AveragesTheThreeTimedRunsOnly) {
  struct Case {
    std::vector<Clock::duration> runs;  // warm-up first
    std::string average;
  };
  // The first duration is the warm-up and is excluded from the average. For example, (1 s + 2 s +
  // 3.5 s) / 3 = 2.1667, shown as 2.17. A one-hour warm-up with 1 ns runs still averages 0.00.
  const std::vector<Case> cases = {
      {{100s, 1s, 2s, 3500ms}, "2.17"},
      {{0s, 250ms, 250ms, 250ms}, "0.25"},
      {{5s, 61s, 61s, 62s}, "61.33"},
      {{1h, 1ns, 1ns, 1ns}, "0.00"},
  };
  for (const Case& c : cases) {
    std::vector<ScriptedModel::Step> steps;
    for (auto takes : c.runs)
      steps.push_back({takes, std::nullopt});
    ScriptedModel model(steps);
    EXPECT_EQ(BenchmarkModel(model, "What is 2+2?", model.now()),
              "Benchmark: 3 iterations, avg " + c.average + "s per inference");
    // The warm-up prompt is always "hello", followed by three runs of the given prompt.
    EXPECT_THAT(model.calls, ::testing::ElementsAre("hello", "What is 2+2?", "What is 2+2?", "What is 2+2?"));
  }
}

TEST(BenchmarkModel, AFailureEndsItAndNamesTheStep) {
  struct Case {
    std::size_t failingCall;  // 0: the warm-up
    std::string error;
  };
  const std::vector<Case> cases = {
      {0, "warmup failed: llamacpp: boom"},
      {1, "benchmark iteration 0 failed: llamacpp: boom"},
      {2, "benchmark iteration 1 failed: llamacpp: boom"},
      {3, "benchmark iteration 2 failed: llamacpp: boom"},
  };
  for (const Case& c : cases) {
    // Four one-second steps: the warm-up plus three timed runs. Marking one step as failing
    // selects which message is expected.
    std::vector<ScriptedModel::Step> steps(4, {1s, std::nullopt});
    steps[c.failingCall].error = "llamacpp: boom";
    ScriptedModel model(steps);
    auto result = BenchmarkModel(model, "p", model.now());
    ASSERT_FALSE(result) << c.failingCall;
    EXPECT_EQ(result.error().text(), c.error);
    // The call count stops at the failing call, so no completion is attempted after a failure.
    // Iterations are numbered from 0, so call 1 is iteration 0.
    EXPECT_EQ(model.calls.size(), c.failingCall + 1);
  }
}

// The benchmark command against the stand-in llama-server, which comes first on PATH.
class BenchmarkCommandTest : public ::testing::Test {
 protected:
  // Backends are registered only when llamacpp is absent, and the scripted server's directory is
  // placed first on PATH once for the whole suite.
  static void SetUpTestSuite() {
    if (!language_model::Get("llamacpp")) language_model::registerBuiltinBackends();
    testsupport::putFirstOnPath(KELV_FAKES_BIN_DIR);
  }
  // Points the scripted server's event log at this test's file. Each line in it is a JSON event
  // read back by events().
  void SetUp() override { ::setenv("KELV_FAKE_LLAMA_LOG", log_.c_str(), 1); }
  void TearDown() override { ::unsetenv("KELV_FAKE_LLAMA_LOG"); }

  // Writes the behaviour text as the model file's whole content. The cases pass JSON such as
  // statuses, delays_ms or exit_status there.
  std::string model(const std::string& name, const std::string& behaviour = "") {
    const std::string path = dir_.file(name + ".gguf");
    testing::writeFile(path, behaviour);
    return path;
  }
  // Keeps only log lines that parse as JSON and whose event field equals kind, in log order.
  std::vector<util::json::Value> events(const std::string& kind) const {
    std::vector<util::json::Value> out;
    std::ifstream in(log_);
    for (std::string line; std::getline(in, line);) {
      auto event = util::json::parse(line);
      if (event && (*event)["event"] == kind) out.push_back(*event);
    }
    return out;
  }
  // The pid of every server start, in start order.
  std::vector<int> children() const {
    std::vector<int> pids;
    for (const auto& e : events("start"))
      pids.push_back(e["pid"].get<int>());
    return pids;
  }
  // Request bodies sent to /completion, in order. These are the warm-up and the timed runs.
  std::vector<std::string> completionPrompts() const {
    std::vector<std::string> bodies;
    for (const auto& e : events("request")) {
      if (e["path"] == "/completion") bodies.push_back(e["body"].get<std::string>());
    }
    return bodies;
  }
  // Reaped: no process and no zombie left.
  static bool gone(int pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

  // Declaration order matters: log_ is built from logDir_, and store is built from dir_, so both
  // must follow the directories they use.
  testing::TempDir dir_;
  testing::TempDir logDir_;
  std::string log_ = logDir_.file("llama.log");
  ModelManager store{dir_.path(), 0};
};

TEST_F(BenchmarkCommandTest, RunsItsOwnChildBesideLoadedModelsAndWithoutTheModelLock) {
  const std::string path = model("bench");
  auto loaded = (*language_model::Get("llamacpp"))->Load(path);
  ASSERT_TRUE(loaded) << loaded.error().text();

  // Another thread holds modelsMu for the whole benchmark. A benchmark that took it would wait until the
  // deadline below, which fails the test and then lets it go on.
  std::promise<void> held;
  std::promise<void> release;
  std::future<void> holding = held.get_future();
  // The release future is moved into the thread by the init-capture. The thread signals held only
  // once it is inside withModels, so the main thread knows the lock is taken.
  std::thread holder([&, released = release.get_future()] {
    withModels([&](ModelState&) {
      held.set_value();
      released.wait();
    });
  });
  // Waits until the lock is held before starting the benchmark, so the benchmark really runs while
  // modelsMu is taken.
  holding.wait();
  auto benchmark = std::async(std::launch::async, [&] { return modelBenchmarkCommand(store, "bench"); });
  const bool finished = benchmark.wait_for(60s) == std::future_status::ready;
  // The lock is released before join, or the holder would never finish. It is also released before
  // get, so a benchmark blocked on the lock can still complete.
  release.set_value();
  holder.join();
  EXPECT_TRUE(finished) << "the benchmark waited for modelsMu";
  const std::string reply = benchmark.get();
  EXPECT_THAT(
      reply,
      ::testing::MatchesRegex(
          "\\[OK\\] Benchmark bench:\nBenchmark: 3 iterations, avg [0-9]+\\.[0-9][0-9]s per inference\n"));

  // Each timed run sends the same body, with the options ScriptedModel also checks: 512 tokens,
  // temperature 0.7 and top_p 0.9.
  const std::string run =
      R"({"n_predict":512,"prompt":"What is 2+2?","stream":false,"temperature":0.7,"top_p":0.9})";
  EXPECT_THAT(completionPrompts(),
              ::testing::ElementsAre(
                  R"({"n_predict":512,"prompt":"hello","stream":false,"temperature":0.7,"top_p":0.9})", run,
                  run, run));

  // A second child of the same file, started with no launch options and gone once the reply is made; the
  // loaded model's child is left alone.
  const auto starts = events("start");
  // Two starts: the first is the model loaded above, the second is the benchmark's own child.
  ASSERT_EQ(starts.size(), 2u);
  const auto& args = starts[1]["args"];
  ASSERT_EQ(args.size(), 7u);
  EXPECT_EQ(args[0], "-m");
  EXPECT_EQ(args[1], path);
  EXPECT_EQ(args[6], "--no-webui");
  // The benchmark's child is already reaped when the reply returns, while the loaded model's child
  // still answers signal 0.
  EXPECT_TRUE(gone(children()[1]));
  EXPECT_EQ(::kill(children()[0], 0), 0);
  (*loaded)->Close();
}

TEST_F(BenchmarkCommandTest, Failures) {
  struct Case {
    std::string file, behaviour, asked;
    std::string reply;  // exact, or the start of it when `prefix`
    bool prefix;
    std::size_t completions;
  };
  // Lookup is exact: no case folding and no extension allowed, and the asked name is echoed
  // escaped. HTTP status lists make one chosen completion fail. A server that exits while loading
  // fails before any completion; its reply is matched by prefix because stderr text follows.
  const std::vector<Case> cases = {
      {"Bench", "", "bench", "[ERROR] Model \"bench\" not found. Use 'model list' to see available models.\n",
       false, 0},
      {"Bench", "", "Bench.gguf",
       "[ERROR] Model \"Bench.gguf\" not found. Use 'model list' to see available models.\n", false, 0},
      {"Bench", "", "a\"b\n",
       "[ERROR] Model \"a\\\"b\\n\" not found. Use 'model list' to see available models.\n", false, 0},
      {"warm", R"({"statuses":[500]})", "warm",
       "[ERROR] Benchmark failed: warmup failed: llamacpp: generate returned HTTP 500 Internal Server "
       "Error\n",
       false, 1},
      {"second", R"({"statuses":[200,200,503]})", "second",
       "[ERROR] Benchmark failed: benchmark iteration 1 failed: llamacpp: generate returned HTTP 503 Service "
       "Unavailable\n",
       false, 3},
      {"broken", R"({"stderr":"bad magic","exit_status":1})", "broken",
       "[ERROR] Cannot load model for benchmarking: llamacpp: llama-server exited while loading ", true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    testing::TempDir dir;
    // A store of its own for each case, so only this case's single model file exists.
    const ModelManager caseStore(dir.path(), 0);
    testing::writeFile(dir.file(c.file + ".gguf"), c.behaviour);
    // Clears earlier events, so the counts and pids below belong to this case only.
    std::filesystem::remove(log_);

    const std::string reply = modelBenchmarkCommand(caseStore, c.asked);
    if (c.prefix) {
      EXPECT_THAT(reply, ::testing::StartsWith(c.reply));
    } else {
      EXPECT_EQ(reply, c.reply);
    }
    // Counts the completions actually sent: 1 when the warm-up fails, 3 when the second timed run
    // fails.
    EXPECT_EQ(completionPrompts().size(), c.completions);
    for (int pid : children())
      EXPECT_TRUE(gone(pid)) << pid;
  }
}

TEST_F(BenchmarkCommandTest, ShutdownStopsARunningBenchmark) {
  // The warm-up answer would take ten minutes: only closing the model can end this benchmark.
  model("slow", R"({"delays_ms":[600000]})");
  std::string reply;
  std::atomic<bool> done{false};
  std::thread benchmark([&] {
    reply = modelBenchmarkCommand(store, "slow");
    done = true;
  });
  // Polls until the warm-up request is logged, or the command has already returned, with a 60 s
  // limit.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (completionPrompts().empty() && !done) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the warm-up never reached the stand-in";
    std::this_thread::sleep_for(10ms);
  }
  // Closing every server is the only way the ten-minute warm-up can end. The request then fails
  // and the command returns.
  language_model::closeAllServers();
  benchmark.join();
  EXPECT_THAT(reply,
              ::testing::StartsWith("[ERROR] Benchmark failed: warmup failed: llamacpp: generate request: "));
  // Only the benchmark's child was started, and it was reaped after the shutdown.
  ASSERT_EQ(children().size(), 1u);
  EXPECT_TRUE(gone(children()[0]));
}

// Machines of the probe tests; `gpuMiB` set adds an NVIDIA tool that reports that much memory.
struct Machine {
  std::string cpuFlags;
  std::string memTotalKB;
  std::optional<int> gpuMiB;
};

// Writes cpuinfo and meminfo into root, plus nvidia-smi when gpuMiB is set. The env's proc, sys
// and search-path roots then point there, so detection sees only these files.
std::shared_ptr<hw::ChannelManager> probe(const hw::testing::TempDir& root, const Machine& m) {
  root.write("proc/cpuinfo", "processor\t: 0\nmodel name\t: Example CPU\nflags\t\t: " + m.cpuFlags + "\n");
  // An empty memTotalKB writes meminfo without a MemTotal line, leaving no RAM figure to detect.
  root.write("proc/meminfo",
             m.memTotalKB.empty() ? "MemFree: 1000 kB\n" : "MemTotal: " + m.memTotalKB + " kB\n");
  if (m.gpuMiB) {
    root.write("bin/nvidia-smi", "#!/bin/sh\necho \"GPU B, " + std::to_string(*m.gpuMiB) + "\"\n", true);
  }
  // Starts from the cpu_only fixture env and overrides only its roots.
  hw::ProbeEnv env = hw::testing::fixtureEnv("cpu_only");
  env.procRoot = root.path() + "/proc";
  env.sysRoot = root.path() + "/sys";
  env.searchPath = root.path() + "/bin";
  return hw::DetectChannels(hw::detectHardware(env), env);
}

TEST(ModelValidate, VerdictsOnTheFixtureMachines) {
  const hw::ProbeEnv cpuOnlyEnv = hw::testing::fixtureEnv("cpu_only");  // 16 GB, no GPU, AVX2
  const auto cpuOnly = hw::DetectChannels(hw::detectHardware(cpuOnlyEnv), cpuOnlyEnv);
  const hw::testing::TempDir gpu8Root, blindRoot;
  // 16777216 kB is 16 GiB, reported as 16.0 GB RAM, and 8192 MiB is reported as 8.0 GB VRAM.
  const auto gpu8 = probe(gpu8Root, {"fpu sse4_2 avx fma", "16777216", 8192});  // no AVX2
  const auto blind = probe(blindRoot, {"fpu avx avx2", "", std::nullopt});      // no GPU, no memory figure
  const auto none = hw::NewChannelManager(hw::HardwareInfo{});                  // no channels at all

  struct Case {
    const hw::ChannelManager* machine;
    std::string name;
    std::string reply;
  };
  // Names match with case folded ("mistral 7b (q4)" finds "Mistral 7B (Q4)") but are not trimmed
  // or partially matched. A model too big for every channel lists each issue, including a missing
  // AVX2.
  const std::vector<Case> cases = {
      {cpuOnly.get(), "mistral 7b (q4)", "[OK] Mistral 7B (Q4) fits on CPU/RAM (16.0 GB RAM available)\n"},
      {cpuOnly.get(), "Mistral 7B",
       "[FAIL] Mistral 7B\n  Issues:\n    - Insufficient RAM: need 17.3 GB, have 16.0 GB\n"},
      {gpu8.get(), "LLAMA 3.2 3B", "[OK] Llama 3.2 3B fits on GPU (8.0 GB VRAM available)\n"},
      {gpu8.get(), "Llama 3.1 8B (Q8)", "[OK] Llama 3.1 8B (Q8) fits on CPU/RAM (16.0 GB RAM available)\n"},
      {gpu8.get(), "Gemma 2 9B",
       "[FAIL] Gemma 2 9B\n  Issues:\n    - Insufficient VRAM: need 22.1 GB, have 8.0 GB\n"
       "    - Insufficient RAM: need 22.1 GB, have 16.0 GB\n    - CPU lacks AVX2 (required for quantized "
       "models)\n"},
      {blind.get(), "Llama 3.2 1B",
       "[FAIL] Llama 3.2 1B\n  Issues:\n    - GPU not available; RAM info not available\n"},
      {none.get(), "Llama 3.2 1B",
       "[FAIL] Llama 3.2 1B\n  Issues:\n    - CPU lacks AVX2 (required for quantized models)\n"},
      {cpuOnly.get(), "Mistral",
       "[ERROR] Model \"Mistral\" not found in database. Use 'hw' to see compatible models.\n"},
      {cpuOnly.get(), " Mistral 7B",
       "[ERROR] Model \" Mistral 7B\" not found in database. Use 'hw' to see compatible models.\n"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(modelValidateCommand(*c.machine, c.name), c.reply) << c.name;

  // With AVX2 and no channel, the channel manager's own message is the issue.
  hw::HardwareInfo avx2;
  avx2.CPUFeatures.HasAVX2 = true;
  // The first database entry is Llama 3.2 1B. ValidateModelForHardware's text lacks the trailing
  // newline that the command replies carry.
  EXPECT_EQ(ValidateModelForHardware(*hw::NewChannelManager(avx2), hw::modelDatabase()[0]),
            "[FAIL] Llama 3.2 1B\n  Issues:\n    - no GPU or insufficient RAM detected");
}

}  // namespace
}  // namespace model
