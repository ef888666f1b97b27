// Prints what one agent step costs the daemon itself (building the tool catalogue, the prompt, parsing the
// planner's decision, calling the tool) beside the model's time, with a stand-in llama-server that answers
// at once. Usage: bench_agent_step [iterations]
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <string>
#include <vector>

#include "bridge/agent_runtime.h"
#include "config/config.h"
#include "hw/channel.h"
#include "language_model/backend.h"
#include "mcp/builtins.h"
#include "mcp/plugin.h"
#include "model/loaded_models.h"
#include "util/text.h"

namespace {

using Clock = std::chrono::steady_clock;

double micros(Clock::duration d) {
  return std::chrono::duration<double, std::micro>(d).count();
}

// Median and spread of `runs` timings of `work`, in microseconds.
struct Figure {
  double median = 0, min = 0, max = 0;
};

Figure measure(int runs, const std::function<void()>& work) {
  std::vector<double> samples;
  samples.reserve(static_cast<std::size_t>(runs));
  for (int i = 0; i < runs; ++i) {
    const auto start = Clock::now();
    work();
    samples.push_back(micros(Clock::now() - start));
  }
  std::sort(samples.begin(), samples.end());
  return {samples[samples.size() / 2], samples.front(), samples.back()};
}

void print(const std::string& label, const Figure& f) {
  std::cout << util::text::padRight(label, 32) << util::text::fixed(f.median, 1, 10) << " us median   (min "
            << util::text::fixed(f.min, 1) << ", max " << util::text::fixed(f.max, 1) << ")\n";
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 2000;
  constexpr std::int64_t kStepsPerRun = 4;

  language_model::registerBuiltinBackends();
  mcp::registerBuiltins();
  hw::InitChannels();
  const char* path = std::getenv("PATH");
  ::setenv("PATH", (std::string(KELV_FAKES_BIN_DIR) + ":" + (path ? path : "/usr/bin:/bin")).c_str(), 1);

  char tmpl[] = "/tmp/kelv-bench-agent-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return 1;
  const std::string dir = tmpl;
  const std::string decision = R"({"tool":"math.add","params":{"a":2,"b":3}})";
  std::ofstream(dir + "/planner.gguf")
      << R"({"replies":[)" << util::json::encode(util::json::Value(decision)) << "]}";

  config::Config c = config::DefaultConfig();
  config::ModelConfig planner;
  planner.Name = "planner";
  planner.Backend = "llamacpp";
  planner.Path = dir + "/planner.gguf";
  c.Models.push_back(planner);
  c.Agent.PlannerModel = "planner";
  c.Agent.MaxSteps = kStepsPerRun;
  config::setServerConfig(c, "");

  auto model = bridge::agentModel("planner");
  if (!model) {
    std::cerr << "cannot load the stand-in planner: " << model.error().text() << "\n";
    return 1;
  }

  const std::string task = "add 2 and 3, then tell me the date";
  std::string evidence;
  for (std::int64_t step = 1; step < kStepsPerRun; ++step)
    evidence += bridge::evidenceEntry(step, "math.add", "5.00");
  const std::string catalog = bridge::agentToolCatalog();
  const std::string reply = "Here you go: " + decision;

  std::cout << "Agent step with a stand-in model that answers at once (" << runs << " runs each)\n";
  const Figure fCatalog = measure(runs, [] { (void)bridge::agentToolCatalog(); });
  const Figure fPrompt = measure(runs, [&] { (void)bridge::plannerPrompt(catalog, evidence, task); });
  const Figure fParse = measure(runs, [&] { (void)bridge::parseAgentDecision(reply); });
  const Figure fTool = measure(runs, [] { (void)mcp::CallTool("math.add", {{"a", 2.0}, {"b", 3.0}}); });
  print("catalogue", fCatalog);
  print("planner prompt", fPrompt);
  print("decision parse", fParse);
  print("tool call (math.add)", fTool);
  print("agent's own work per step", {fCatalog.median + fPrompt.median + fParse.median + fTool.median,
                                      fCatalog.min + fPrompt.min + fParse.min + fTool.min,
                                      fCatalog.max + fPrompt.max + fParse.max + fTool.max});

  const std::string prompt = bridge::plannerPrompt(catalog, evidence, task);
  const int chatRuns = std::max(1, runs / 10);
  const Figure fChat = measure(chatRuns, [&] { (void)bridge::agentChat(**model, prompt); });
  print("model chat (stand-in, HTTP)", fChat);

  // Whole runs: every step names the tool, so a run is kStepsPerRun complete steps.
  const Figure fRun = measure(chatRuns, [&] { (void)bridge::agentRunCommand(task); });
  const Figure perStep{fRun.median / kStepsPerRun, fRun.min / kStepsPerRun, fRun.max / kStepsPerRun};
  print("whole step (run / " + std::to_string(kStepsPerRun) + ")", perStep);
  std::cout << util::text::padRight("whole step less the chat", 32)
            << util::text::fixed(perStep.median - fChat.median, 1, 10) << " us median\n";

  model::closeAllModels();
  std::filesystem::remove_all(dir);
  return 0;
}
