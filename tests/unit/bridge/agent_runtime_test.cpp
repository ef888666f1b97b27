#include "bridge/agent_runtime.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "bridge/approval.h"
#include "hw/channel.h"
#include "mcp/builtins.h"
#include "mcp/plugin.h"
#include "model/generate_commands.h"
#include "model/loaded_models.h"
#include "support/paths.h"
#include "support/small_stack.h"
#include "util/json.h"

namespace bridge {
namespace {

using util::json::Value;

// What the probe tools saw; reset by the fixture.
std::atomic<int> probeCalls{0};
// Reset to "planner" by SetUp; probe.unload passes it to modelUnloadCommand so a run can lose its
// own planner mid-way.
std::string plannerName;  // the configured model "probe.unload" unloads

// Test tools: one that reports whether modelsMu is free while a tool runs, one that unloads the planner
// between two steps, one that fails, and one whose description needs escaping.
class ProbePlugin : public mcp::Plugin {
 public:
  std::string Description() const override { return "Test probes"; }
  // Counts every call before dispatching on the name, so tables can check how many tool steps
  // really ran; unknown probe names answer "ok".
  util::Result<std::string> Execute(const std::string& name, const mcp::Params&) const override {
    ++probeCalls;
    if (name == "probe.check") {
      // try_lock reports "free" only when nobody holds modelsMu at the moment the tool runs;
      // unlocking at once keeps the probe from leaving it held.
      if (!model::modelsMu.try_lock()) return "held";
      model::modelsMu.unlock();
      return "free";
    }
    // The unload command's reply text becomes the tool result, and the planner's model is closed
    // before the run's next planning chat.
    if (name == "probe.unload") return model::modelUnloadCommand({plannerName});
    // A failing result lets the RunEndings table check that a tool error ends the run with
    // "failed: boom".
    if (name == "probe.fail") return util::fail("boom");
    return "ok";
  }
  std::string Name() const override { return "probe"; }
  // The markup in the first description checks JSON escaping in the catalogue, and probe.fail's
  // optional parameter with default 1.5 checks how a numeric default is written.
  std::vector<mcp::Tool> Tools() const override {
    return {
        {"probe.check", "Checks <b> & </b>", {}},
        {"probe.unload", "Unloads the planner", {}},
        {"probe.fail", "Fails", {{"why", mcp::ParamSchema{"string", "Reason", false, Value(1.5)}}}},
    };
  }
};

class AgentRuntimeTest : public ::testing::Test {
 protected:
  // The once flag keeps backend registration, channel set-up and the PATH change to a single time
  // in the process, even if the suite set-up runs again.
  static void SetUpTestSuite() {
    static std::once_flag once;
    std::call_once(once, [] {
      // Other suites of this program may have registered the backend already.
      if (!language_model::Get("llamacpp")) language_model::registerBuiltinBackends();
      hw::InitChannels();
      testsupport::putFirstOnPath(KELV_FAKES_BIN_DIR);
    });
  }

  void SetUp() override {
    // mkdtemp replaces the six X's in tmpl in place, so dir_ gets the name of the directory it
    // created.
    char tmpl[] = "/tmp/kelv-agent-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    log_ = dir_ + "/llama.log";
    ::setenv("KELV_FAKE_LLAMA_LOG", log_.c_str(), 1);
    // Starting from the built-ins and adding the three probes is what gives the catalogue test its
    // count of 17 + 3.
    mcp::registerBuiltins();
    mcp::Register(std::make_unique<ProbePlugin>());
    probeCalls = 0;
    plannerName = "planner";
  }
  void TearDown() override {
    model::closeAllModels();
    mcp::registerBuiltins();
    config::setServerConfig(config::DefaultConfig(), "");
    ::unsetenv("KELV_FAKE_LLAMA_LOG");
    // dir_ comes from mkdtemp's template, which has no quote character to break the single-quoted
    // shell argument.
    ASSERT_EQ(std::system(("rm -rf '" + dir_ + "'").c_str()), 0);
  }

  // A fresh fixture for the next row of a table.
  void reset() {
    // Going through TearDown and SetUp gives the next row a new directory, a new log, the default
    // config, closed models and zeroed probe counters.
    TearDown();
    SetUp();
  }

  // A model file whose stand-in answers chats with `replies` in order (the last one repeated).
  std::string modelFile(const std::string& name, const Value& behaviour) {
    // This is the same path configure() builds from a name, so a file and a configured model match
    // only when their names are equal.
    const std::string path = dir_ + "/" + name + ".gguf";
    std::ofstream(path) << util::json::encode(behaviour);
    return path;
  }
  std::string scripted(const std::string& name, const std::vector<std::string>& replies) {
    return modelFile(name, Value{{"replies", replies}});
  }

  // Configured models named after their files, and the agent settings.
  void configure(const std::vector<std::string>& names, std::string planner, std::string worker = "",
                 std::int64_t maxSteps = 4) {
    // Starts from DefaultConfig, so each call replaces the whole model list and agent settings
    // rather than adding to them.
    config::Config c = config::DefaultConfig();
    for (const auto& name : names) {
      config::ModelConfig m;
      m.Name = name;
      m.Backend = "llamacpp";
      // Only the path is recorded; the file may be written after configure(), because models are
      // loaded only when first asked for.
      m.Path = dir_ + "/" + name + ".gguf";
      c.Models.push_back(m);
    }
    c.Agent.PlannerModel = std::move(planner);
    c.Agent.WorkerModel = std::move(worker);
    c.Agent.MaxSteps = maxSteps;
    config::setServerConfig(c, "");
  }

  // The chats the stand-ins received, in order: (model file name, prompt).
  std::vector<std::pair<std::string, std::string>> chats() {
    std::map<double, std::string> modelOf;
    std::vector<std::pair<std::string, std::string>> out;
    std::ifstream in(log_);
    std::string line;
    while (std::getline(in, line)) {
      auto event = util::json::parse(line);
      // Lines that do not parse as JSON are skipped rather than failing the test.
      if (!event) continue;
      const double pid = (*event)["pid"].get<double>();
      if ((*event)["event"] == "start") {
        const std::string path = (*event)["args"][1].get<std::string>();
        // args[1] is the model path; cutting dir_ and its slash leaves e.g. "planner.gguf".
        modelOf[pid] = path.substr(dir_.size() + 1);
      } else if ((*event)["path"] == "/v1/chat/completions") {
        auto body = util::json::parse((*event)["body"].get<std::string>());
        // Only the first message's content is kept, which is the whole prompt these tests compare.
        out.emplace_back(modelOf[pid], (*body)["messages"][0]["content"].get<std::string>());
      }
    }
    return out;
  }

  std::string dir_;
  std::string log_;
};

TEST_F(AgentRuntimeTest, PromptTemplates) {
  // Passing "%s" for each argument leaves the placeholders in place, so the comparison pins the
  // template itself.
  EXPECT_EQ(plannerPrompt("%s", "%s", "%s"),
            "You are a local AI agent. Complete the user's task safely and concisely.\n"
            "Available tools (JSON): %s\n"
            "Return ONLY one JSON object: {\"answer\":\"final answer\"} OR "
            "{\"tool\":\"tool.name\",\"params\":{...}}.\n"
            "Never invent a tool. Use tools only when needed. Tool results so far: %s\n"
            "User task: %s");
  // The byte count catches any change in whitespace or punctuation that the text comparison might
  // hide in review.
  EXPECT_EQ(plannerPrompt("%s", "%s", "%s").size(), 281u);
  EXPECT_EQ(
      workerPrompt("%s", "%s"),
      "Answer the user's task concisely using the tool evidence below. Do not claim actions that are not "
      "in the evidence.\nTask: %s\nEvidence:%s");
  EXPECT_EQ(workerPrompt("%s", "%s").size(), 135u);
  // Each entry begins with a newline, so entries join straight after "Tool results so far: " or
  // "Evidence:".
  EXPECT_EQ(evidenceEntry(1, "math.add", "5.00"), "\nStep 1: math.add returned: 5.00");
  // Empty evidence keeps the blank after the colon.
  EXPECT_NE(plannerPrompt("[]", "", " task").find("Tool results so far: \nUser task:  task"),
            std::string::npos);
}

TEST_F(AgentRuntimeTest, CatalogueListsEveryToolInItsOwnMemberOrder) {
  const std::string catalog = agentToolCatalog();
  auto parsed = util::json::parse(catalog);
  ASSERT_TRUE(parsed && parsed->is_array()) << catalog;
  // 17 built-in tools plus the three probes.
  EXPECT_EQ(parsed->size(), 17u + 3u);
  // The catalogue is embedded in the planner prompt as a single line.
  EXPECT_EQ(catalog.find('\n'), std::string::npos);
  // Tool members are ordered description, name, parameters, and a parameter's members are type,
  // description, required, default.
  EXPECT_NE(catalog.find(
                R"({"description":"Adds two numbers","name":"math.add","parameters":{"a":{"type":"number",)"
                R"("description":"First number","required":true},"b":{"type":"number","description":)"
                R"("Second number","required":true}}})"),
            std::string::npos)
      << catalog;
  EXPECT_NE(
      catalog.find(R"({"description":"Checks \u003cb\u003e \u0026 \u003c/b\u003e","name":"probe.check",)"
                   R"("parameters":{}})"),
      std::string::npos);
  EXPECT_NE(catalog.find(R"("why":{"type":"string","description":"Reason","required":false,"default":1.5})"),
            std::string::npos);
  EXPECT_NE(catalog.find(R"x("dir":{"type":"string","description":"Directory path (default: .)",)x"
                         R"("required":false,"default":"."})"),
            std::string::npos);
  // Every tool object opens with its description (a parameter's schema opens with its type).
  std::size_t opened = 0;
  // Parameter schemas open with "type", so each match of {"description":" is one tool object; the
  // count must equal the array length.
  for (auto at = catalog.find(R"({"description":")"); at != std::string::npos;
       at = catalog.find(R"({"description":")", at + 1))
    ++opened;
  EXPECT_EQ(opened, parsed->size());
  // There is no trailing newline after the closing bracket.
  EXPECT_EQ(catalog.back(), ']');
}

TEST_F(AgentRuntimeTest, DecisionParsing) {
  struct Case {
    std::string reply;
    std::string answer, tool, params;  // params as compact JSON
    std::string error;                 // a prefix of the error, or "" for success
  };
  const std::string invalid = "agent returned invalid JSON: ";
  const std::string neither = "agent returned neither answer nor tool";
  // The rows show that prose around one object is ignored, key names match in any case, and null
  // params become {}. An array yields the object inside it, and a repeated params key merges its
  // members. Two objects, a non-string answer, array params or a non-string tool are invalid JSON;
  // an empty answer with no tool is neither.
  const std::vector<Case> cases = {
      {"Sure. {\"answer\":\"hi\"} Hope that helps.", "hi", "", "{}", ""},
      {"  \n{\"tool\":\"math.add\",\"params\":{\"a\":2,\"b\":3}}\n", "", "math.add", R"({"a":2,"b":3})", ""},
      {R"({"Answer":"x","TOOL":"math.add","extra":[1]})", "x", "math.add", "{}", ""},
      {R"({"tool":"date.now","params":null})", "", "date.now", "{}", ""},
      {R"([{"answer":"inside"}])", "inside", "", "{}", ""},
      {R"({"tool":"t","params":{"a":1},"params":{"b":2}})", "", "t", R"({"a":1,"b":2})", ""},
      {R"({"answer":"a"} {"answer":"b"})", "", "", "", invalid},
      {"no braces at all", "", "", "", invalid},
      {"} backwards {", "", "", "", invalid},
      {R"({"answer":5})", "", "", "", invalid},
      {R"({"tool":"math.add","params":[1]})", "", "", "", invalid},
      {R"({"tool":true})", "", "", "", invalid},
      {"null", "", "", "", neither},
      {"{}", "", "", "", neither},
      {R"({"answer":"","tool":null})", "", "", "", neither},
  };
  for (const Case& c : cases) {
    auto decision = parseAgentDecision(c.reply);
    if (c.error.empty()) {
      ASSERT_TRUE(decision.has_value()) << c.reply << ": " << decision.error().text();
      EXPECT_EQ(decision->Answer, c.answer) << c.reply;
      EXPECT_EQ(decision->Tool, c.tool) << c.reply;
      EXPECT_EQ(util::json::encode(decision->Params), c.params) << c.reply;
    } else {
      ASSERT_FALSE(decision.has_value()) << c.reply;
      // rfind at position 0 tests for a prefix: the invalid-JSON message goes on in the JSON
      // reader's own wording.
      EXPECT_EQ(decision.error().text().rfind(c.error, 0), 0u) << c.reply << ": " << decision.error().text();
      if (c.error == neither) {
        // The neither-message has no extra text, so it must match whole.
        EXPECT_EQ(decision.error().text(), neither);
      }
    }
  }
}

TEST_F(AgentRuntimeTest, StatusShowsSettingsAndLoadedCount) {
  // Before anything is configured, the placeholders show that the planner falls back to the active
  // model and the worker to the planner.
  EXPECT_EQ(agentStatusCommand(),
            "[OK] Agent: planner=active model worker=planner model max_steps=4 loaded_models=0\n");
  scripted("planner", {"x"});
  scripted("worker", {"y"});
  configure({"planner", "worker"}, "planner", "worker", 7);
  // Loading the planner on demand is what makes loaded_models count 1.
  ASSERT_TRUE(agentModel("planner").has_value());
  EXPECT_EQ(agentStatusCommand(), "[OK] Agent: planner=planner worker=worker max_steps=7 loaded_models=1\n");
}

TEST_F(AgentRuntimeTest, ModelsAreLoadedOnDemandWithoutBecomingActive) {
  // An empty planner name makes agentModel fall back to the model loaded as active.
  configure({"planner", "broken"}, "");
  EXPECT_EQ(agentModel("").error().text(),
            "no agent model is loaded; configure agent.planner_model or load a model");
  // The unknown name is quoted with its quote character escaped in the error.
  EXPECT_EQ(agentModel("Nope\"").error().text(), "configured agent model \"Nope\\\"\" was not found");

  const std::string byPath = scripted("active", {"from the active model"});
  scripted("planner", {"from the planner"});
  modelFile("broken", Value{{"stderr", "bad magic"}, {"exit_status", 1}});
  ASSERT_EQ(model::modelLoadCommand("llamacpp", byPath), "[OK] Model loaded [llamacpp]: " + byPath + "\n");
  auto active = model::withModels([](model::ModelState& held) { return held.activeModel; });

  auto fromEmpty = agentModel("");
  ASSERT_TRUE(fromEmpty.has_value());
  EXPECT_EQ(*fromEmpty, active);

  // Another case still names the configured model; it is loaded once and stays inactive.
  auto planner = agentModel("PLANNER");
  ASSERT_TRUE(planner.has_value()) << planner.error().text();
  auto again = agentModel("planner");
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, *planner);
  model::withModels([&](model::ModelState& held) {
    EXPECT_EQ(held.activeModel, active);
    // The on-demand load leaves the active model and its empty name untouched and is stored under
    // the configured name.
    EXPECT_EQ(held.activeModelName, "");
    ASSERT_TRUE(held.loadedModels.contains("planner"));
    EXPECT_EQ(held.loadedModels.at("planner").model, *planner);
  });
  EXPECT_EQ(model::modelChatCommand("hi"), "[RESULT]\nfrom the active model\n");
  // Plain chat still reaches the active model while agentChat reaches the planner.
  EXPECT_EQ(agentChat(**planner, "hi").value(), "from the planner");

  auto broken = agentModel("broken");
  ASSERT_FALSE(broken.has_value());
  EXPECT_EQ(broken.error().text().rfind("Model \"broken\" failed to load: llamacpp: ", 0), 0u)
      << broken.error().text();
  EXPECT_FALSE(std::isspace(static_cast<unsigned char>(broken.error().text().back())))
      << broken.error().text();
}

TEST_F(AgentRuntimeTest, ToolsRunWithoutModelsMuAndAnAnswerWinsOverATool) {
  // The second reply carries both an answer and a tool; the answer ends the run, so the probe runs
  // once.
  scripted("planner", {R"({"tool":"probe.check"})", R"({"answer":"done","tool":"probe.check"})"});
  configure({"planner"}, "planner");
  EXPECT_EQ(agentRunCommand("  check it"), "[RESULT]\ndone\n");
  EXPECT_EQ(probeCalls, 1);
  // The probe's finding reaches the second step as evidence; the prompts' other bytes are pinned elsewhere.
  const auto seen = chats();
  ASSERT_EQ(seen.size(), 2u);
  // The task is passed on with its leading blanks kept.
  EXPECT_TRUE(seen[0].second.ends_with("Tool results so far: \nUser task:   check it")) << seen[0].second;
  EXPECT_TRUE(seen[1].second.ends_with(
      "Tool results so far: \nStep 1: probe.check returned: free\nUser task:   check it"))
      << seen[1].second;
}

TEST_F(AgentRuntimeTest, APlannerUnloadedBetweenStepsFailsItsNextChat) {
  scripted("planner", {R"({"tool":"probe.unload"})", R"({"answer":"never"})"});
  configure({"planner"}, "planner");
  const std::string reply = agentRunCommand("go");
  // After probe.unload the next planning chat fails with a closed-model error rather than quietly
  // reloading.
  EXPECT_EQ(reply.rfind("[ERROR] Agent planning failed: llamacpp: chat request: Post \"", 0), 0u) << reply;
  EXPECT_NE(reply.find("model is closed\n"), std::string::npos) << reply;
}

TEST_F(AgentRuntimeTest, RunEndings) {
  struct Case {
    std::vector<std::string> replies;
    std::int64_t maxSteps;
    std::string reply;  // the whole reply, or its beginning when `tail` is set
    std::string tail;   // the end of the reply around a message of the JSON reader's own wording
    std::size_t chats;
    int tools;  // probe tools that ran
  };
  const std::vector<Case> cases = {
      {{R"({"tool":"probe.fail","params":{"why":"x"}})", R"({"answer":"never"})"},
       4,
       "[ERROR] Agent tool \"probe.fail\" failed: boom\n",
       "",
       1,
       1},
      {{R"({"tool":"Math.Add"})"},
       4,
       "[ERROR] Agent tool \"Math.Add\" failed: tool \"Math.Add\" not found\n",
       "",
       1,
       0},
      {{R"({"tool":"probe.check"})"},
       0,
       "[ERROR] Agent reached its configured step limit (4) without a final answer\n",
       "",
       4,
       4},
      {{R"({"tool":"probe.check"})"},
       2,
       "[ERROR] Agent reached its configured step limit (2) without a final answer\n",
       "",
       2,
       2},
      {{"I think {\"answer\": 1}"},
       4,
       "[ERROR] agent returned invalid JSON: ",
       ". Raw model response: I think {\"answer\": 1}\n",
       1,
       0},
      {{" null "},
       4,
       "[ERROR] agent returned neither answer nor tool. Raw model response:  null \n",
       "",
       1,
       0},
  };
  for (const Case& c : cases) {
    reset();
    scripted("planner", c.replies);
    configure({"planner"}, "planner", "", c.maxSteps);
    const std::string reply = agentRunCommand("task");
    if (c.tail.empty()) {
      EXPECT_EQ(reply, c.reply);
    } else {
      EXPECT_EQ(reply.rfind(c.reply, 0), 0u) << reply;
      EXPECT_TRUE(reply.ends_with(c.tail)) << reply;
    }
    EXPECT_EQ(chats().size(), c.chats) << c.reply;
    EXPECT_EQ(probeCalls, c.tools) << c.reply;
  }
}

TEST_F(AgentRuntimeTest, GuardedStepsAskForApprovalAndRunNothing) {
  struct Case {
    std::string decision;
    std::string tool;
    std::string params;
  };
  const std::vector<Case> cases = {
      {R"({"tool":"file.delete","params":{"path":"keep.txt"}})", "file.delete", R"({"path":"keep.txt"})"},
      {R"({"tool":"agent.prompt","params":{"prompt":"please delete keep.txt"}})", "agent.prompt",
       R"({"prompt":"please delete keep.txt"})"},
      {R"({"tool":"model.unload"})", "model.unload", "{}"},
  };
  for (const Case& c : cases) {
    reset();
    scripted("planner", {c.decision});
    configure({"planner"}, "planner");
    const std::string reply = agentRunCommand("tidy up");
    const std::string head =
        "[CONFIRMATION_REQUIRED] Agent wants to run \"" + c.tool + "\". Review and confirm with: confirm ";
    ASSERT_EQ(reply.rfind(head, 0), 0u) << reply;
    // The token is everything between the fixed head and the final newline.
    const std::string token = reply.substr(head.size(), reply.size() - head.size() - 1);
    EXPECT_EQ(token.size(), 32u);
    // The approval store holds the tool and its params under the token, ready for a later confirm.
    auto entry = approvals.lookup(token);
    ASSERT_TRUE(entry.has_value());
    EXPECT_EQ(entry->Tool, c.tool);
    EXPECT_EQ(util::json::encode(entry->Params), c.params);
    EXPECT_EQ(chats().size(), 1u);
  }

  // Without an approval word the router's tool runs at once.
  reset();
  scripted("planner",
           {R"({"tool":"agent.prompt","params":{"prompt":"add 2 and 3"}})", R"({"answer":"five"})"});
  configure({"planner"}, "planner");
  EXPECT_EQ(agentRunCommand("sum"), "[RESULT]\nfive\n");
  ASSERT_EQ(chats().size(), 2u);
  EXPECT_NE(
      chats()[1].second.find("Tool results so far: \nStep 1: agent.prompt returned: 5.00\nUser task: sum"),
      std::string::npos);
}

TEST_F(AgentRuntimeTest, WorkerRewritesOnlyAfterToolsWhenItIsAnotherName) {
  const std::string tool = R"({"tool":"probe.check"})";
  const std::string answer = R"({"answer":"planner says"})";
  struct Case {
    std::string worker;
    std::vector<std::string> plannerReplies;
    std::string reply;
  };
  // The worker rewrites only when it is named, differs from the planner's name and at least one
  // tool ran. "PLANNER" counts as different, so the planner's file answers a third chat as the
  // worker. An unknown worker or one returning HTTP 500 ends the run with its own error.
  const std::vector<Case> cases = {
      {"", {tool, answer}, "[RESULT]\nplanner says\n"},
      {"planner", {tool, answer}, "[RESULT]\nplanner says\n"},
      {"worker", {answer}, "[RESULT]\nplanner says\n"},  // no tool ran
      {"worker", {tool, answer}, "[RESULT]\nworker says\n"},
      // Another case is another name: the planner's own model writes the answer as the worker.
      {"PLANNER", {tool, answer, "planner as worker"}, "[RESULT]\nplanner as worker\n"},
      {"ghost",
       {tool, answer},
       "[ERROR] Agent worker unavailable: configured agent model \"ghost\" was not found\n"},
      {"mute",
       {tool, answer},
       "[ERROR] Agent worker failed: llamacpp: chat returned HTTP 500 Internal Server Error\n"},
  };
  for (const Case& c : cases) {
    reset();
    scripted("planner", c.plannerReplies);
    scripted("worker", {"worker says"});
    modelFile("mute", Value{{"status", 500}});
    configure({"planner", "worker", "mute"}, "planner", c.worker);
    EXPECT_EQ(agentRunCommand("t"), c.reply) << c.worker;
    const auto seen = chats();
    // Only rows where the worker chatted get their third prompt checked.
    if (c.reply == "[RESULT]\nworker says\n" || c.worker == "PLANNER") {
      ASSERT_EQ(seen.size(), 3u);
      EXPECT_EQ(seen[2].first, c.worker == "PLANNER" ? "planner.gguf" : "worker.gguf");
      EXPECT_EQ(
          seen[2].second,
          "Answer the user's task concisely using the tool evidence below. Do not claim actions that are "
          "not in the evidence.\nTask: t\nEvidence:\nStep 1: probe.check returned: free");
    }
  }
}

TEST_F(AgentRuntimeTest, DeeplyNestedArgumentsDoNotExhaustTheStack) {
  // As deep as the reader allows; nothing on the way may recurse once per level.
  const std::string deep = std::string(9990, '[') + std::string(9990, ']');
  scripted("planner", {R"({"tool":"probe.check","params":{"x":)" + deep + "}}",
                       R"({"tool":"file.delete","params":{"path":)" + deep + "}}"});
  // Two steps: the probe runs with the deep params, then file.delete stores them in an approval
  // entry.
  configure({"planner"}, "planner", "", 2);
  testsupport::runOnSmallStack([&] {
    const std::string reply = agentRunCommand("deep");
    EXPECT_TRUE(reply.starts_with("[CONFIRMATION_REQUIRED] Agent wants to run \"file.delete\"")) << reply;
  });
  // Checked after runOnSmallStack has joined its thread, so the count is final.
  EXPECT_EQ(probeCalls, 1);
}

TEST_F(AgentRuntimeTest, UsageAndNoPlanner) {
  EXPECT_EQ(agentRunCommand(""), "[ERROR] Usage: agent run <task>\n");
  // Tabs and the ideographic space U+3000 count as blank, so this is still an empty task.
  EXPECT_EQ(agentRunCommand(" \t\u3000"), "[ERROR] Usage: agent run <task>\n");
  EXPECT_EQ(agentRunCommand("do it"),
            "[ERROR] Agent unavailable: no agent model is loaded; configure agent.planner_model or load a "
            "model\n");
  scripted("planner", {R"({"answer":"x"})"});
  modelFile("down", Value{{"status", 500}});
  // The planner here is the model that answers HTTP 500, so planning fails on its first chat.
  configure({"planner", "down"}, "down");
  EXPECT_EQ(agentRunCommand("do it"),
            "[ERROR] Agent planning failed: llamacpp: chat returned HTTP 500 Internal Server Error\n");
}

}  // namespace
}  // namespace bridge
