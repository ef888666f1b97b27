// What one agent step costs the daemon itself (the prompt, parsing the planner's decision, calling the tool;
// the tool catalogue is built once per run) beside the model's time, with a stand-in llama-server that
// answers at once.
// "WholeStep" runs the agent over four tool steps; its "step" column is the time of one step, chat included.
//
// Usage: bench_agent_step [Google Benchmark flags]
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>

#include "bridge/agent_runtime.h"
#include "config/config.h"
#include "hw/channel.h"
#include "language_model/backend.h"
#include "mcp/builtins.h"
#include "mcp/plugin.h"
#include "model/loaded_models.h"
#include "support/paths.h"

namespace {

constexpr std::int64_t kStepsPerRun = 4;
const std::string kTask = "add 2 and 3, then tell me the date";
const std::string kDecision = R"({"tool":"math.add","params":{"a":2,"b":3}})";

// Set up in main: the stand-in planner and the evidence of the steps before the last one.
std::shared_ptr<language_model::Model> planner;
std::string evidence;

void Catalogue(benchmark::State& state) {
  for (auto _ : state)
    benchmark::DoNotOptimize(bridge::agentToolCatalog());
}

void PlannerPrompt(benchmark::State& state) {
  const std::string catalog = bridge::agentToolCatalog();
  for (auto _ : state)
    benchmark::DoNotOptimize(bridge::plannerPrompt(catalog, evidence, kTask));
}

void DecisionParse(benchmark::State& state) {
  const std::string reply = "Here you go: " + kDecision;
  for (auto _ : state)
    benchmark::DoNotOptimize(bridge::parseAgentDecision(reply));
}

void ToolCall(benchmark::State& state) {
  const mcp::Params params{{"a", 2.0}, {"b", 3.0}};
  for (auto _ : state)
    benchmark::DoNotOptimize(mcp::CallTool("math.add", params));
}

// The three together, as a step does them around its chat, with the run's catalogue.
void OwnWorkPerStep(benchmark::State& state) {
  const std::string reply = "Here you go: " + kDecision;
  const std::string catalog = bridge::agentToolCatalog();
  for (auto _ : state) {
    const std::string prompt = bridge::plannerPrompt(catalog, evidence, kTask);
    benchmark::DoNotOptimize(prompt);
    auto decision = bridge::parseAgentDecision(reply);
    benchmark::DoNotOptimize(mcp::CallTool(decision->Tool, {{"a", 2.0}, {"b", 3.0}}));
  }
}

void ModelChat(benchmark::State& state) {
  const std::string prompt = bridge::plannerPrompt(bridge::agentToolCatalog(), evidence, kTask);
  for (auto _ : state)
    benchmark::DoNotOptimize(bridge::agentChat(*planner, prompt));
}

void WholeStep(benchmark::State& state) {
  for (auto _ : state)
    benchmark::DoNotOptimize(bridge::agentRunCommand(kTask));
  state.counters["step"] =
      benchmark::Counter(static_cast<double>(kStepsPerRun),
                         benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

BENCHMARK(Catalogue);
BENCHMARK(PlannerPrompt);
BENCHMARK(DecisionParse);
BENCHMARK(ToolCall);
BENCHMARK(OwnWorkPerStep);
BENCHMARK(ModelChat)->UseRealTime();
BENCHMARK(WholeStep)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  language_model::registerBuiltinBackends();
  mcp::registerBuiltins();
  hw::InitChannels();
  benchmark::Initialize(&argc, argv);
  testsupport::putFirstOnPath(KELV_FAKES_BIN_DIR);

  char tmpl[] = "/tmp/kelv-bench-agent-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return 1;
  const std::string dir = tmpl;
  // The planner names the tool at every step, so a run is kStepsPerRun whole steps.
  std::ofstream(dir + "/planner.gguf")
      << util::json::encode(util::json::Value{{"replies", util::json::Value::array({kDecision})}});

  config::Config c = config::DefaultConfig();
  config::ModelConfig m;
  m.Name = "planner";
  m.Backend = "llamacpp";
  m.Path = dir + "/planner.gguf";
  c.Models.push_back(m);
  c.Agent.PlannerModel = "planner";
  c.Agent.MaxSteps = kStepsPerRun;
  config::setServerConfig(c, "");

  auto loaded = bridge::agentModel("planner");
  if (!loaded) {
    std::cerr << "cannot load the stand-in planner: " << loaded.error().text() << "\n";
    return 1;
  }
  planner = *loaded;
  for (std::int64_t step = 1; step < kStepsPerRun; ++step)
    evidence += bridge::evidenceEntry(step, "math.add", "5.00");

  benchmark::RunSpecifiedBenchmarks();
  planner.reset();
  model::closeAllModels();
  std::filesystem::remove_all(dir);
  return 0;
}
