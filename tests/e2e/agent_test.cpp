// The agent over the socket: "agent run", "agent status" and the JSON "agent.run", with stand-in models that
// play planner and worker from a script in their model files.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "e2e/harness/harness.h"

namespace {

using nlohmann::json;

// What the planner sees of the tools: every tool with "description", "name", "parameters" in this order.
const std::string kCatalog =
    R"x([{"description":"Analyzes a natural language prompt and executes the appropriate tool",)x"
    R"x("name":"agent.prompt","parameters":{"prompt":{"type":"string",)x"
    R"x("description":"Natural language prompt","required":true}}},)x"
    R"x({"description":"Validates code syntax for a given programming language","name":"code.validate",)x"
    R"x("parameters":{"code":{"type":"string","description":"Source code to validate","required":true},)x"
    R"x("language":{"type":"string","description":"Programming language (go, python, rust, c, cpp,)x"
    R"x( javascript, typescript, java, quarn)","required":true}}},)x"
    R"x({"description":"Formats source code according to language conventions","name":"code.format",)x"
    R"x("parameters":{"code":{"type":"string","description":"Source code to format","required":true},)x"
    R"x("language":{"type":"string","description":"Programming language","required":true}}},)x"
    R"x({"description":"Generates code from a natural language description","name":"code.generate",)x"
    R"x("parameters":{"description":{"type":"string","description":"Description of what to generate",)x"
    R"x("required":true},"language":{"type":"string","description":"Target programming language",)x"
    R"x("required":true}}},{"description":"Explains what a piece of code does","name":"code.explain",)x"
    R"x("parameters":{"code":{"type":"string","description":"Source code to explain","required":true},)x"
    R"x("language":{"type":"string","description":"Programming language","required":true}}},)x"
    R"x({"description":"Lists all supported programming languages","name":"code.supported",)x"
    R"x("parameters":{}},{"description":"Shows the current date and time","name":"date.now",)x"
    R"x("parameters":{}},{"description":"Calculates a date offset by the specified number of days",)x"
    R"x("name":"date.calculate","parameters":{"days":{"type":"number",)x"
    R"x("description":"Number of days (negative for past)","required":true}}},)x"
    R"x({"description":"Calculates the number of days between two dates","name":"date.diff",)x"
    R"x("parameters":{"date1":{"type":"string","description":"First date (YYYY-MM-DD)","required":true},)x"
    R"x("date2":{"type":"string","description":"Second date (YYYY-MM-DD)","required":true}}},)x"
    R"x({"description":"Reads the contents of a file","name":"file.read",)x"
    R"x("parameters":{"path":{"type":"string","description":"File path","required":true}}},)x"
    R"x({"description":"Writes text content to a file","name":"file.write",)x"
    R"x("parameters":{"content":{"type":"string","description":"Content to write","required":true},)x"
    R"x("path":{"type":"string","description":"File path","required":true}}},)x"
    R"x({"description":"Lists files in a directory","name":"file.list",)x"
    R"x("parameters":{"dir":{"type":"string","description":"Directory path (default: .)",)x"
    R"x("required":false,"default":"."}}},{"description":"Deletes a file","name":"file.delete",)x"
    R"x("parameters":{"path":{"type":"string","description":"File path","required":true}}},)x"
    R"x({"description":"Adds two numbers","name":"math.add","parameters":{"a":{"type":"number",)x"
    R"x("description":"First number","required":true},"b":{"type":"number",)x"
    R"x("description":"Second number","required":true}}},)x"
    R"x({"description":"Subtracts the second number from the first","name":"math.subtract",)x"
    R"x("parameters":{"a":{"type":"number","description":"First number","required":true},)x"
    R"x("b":{"type":"number","description":"Second number","required":true}}},)x"
    R"x({"description":"Multiplies two numbers","name":"math.multiply",)x"
    R"x("parameters":{"a":{"type":"number","description":"First number","required":true},)x"
    R"x("b":{"type":"number","description":"Second number","required":true}}},)x"
    R"x({"description":"Divides the first number by the second","name":"math.divide",)x"
    R"x("parameters":{"a":{"type":"number","description":"Dividend","required":true},)x"
    R"x("b":{"type":"number","description":"Divisor","required":true}}}])x";

// Rebuilds byte for byte the prompt the planner is sent at each step. `evidence` is the run's
// "\nStep N: ..." lines joined together, and is empty at the first step, so tests compare whole
// chat bodies.
std::string plannerPrompt(const std::string& evidence, const std::string& task) {
  return "You are a local AI agent. Complete the user's task safely and concisely.\n"
         "Available tools (JSON): " +
         kCatalog +
         "\nReturn ONLY one JSON object: {\"answer\":\"final answer\"} OR "
         "{\"tool\":\"tool.name\",\"params\":{...}}.\n"
         "Never invent a tool. Use tools only when needed. Tool results so far: " +
         evidence + "\nUser task: " + task;
}

// The text as the daemon's JSON writer quotes it (enough for the ASCII texts of these tests).
std::string quoted(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '<':
        out += "\\u003c";
        break;
      case '>':
        out += "\\u003e";
        break;
      case '&':
        out += "\\u0026";
        break;
      default:
        out += c;
    }
  }
  return out + "\"";
}

// The request body of one chat.
std::string chatBody(const std::string& prompt) {
  // Keys are in sorted order, with role after content; temperature 0.7 and top_p 0.9 are fixed
  // here, so each comparison also checks the sampling values the daemon sends.
  return R"({"messages":[{"content":)" + quoted(prompt) +
         R"(,"role":"user"}],"stream":false,"temperature":0.7,"top_p":0.9})";
}

// A daemon with configured models whose stand-ins answer chats from a script; nothing is loaded at start.
struct AgentDaemon {
  // `models`: name -> the behaviour object of its model file. `agent`: the "agent" member of the config.
  // `autoLoad`: a model loaded at start and made active.
  AgentDaemon(const std::map<std::string, json>& models, const json& agent,
              const std::string& autoLoad = "") {
    daemon.options().pathPrefix = KELV_FAKES_BIN_DIR;
    daemon.options().env.push_back({"KELV_FAKE_LLAMA_LOG", daemon.home() + "/llama.log"});
    json list = json::array();
    for (const auto& [name, behaviour] : models) {
      // The behaviour object is the whole model file, and the config lists that file's path.
      const std::string path = daemon.homeDir().write(name + ".gguf", behaviour.dump());
      list.push_back({{"name", name}, {"path", path}});
      // Only the auto-loaded model is loaded at start; the others stay unloaded until the agent
      // uses them.
      if (name == autoLoad) list.back()["auto_load"] = true;
    }
    json config = json::object();
    if (!autoLoad.empty()) config["default_model"] = autoLoad;
    // The models list is left out when empty, so the no-model case writes a config with only the
    // agent member.
    if (!list.empty()) config["models"] = list;
    config["agent"] = agent;
    daemon.writeConfig(config);
    daemon.start();
    // The client can connect only once the daemon has started, so the optional is filled here.
    client.emplace(daemon.connect());
  }
  std::string run(const std::string& task) { return client->request("agent run " + task); }

  // The chats the stand-ins received, in order: (model name, request body).
  std::vector<std::pair<std::string, std::string>> chats() const {
    std::map<int, std::string> modelOf;
    std::vector<std::pair<std::string, std::string>> out;
    std::istringstream in(e2e::readFile(daemon.home() + "/llama.log"));
    std::string line;
    while (std::getline(in, line)) {
      const json event = json::parse(line);
      const int pid = event["pid"].get<int>();
      if (event["event"] == "start") {
        std::string path = event["args"][1].get<std::string>();
        // With no slash, rfind gives npos, and npos + 1 wraps to 0, so the whole path is kept.
        path = path.substr(path.rfind('/') + 1);
        modelOf[pid] = path.substr(0, path.size() - std::string(".gguf").size());
      } else if (event["path"] == "/v1/chat/completions") {
        out.emplace_back(modelOf[pid], event["body"].get<std::string>());
      }
    }
    return out;
  }

  e2e::Daemon daemon;
  std::optional<e2e::Client> client;
};

json script(const std::vector<std::string>& replies) {
  return json{{"replies", replies}};
}

TEST(Agent, AnswerAtTheFirstStepIsNotRewritten) {
  // The worker's script is never used: an answer at the first step ends the run without a worker
  // chat.
  AgentDaemon ad({{"planner", script({R"({"answer":"Hello <world>"})"})}, {"worker", script({"never"})}},
                 {{"planner_model", "planner"}, {"worker_model", "worker"}});
  // With no max_steps configured the limit shows as 4, and loaded_models is 0 because nothing is
  // loaded at start.
  EXPECT_EQ(ad.client->request("agent status"),
            "[OK] Agent: planner=planner worker=worker max_steps=4 loaded_models=0\n");
  // The answer comes back as the planner wrote it, angle brackets included.
  EXPECT_EQ(ad.run("say hi"), "[RESULT]\nHello <world>\n");
  const auto chats = ad.chats();
  ASSERT_EQ(chats.size(), 1u);
  EXPECT_EQ(chats[0].first, "planner");
  EXPECT_EQ(chats[0].second, chatBody(plannerPrompt("", "say hi")));
  // The planner stays loaded without becoming active.
  EXPECT_EQ(ad.client->request("agent status"),
            "[OK] Agent: planner=planner worker=worker max_steps=4 loaded_models=1\n");
  EXPECT_NE(ad.client->request("model configured").find("  planner          llamacpp   [loaded] "),
            std::string::npos);
  // Using the planner does not make it the active model, so a plain chat still has no model.
  EXPECT_EQ(ad.client->request("model chat hi"),
            "[ERROR] Load a model first with 'model load <backend> <path>'\n");
}

TEST(Agent, ToolStepsThenTheWorkerWritesTheAnswer) {
  // The first reply wraps its tool object in prose and the second spells its keys TOOL and Params;
  // both are taken as tool steps. The third reply's answer is dropped, because after tool steps
  // the worker writes the answer.
  AgentDaemon ad(
      {{"planner", script({R"(Step one: {"tool":"math.add","params":{"a":2,"b":3}})",
                           R"({"TOOL":"date.diff","Params":{"date1":"2024-01-01","date2":"2024-12-31"}})",
                           R"({"answer":"planner draft"})"})},
       {"worker", script({"It is 5.00, and 2024 had 365 days."})}},
      {{"planner_model", "planner"}, {"worker_model", "worker"}});
  // The ampersand, angle brackets and quotes check that the task is escaped the same way in every
  // chat body.
  const std::string task = "add 2 & 3, then count <days> in \"2024\"";
  EXPECT_EQ(ad.run(task), "[RESULT]\nIt is 5.00, and 2024 had 365 days.\n");

  // math.add's result is written with two decimals; date.diff's is its own sentence.
  const std::string step1 = "\nStep 1: math.add returned: 5.00";
  const std::string step2 = "\nStep 2: date.diff returned: Difference: 365 days";
  const auto chats = ad.chats();
  ASSERT_EQ(chats.size(), 4u);
  EXPECT_EQ(chats[0], std::make_pair(std::string("planner"), chatBody(plannerPrompt("", task))));
  EXPECT_EQ(chats[1], std::make_pair(std::string("planner"), chatBody(plannerPrompt(step1, task))));
  EXPECT_EQ(chats[2], std::make_pair(std::string("planner"), chatBody(plannerPrompt(step1 + step2, task))));
  // The worker gets the task and all the evidence in one prompt, never the planner's draft.
  EXPECT_EQ(
      chats[3],
      std::make_pair(std::string("worker"),
                     chatBody("Answer the user's task concisely using the tool evidence below. Do not claim "
                              "actions that are not in the evidence.\nTask: " +
                              task + "\nEvidence:" + step1 + step2)));
  EXPECT_EQ(ad.client->request("agent status"),
            "[OK] Agent: planner=planner worker=worker max_steps=4 loaded_models=2\n");
}

TEST(Agent, StepLimit) {
  // null leaves max_steps out of the config to check the default of 4; 2 sets it.
  for (const json& steps : {json(nullptr), json(2)}) {
    json agent{{"planner_model", "planner"}};
    if (!steps.is_null()) agent["max_steps"] = steps;
    // The single scripted reply asks for math.add at every step, so no answer ever comes.
    AgentDaemon ad({{"planner", script({R"({"tool":"math.add","params":{"a":1,"b":1}})"})}}, agent);
    const int limit = steps.is_null() ? 4 : 2;
    EXPECT_EQ(ad.run("loop"), "[ERROR] Agent reached its configured step limit (" + std::to_string(limit) +
                                  ") without a final answer\n");
    const auto chats = ad.chats();
    ASSERT_EQ(chats.size(), static_cast<std::size_t>(limit));
    // The tool of the last step ran too: its result is in no prompt, but every earlier one is.
    std::string evidence;
    // Step N's prompt holds the results of steps 1 to N-1, each 1 + 1 shown as 2.00.
    for (int step = 1; step <= limit; ++step) {
      EXPECT_EQ(chats[step - 1].second, chatBody(plannerPrompt(evidence, "loop"))) << step;
      evidence += "\nStep " + std::to_string(step) + ": math.add returned: 2.00";
    }
  }
}

TEST(Agent, AFailingToolEndsTheRun) {
  AgentDaemon ad(
      {{"planner", script({R"({"tool":"math.divide","params":{"a":1,"b":0}})", R"({"answer":"x"})"})}},
      {{"planner_model", "planner"}});
  // The tool's error ends the run at once, with no further planner chat in this run.
  EXPECT_EQ(ad.run("divide"), "[ERROR] Agent tool \"math.divide\" failed: division by zero\n");
  // Nothing of a failed run reaches the next one.
  EXPECT_EQ(ad.run("again"), "[RESULT]\nx\n");
  const auto chats = ad.chats();
  ASSERT_EQ(chats.size(), 2u);
  EXPECT_EQ(chats[1].second, chatBody(plannerPrompt("", "again")));
}

TEST(Agent, GuardedStepsWaitForConfirmation) {
  AgentDaemon ad({{"planner", script({R"({"tool":"file.delete","params":{"path":"old.log"}})",
                                      R"({"tool":"agent.prompt","params":{"prompt":"Delete old.log"}})",
                                      R"({"tool":"file.delete","params":{"path":"old.log"}})"})}},
                 {{"planner_model", "planner"}});
  // The file sits in the daemon's home directory; the returned path is the one the deletion reply
  // names.
  const std::string file = ad.daemon.homeDir().write("old.log", "data");
  // Reused by each existence check below: stat returning 0 means the file is still there.
  struct stat st {};

  const std::string head =
      "[CONFIRMATION_REQUIRED] Agent wants to run \"file.delete\". Review and confirm with: "
      "confirm ";
  const std::string reply = ad.run("clean up");
  ASSERT_EQ(reply.rfind(head, 0), 0u) << reply;
  EXPECT_EQ(::stat(file.c_str(), &st), 0);
  // The token is the 32 characters after the head; the next check proves that only a line feed
  // follows it.
  const std::string token = reply.substr(head.size(), 32);
  EXPECT_EQ(reply, head + token + "\n");
  // Confirming runs the held tool call and replies with its result.
  EXPECT_EQ(ad.client->request("confirm " + token), "[OK] file.delete\nDeleted: " + file + "\n");
  EXPECT_NE(::stat(file.c_str(), &st), 0);
  // A token works only once.
  EXPECT_EQ(ad.client->request("confirm " + token),
            "[ERROR] Approval token is invalid, expired, or already used\n");
  EXPECT_EQ(ad.chats().size(), 1u);  // the confirmation does not resume the run

  // The router's tool with an approval word in its prompt asks too; confirmed over JSON it runs that one
  // tool.
  ad.daemon.homeDir().write("old.log", "data");
  const std::string routed = ad.run("clean up again");
  const std::string routedHead =
      "[CONFIRMATION_REQUIRED] Agent wants to run \"agent.prompt\". Review and confirm "
      "with: confirm ";
  ASSERT_EQ(routed.rfind(routedHead, 0), 0u) << routed;
  EXPECT_EQ(::stat(file.c_str(), &st), 0);
  // The JSON confirmation answers with approved, the request's id and the tool's result text, with
  // no reply tag.
  const json confirmed = json::parse(ad.client->requestJson(json{
      {"type", "approval.confirm"},
      {"approval_token", routed.substr(routedHead.size(), 32)},
      {"id", 7}}.dump()));
  EXPECT_EQ(confirmed, (json{{"approved", true}, {"id", 7}, {"result", "Deleted: " + file}}));
  EXPECT_NE(::stat(file.c_str(), &st), 0);

  // Over JSON the confirmation request is a result.
  ad.daemon.homeDir().write("old.log", "data");
  // The script's third reply asks for file.delete again, so the JSON run must stop for approval
  // and leave the file in place.
  const json asked =
      json::parse(ad.client->requestJson(R"({"type":"agent.run","message":"once more","id":3})"));
  ASSERT_TRUE(asked.contains("result")) << asked;
  EXPECT_EQ(asked["result"].get<std::string>().rfind(head, 0), 0u) << asked;
  EXPECT_EQ(::stat(file.c_str(), &st), 0);
}

TEST(Agent, PlannerReplyForms) {
  struct Case {
    std::string reply;
    int status;
    std::string answer;
  };
  const std::string invalid = "[ERROR] agent returned invalid JSON: ";
  // In order: an object inside prose is used; keys match whatever their case, and an answer wins
  // over a tool; two objects, no object, a non-text answer and non-object params are invalid JSON;
  // a bare null holds neither key; status 500 fails planning whatever the text.
  const std::vector<Case> cases = {
      {"Sure thing! {\"answer\":\"inside\"} Anything else?", 200, "[RESULT]\ninside\n"},
      {R"({"Answer":"mixed","TOOL":"math.add","params":{}})", 200, "[RESULT]\nmixed\n"},
      {R"({"answer":"one"} {"answer":"two"})", 200, invalid},
      {"no object here", 200, invalid},
      {R"({"answer":["a"]})", 200, invalid},
      {R"({"tool":"math.add","params":"a=1"})", 200, invalid},
      {"null", 200, "[ERROR] agent returned neither answer nor tool. Raw model response: null\n"},
      {R"({"answer":"unused"})", 500,
       "[ERROR] Agent planning failed: llamacpp: chat returned HTTP 500 Internal Server Error\n"},
  };
  std::vector<std::string> replies;
  json statuses = json::array();
  for (const Case& c : cases) {
    replies.push_back(c.reply);
    statuses.push_back(c.status);
  }
  json planner = script(replies);
  // `statuses` runs in parallel with `replies`, one HTTP status for each chat.
  planner["statuses"] = statuses;
  AgentDaemon ad({{"planner", planner}}, {{"planner_model", "planner"}});
  for (const Case& c : cases) {
    const std::string reply = ad.run("task");
    if (c.answer == invalid) {
      // The parser's message between prefix and suffix is not pinned; the suffix checks that the
      // raw planner reply is echoed.
      EXPECT_EQ(reply.rfind(invalid, 0), 0u) << c.reply << " -> " << reply;
      EXPECT_TRUE(reply.ends_with(". Raw model response: " + c.reply + "\n")) << reply;
    } else {
      EXPECT_EQ(reply, c.answer) << c.reply;
    }
  }
  EXPECT_EQ(ad.chats().size(), cases.size());  // no tool ran, nothing was retried
}

TEST(Agent, NoPlannerAndTheActiveModelFallback) {
  {
    // With neither planner nor models, the status names the fallbacks, the active model and the
    // planner model.
    AgentDaemon ad({}, json::object());
    EXPECT_EQ(ad.client->request("agent status"),
              "[OK] Agent: planner=active model worker=planner model max_steps=4 loaded_models=0\n");
    EXPECT_EQ(ad.run("anything"),
              "[ERROR] Agent unavailable: no agent model is loaded; configure agent.planner_model or load a "
              "model\n");
    // A task of only white space is a usage error over JSON too, with the angle brackets escaped
    // by the JSON writer.
    EXPECT_EQ(ad.client->requestJson(R"({"type":"agent.run","message":" \t ","id":2})"),
              R"({"error":"Usage: agent run \u003ctask\u003e","id":2})");
  }
  // Without a configured planner the active model plans; a JSON task keeps its leading blanks.
  AgentDaemon ad({{"main", script({R"({"answer":"from the active model"})"})}}, json::object(), "main");
  // The JSON message keeps its leading blanks, and the chat checked below shows the planner saw
  // them.
  EXPECT_EQ(ad.client->requestJson(R"({"type":"agent.run","message":"  padded task","id":5})"),
            R"({"id":5,"result":"[RESULT]\nfrom the active model\n"})");
  const auto chats = ad.chats();
  ASSERT_EQ(chats.size(), 1u);
  EXPECT_EQ(chats[0], std::make_pair(std::string("main"), chatBody(plannerPrompt("", "  padded task"))));
  // main was loaded at start, so loaded_models is 1 while the planner is still shown as the active
  // model.
  EXPECT_EQ(ad.client->request("agent status"),
            "[OK] Agent: planner=active model worker=planner model max_steps=4 loaded_models=1\n");
}

}  // namespace
