// The JSON request protocol over the socket: every request type's reply and its errors, the two steps of the
// guarded types on every road, and how request lines are decoded. Each table runs in order on one connection
// and compares whole lines. Tokens are random, so a reply is compared after the token read from it (from an
// ask object, or from the "confirm <token>" of a text) has taken the place of @T@.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "e2e/fake_hub.h"
#include "e2e/harness/harness.h"
#include "support/paths.h"
#include "util/json.h"

namespace {

using testsupport::exists;

using e2e::Client;
using nlohmann::json;

// One line and the whole reply it must get. "@NAME@" in either stands for a value of the session.
struct Step {
  std::string line;
  std::string reply;
  bool text = false;  // a text reply, read up to "[DONE]"
};

// A client with named values: @HOME@, @HUB@, @T@ (the latest token seen) and whatever a test adds.
class Session {
 public:
  Session(Client& client, std::map<std::string, std::string> values)
      : client_(client), values_(std::move(values)) {}

  void set(const std::string& name, std::string value) { values_[name] = std::move(value); }

  std::string expand(std::string text) const {
    for (const auto& [name, value] : values_) {
      const std::string mark = "@" + name + "@";
      for (auto at = text.find(mark); at != std::string::npos; at = text.find(mark, at + value.size()))
        text.replace(at, mark.size(), value);
    }
    return text;
  }

  void run(const std::vector<Step>& steps) {
    for (const Step& step : steps) {
      const std::string line = expand(step.line);
      SCOPED_TRACE("line: " + line);
      const std::string reply = step.text ? client_.request(line) : client_.requestJson(line);
      if (auto token = tokenIn(reply)) values_["T"] = *token;
      EXPECT_EQ(reply, expand(step.reply));
    }
  }

 private:
  // The token a reply hands out: the ask object's "approval_token", or the one a confirmation text names.
  static std::optional<std::string> tokenIn(const std::string& reply) {
    static const std::regex pattern(R"re("approval_token":"([0-9a-f]{32})"|confirm ([0-9a-f]{32}))re");
    std::smatch match;
    if (!std::regex_search(reply, match, pattern)) return std::nullopt;
    return match[1].matched ? match[1].str() : match[2].str();
  }

  Client& client_;
  std::map<std::string, std::string> values_;
};

// A JSON text value as the daemon writes it, quotes included.
std::string quoted(const std::string& text) {
  return util::json::encode(util::json::Value(text));
}

// The ask object of a guarded request: `name` under "action" ("tool" for a tool), plus `extra` members
// that sort after "id".
std::string ask(const std::string& name, const std::string& extra = "", const std::string& key = "action") {
  std::string out = "{";
  if (key == "action") out += R"("action":")" + name + R"(",)";
  out += R"("approval_token":"@T@","confirmation_required":true,"expires_in_seconds":300,"id":0)";
  if (!extra.empty()) out += "," + extra;
  if (key == "tool") out += R"(,"tool":")" + name + "\"";
  return out + "}";
}

std::string askTool(const std::string& tool) {
  return ask(tool, "", "tool");
}

const std::string kStaleToken = R"({"error":"approval token is invalid or already used","id":0})";
const std::string kUnheldToken = R"({"error":"approval token is invalid, expired, or already used","id":0})";
const std::string kMismatch = R"({"error":"approval does not match this tool request","id":0})";
const std::string kNotLoaded = R"({"id":0,"loaded":false,"loaded_models":0,"name":"","path":""})";

// The daemon with the stand-in llama-server on its PATH, the stand-in hub as its model hub, a model file
// to load by path ("free"), a configured model ("m1") and a configured planner whose chats answer from a
// script: first a guarded tool step, then a final answer.
class JsonProtocol : public ::testing::Test {
 protected:
  void SetUp() override {
    daemon.options().pathPrefix = KELV_FAKES_BIN_DIR;
    daemon.options().env.push_back({"KELV_FAKE_LLAMA_LOG", daemon.home() + "/llama.log"});
    daemon.homeDir().write("free.gguf", "");
    const std::string m1 = daemon.homeDir().write("m1.gguf", "");
    const json planner = {
        {"replies",
         {json{{"tool", "file.delete"}, {"params", {{"path", home() + "/agent-victim.txt"}}}}.dump(),
          R"({"answer":"all done"})"}}};
    const std::string plannerPath = daemon.homeDir().write("planner.gguf", planner.dump());
    daemon.writeConfig(
        {{"download_url", hub.base()},
         {"models", {{{"name", "m1"}, {"path", m1}}, {{"name", "planner"}, {"path", plannerPath}}}},
         {"agent", {{"planner_model", "planner"}}}});
    daemon.start();
    client.emplace(daemon.connect());
    session.emplace(*client, std::map<std::string, std::string>{{"HOME", home()}, {"HUB", hub.base()}});
  }
  void TearDown() override {
    client->close();
    EXPECT_EQ(daemon.stop().status, 0);
  }

  const std::string& home() const { return daemon.home(); }

  // The hardware report as the text road gives it, without its tag, as a JSON text value.
  std::string hardwareReport() {
    const std::string reply = client->request("mcp prompt system");
    EXPECT_TRUE(reply.starts_with("[OK] ") && reply.ends_with("\n")) << reply;
    if (reply.size() < 6) return "";
    return quoted(reply.substr(5, reply.size() - 6));
  }

  // (prompt, n_predict) of every completion the stand-ins received, in order.
  std::vector<std::pair<std::string, int>> completions() const {
    std::vector<std::pair<std::string, int>> out;
    std::istringstream in(e2e::readFile(home() + "/llama.log"));
    for (std::string line; std::getline(in, line);) {
      const json event = json::parse(line);
      if (event.value("path", "") != "/completion") continue;
      const json body = json::parse(event["body"].get<std::string>());
      out.emplace_back(body["prompt"].get<std::string>(), body["n_predict"].get<int>());
    }
    return out;
  }

  e2e::FakeHub hub;
  e2e::Daemon daemon;
  std::optional<Client> client;
  std::optional<Session> session;
};

TEST_F(JsonProtocol, RequestsWithoutAnApprovalStep) {
  session->set("REPORT", hardwareReport());
  const std::string unrecognized =
      R"("unrecognized prompt. Available plugins: agent, code, date, file, math. Examples: 'add 15 and 27', )"
      R"('what day is today', 'list directory contents'")";
  session->run({
      {R"({"type":"ping","id":1})", R"({"id":1,"pong":true})"},
      {R"({"type":"PING","id":-2})", R"({"id":-2,"pong":true})"},
      {R"({"type":"Model.Nope","id":3})", R"({"error":"unknown request type: Model.Nope","id":3})"},
      {R"({"type":"model.status"})", kNotLoaded},
      {R"({"type":"completion","code":"x"})",
       R"({"error":"Load a model first with 'model load \u003cbackend\u003e \u003cpath\u003e'","id":0})"},

      // The router answers before any model; hardware words before the router ("capabilities" is also
      // one of the router's help words).
      {R"({"type":"chat","message":"add 15 and 27"})", R"({"id":0,"response":"42.00"})"},
      {R"({"type":"chat","message":"Show the SYSTEM"})", R"({"id":0,"response":@REPORT@})"},
      {R"({"type":"chat","message":"what are your capabilities"})", R"({"id":0,"response":@REPORT@})"},
      {R"({"type":"chat","message":"hello"})", R"({"error":)" + unrecognized + R"(,"id":0})"},
      // "confirm" spends a token even for a message without an approval word.
      {R"({"type":"chat","message":"hello","confirm":true})", kStaleToken},

      {R"({"type":"model.search","message":" Two Words "})",
       R"({"id":0,"result":"[OK] Hugging Face GGUF models:\n)"
       R"(  1. TheOrg/Alpha-GGUF / quant/alpha Q4.GGUF  (1234 downloads)\n)"
       R"(  3. Third/beta / beta.gguf  (7 downloads)\n)"
       R"(Use 'model download \u003cname\u003e' to download the first matching model.\n"})"},
      {R"({"type":"model.search","message":"error"})",
       R"({"id":0,"result":"[ERROR] model search failed: HTTP 500\n"})"},

      {R"({"type":"mcp.plugins"})",
       R"({"id":0,"plugins":[)"
       R"({"description":"Analyzes natural language prompts and autonomously executes appropriate tools",)"
       R"("name":"agent"},)"
       R"({"description":"Multi-language code tools: syntax validation, generation, formatting, and Quarn )"
       R"(Language support","name":"code"},)"
       R"({"description":"Date/time information and date calculations","name":"date"},)"
       R"({"description":"File read, write and listing operations","name":"file"},)"
       R"j({"description":"Mathematical operations (addition, subtraction, multiplication, division)",)j"
       R"("name":"math"}]})"},

      {R"({"type":"mcp.call","tool":"math.add","params":{"a":5,"b":3.25}})", R"({"id":0,"result":"8.25"})"},
      // A tool that is not guarded ignores "confirm".
      {R"({"type":"mcp.call","tool":"math.multiply","params":{"a":2,"b":4},"confirm":true})",
       R"({"id":0,"result":"8.00"})"},
      {R"({"type":"mcp.call","tool":"agent.prompt","params":{"prompt":"add 2 and 3"}})",
       R"({"id":0,"result":"5.00"})"},
      {R"({"type":"mcp.call","tool":"Math.Add","params":{"a":1,"b":2}})",
       R"({"error":"tool \"Math.Add\" not found","id":0})"},
      {R"({"type":"mcp.call","tool":"math.divide","params":{"a":1,"b":"zero"}})",
       R"({"error":"invalid parameter 'b': parsing \"zero\": invalid syntax","id":0})"},

      {R"({"type":"agent.run","message":"  "})", R"({"error":"Usage: agent run \u003ctask\u003e","id":0})"},
  });

  // "mcp.tools": plugin by plugin, each tool a record (name, description, parameters) whose parameters map
  // its keys, sorted, to records (type, description, required, and default only where one is set).
  const std::string tools = client->requestJson(R"({"type":"mcp.tools","id":5})");
  ASSERT_TRUE(tools.starts_with(R"({"id":5,"tools":[)") && tools.ends_with("]}")) << tools;
  for (const std::string record : {
           R"({"name":"math.add","description":"Adds two numbers","parameters":{)"
           R"("a":{"type":"number","description":"First number","required":true},)"
           R"("b":{"type":"number","description":"Second number","required":true}}})",
           R"({"name":"file.list","description":"Lists files in a directory","parameters":{)"
           R"j("dir":{"type":"string","description":"Directory path (default: .)","required":false,)j"
           R"("default":"."}}})",
           R"({"name":"date.now","description":"Shows the current date and time","parameters":{}})",
           R"({"name":"file.write","description":"Writes text content to a file","parameters":{)"
           R"("content":{"type":"string","description":"Content to write","required":true},)"
           R"("path":{"type":"string","description":"File path","required":true}}})",
       }) {
    EXPECT_NE(tools.find(record), std::string::npos) << record << "\nnot in\n" << tools;
  }
  std::vector<std::string> names;
  const auto parsed = nlohmann::ordered_json::parse(tools);
  for (const auto& tool : parsed["tools"]) {
    std::vector<std::string> members;
    for (const auto& [key, value] : tool.items())
      members.push_back(key);
    EXPECT_EQ(members, (std::vector<std::string>{"name", "description", "parameters"})) << tool.dump();
    names.push_back(tool["name"].get<std::string>());
  }
  EXPECT_EQ(names,
            (std::vector<std::string>{"agent.prompt", "code.validate", "code.format", "code.generate",
                                      "code.explain", "code.supported", "date.now", "date.calculate",
                                      "date.diff", "file.read", "file.write", "file.list", "file.delete",
                                      "math.add", "math.subtract", "math.multiply", "math.divide"}));
}

TEST_F(JsonProtocol, GuardedRequestsAskFirstAndRunWhenRepeated) {
  session->set("REPORT", hardwareReport());
  // Asked without "backend", confirmed with the default backend spelled out: the token holds the resolved
  // name. Nothing runs before the confirmation.
  session->run({
      {R"({"type":"model.load","path":"@HOME@/free.gguf","id":1})",
       R"({"action":"model.load","approval_token":"@T@","confirmation_required":true,"expires_in_seconds":300,)"
       R"("id":1,"path":"@HOME@/free.gguf"})"},
      {R"({"type":"model.status"})", kNotLoaded},
      {R"({"type":"model.load","path":"@HOME@/free.gguf","backend":"llamacpp","confirm":true,)"
       R"("approval_token":"@T@","id":2})",
       R"({"backend":"llamacpp","id":2,"loaded":true,"path":"@HOME@/free.gguf"})"},
      {R"({"type":"model.status"})",
       R"({"id":0,"loaded":true,"loaded_models":0,"name":"","path":"@HOME@/free.gguf"})"},

      // "completion" reads "code", never "message"; 512 tokens unless "max_tokens" is above 0.
      {R"({"type":"completion","code":"a<b","message":"ignored"})",
       R"({"completion":"echo: a\u003cb","id":0})"},
      {R"({"type":"completion","message":"only a message","max_tokens":0})",
       R"({"completion":"echo: ","id":0})"},
      {R"({"type":"completion","code":"c","max_tokens":-5})", R"({"completion":"echo: c","id":0})"},
      {R"({"type":"completion","code":"d","max_tokens":7})", R"({"completion":"echo: d","id":0})"},
      // The router still wins over the active model; what it cannot handle goes to the model.
      {R"({"type":"chat","message":"add 15 and 27"})", R"({"id":0,"response":"42.00"})"},
      {R"({"type":"chat","message":"hello"})", R"({"id":0,"response":"echo: hello"})"},

      // An approval word asks first; the repeat takes the whole road (here: router, then model), and asking
      // comes before the hardware words.
      {R"({"type":"chat","message":"write a poem"})", ask("chat")},
      {R"({"type":"chat","message":"write a poem","confirm":true,"approval_token":"@T@"})",
       R"({"id":0,"response":"echo: write a poem"})"},
      {R"({"type":"chat","message":"erase the system log"})", ask("chat")},
      {R"({"type":"chat","message":"erase the system log","confirm":true,"approval_token":"@T@"})",
       R"({"id":0,"response":@REPORT@})"},

      {R"({"type":"model.load","path":"@HOME@/missing.gguf"})",
       ask("model.load", R"("path":"@HOME@/missing.gguf")")},
      {R"({"type":"model.load","path":"@HOME@/missing.gguf","confirm":true,"approval_token":"@T@"})",
       R"({"error":"Model file not found: @HOME@/missing.gguf","id":0})"},

      // "model.use" names itself in the ask object and answers with the name as sent.
      {R"({"type":"model.use","path":"M1"})", ask("model.use")},
      {R"({"type":"model.use","path":"M1","confirm":true,"approval_token":"@T@"})",
       R"({"id":0,"selected":"M1"})"},
      {R"({"type":"model.status"})",
       R"({"id":0,"loaded":true,"loaded_models":1,"name":"m1","path":"@HOME@/m1.gguf"})"},
      {R"({"type":"model.use","path":"nope"})", ask("model.use")},
      {R"({"type":"model.use","path":"nope","confirm":true,"approval_token":"@T@"})",
       R"({"error":"Configured model \"nope\" not found","id":0})"},

      // "model.unload" cannot name a model ("path" is not read) and always answers loaded false.
      {R"({"type":"model.unload","path":"planner"})", ask("model.unload")},
      {R"({"type":"model.unload","confirm":true,"approval_token":"@T@"})", R"({"id":0,"loaded":false})"},
      {R"({"type":"model.status"})", kNotLoaded},
      {R"({"type":"model.unload"})", ask("model.unload")},
      {R"({"type":"model.unload","confirm":true,"approval_token":"@T@"})", R"({"id":0,"loaded":false})"},
  });
  EXPECT_EQ(completions(),
            (std::vector<std::pair<std::string, int>>{{"a<b", 512}, {"", 512}, {"c", 512}, {"d", 7}}));

  // The store commands pass their text on, tag included, also when it is an error.
  const std::string models = home() + "/models";
  session->run({
      {R"({"type":"model.pull","path":"@HUB@/files/16/Tiny.gguf"})", ask("model.pull")},
  });
  EXPECT_EQ(hub.requests(), "") << "fetched before the confirmation";
  session->run({
      {R"({"type":"model.pull","path":"@HUB@/files/16/Tiny.gguf","confirm":true,"approval_token":"@T@"})",
       R"({"approved":true,"id":0,"result":"[OK] Downloaded: Tiny (0.0 GB)\n"})"},
      {R"({"type":"model.pull","path":"@HUB@/status/404/Gone.gguf"})", ask("model.pull")},
      {R"({"type":"model.pull","path":"@HUB@/status/404/Gone.gguf","confirm":true,"approval_token":"@T@"})",
       R"({"approved":true,"id":0,"result":"[ERROR] download failed: HTTP 404\n"})"},
      {R"({"type":"model.remove","path":"Tiny"})", ask("model.remove")},
  });
  EXPECT_TRUE(exists(models + "/Tiny.gguf"));
  session->run({
      {R"({"type":"model.remove","path":"Tiny","confirm":true,"approval_token":"@T@"})",
       R"({"approved":true,"id":0,"result":"[OK] Removed model: Tiny\n"})"},
      {R"({"type":"model.remove","path":"Tiny"})", ask("model.remove")},
      {R"({"type":"model.remove","path":"Tiny","confirm":true,"approval_token":"@T@"})",
       R"({"approved":true,"id":0,"result":"[ERROR] model \"Tiny\" not found\n"})"},
      // The search finds no file, so nothing would be fetched from the public hub.
      {R"({"type":"model.download","message":"nogguf"})", ask("model.download", R"("query":"nogguf")")},
      {R"({"type":"model.download","message":"nogguf","confirm":true,"approval_token":"@T@"})",
       R"({"approved":true,"id":0,"result":"[ERROR] No downloadable GGUF file found for \"nogguf\"\n"})"},
  });
  EXPECT_FALSE(exists(models + "/Tiny.gguf"));

  // Guarded tools: the repeat is compared on its "params" whatever their order, and an absent "params"
  // matches an empty one. "agent.prompt" asks when its prompt holds an approval word.
  const std::string note = home() + "/note.md";
  session->run({
      {R"({"type":"mcp.call","tool":"file.write","params":{"path":"@HOME@/note.md","content":"hi"}})",
       askTool("file.write")},
  });
  EXPECT_FALSE(exists(note));
  session->run({
      {R"({"type":"mcp.call","tool":"file.write","params":{"content":"hi","path":"@HOME@/note.md"},)"
       R"("confirm":true,"approval_token":"@T@"})",
       R"j({"id":0,"result":"File written: @HOME@/note.md (2 bytes)"})j"},
      {R"({"type":"mcp.call","tool":"file.delete"})", askTool("file.delete")},
      {R"({"type":"mcp.call","tool":"file.delete","params":{},"confirm":true,"approval_token":"@T@"})",
       R"({"error":"cannot delete file: remove @HOME@/\u003cnil\u003e: no such file or directory","id":0})"},
      {R"({"type":"mcp.call","tool":"agent.prompt","params":{"prompt":"delete note.md"}})",
       askTool("agent.prompt")},
  });
  EXPECT_EQ(e2e::readFile(note), "hi");
  session->run({
      {R"({"type":"mcp.call","tool":"agent.prompt","params":{"prompt":"delete note.md"},"confirm":true,)"
       R"("approval_token":"@T@"})",
       R"({"id":0,"result":"Deleted: @HOME@/note.md"})"},
  });
  EXPECT_FALSE(exists(note));
}

TEST_F(JsonProtocol, TokensCrossRoadsAndAreSpentOnce) {
  daemon.homeDir().write("models/a.gguf", "a");
  daemon.homeDir().write("victim.txt", "v");
  daemon.homeDir().write("agent-victim.txt", "v");
  const std::string pullSmall = "model pull @HUB@/files/8/Small.gguf";
  session->run({
      // "approval.confirm" takes the token exactly as sent: one with a blank after it is not held, and the
      // real token stays unspent.
      {R"({"type":"approval.confirm","approval_token":"0123456789abcdef0123456789abcdef"})", kUnheldToken},
      {R"({"type":"model.remove","path":"a"})", ask("model.remove")},
      {R"({"type":"approval.confirm","approval_token":"@T@ "})", kUnheldToken},
      {R"({"type":"approval.confirm","approval_token":"@T@"})",
       R"({"approved":true,"id":0,"result":"[OK] Removed model: a\n"})"},
      {R"({"type":"approval.confirm","approval_token":"@T@"})", kUnheldToken},

      // A repeat that differs in what the token is bound to spends it.
      {R"({"type":"model.load","path":"@HOME@/free.gguf"})",
       ask("model.load", R"("path":"@HOME@/free.gguf")")},
      {R"({"type":"model.load","path":"@HOME@/m1.gguf","confirm":true,"approval_token":"@T@"})", kMismatch},
      {R"({"type":"model.load","path":"@HOME@/free.gguf","confirm":true,"approval_token":"@T@"})",
       kStaleToken},
      {R"({"type":"model.load","path":"@HOME@/free.gguf"})",
       ask("model.load", R"("path":"@HOME@/free.gguf")")},
      {R"({"type":"model.load","path":"@HOME@/free.gguf","backend":"other","confirm":true,)"
       R"("approval_token":"@T@"})",
       kMismatch},
      {R"({"type":"model.pull","path":"x"})", ask("model.pull")},
      {R"({"type":"model.download","message":"x","confirm":true,"approval_token":"@T@"})", kMismatch},
      {R"({"type":"approval.confirm","approval_token":"@T@"})", kUnheldToken},
      {R"({"type":"model.use","path":"m1"})", ask("model.use")},
      {R"({"type":"model.load","path":"m1","confirm":true,"approval_token":"@T@"})", kMismatch},

      // Confirmed by "approval.confirm", a token runs what it holds: "model.use" the load with an empty
      // backend, "chat" the router alone, a tool call with a model action's name that model command.
      {R"({"type":"model.use","path":"M1"})", ask("model.use")},
      {R"({"type":"approval.confirm","approval_token":"@T@"})",
       R"({"approved":true,"id":0,"result":"[OK] Model loaded [m1]: @HOME@/m1.gguf\n"})"},
      {R"({"type":"model.use","path":"free"})", ask("model.use")},
      {R"({"type":"approval.confirm","approval_token":"@T@"})",
       R"({"approved":true,"id":0,"result":"[ERROR] plugin \"\" not found. Registered: [llamacpp]\n"})"},
      {R"({"type":"chat","message":"write a poem"})", ask("chat")},
      {R"({"type":"approval.confirm","approval_token":"@T@"})",
       R"({"error":"for file writing use the 'file.write' tool directly: mcp call file.write )"
       R"({\"path\":\"test.txt\",\"content\":\"hello\"}","id":0})"},
      {R"({"type":"chat","message":"save the sum of 2 and 3"})", ask("chat")},
      {R"({"type":"approval.confirm","approval_token":"@T@"})",
       R"({"approved":true,"id":0,"response":"5.00"})"},
      {R"({"type":"mcp.call","tool":"model.load","params":{"backend":"llamacpp","path":"@HOME@/free.gguf"}})",
       askTool("model.load")},
      {R"({"type":"mcp.call","tool":"model.load","params":{"backend":"llamacpp","path":"@HOME@/free.gguf"},)"
       R"("confirm":true,"approval_token":"@T@"})",
       R"({"error":"tool \"model.load\" not found","id":0})"},
      {R"({"type":"mcp.call","tool":"model.load","params":{"backend":"llamacpp","path":"@HOME@/free.gguf"}})",
       askTool("model.load")},
      {R"({"type":"approval.confirm","approval_token":"@T@"})",
       R"({"approved":true,"id":0,"result":"[OK] Model loaded [llamacpp]: @HOME@/free.gguf\n"})"},

      // Text tokens confirmed over JSON...
      {pullSmall,
       R"([CONFIRMATION_REQUIRED] Action "model.pull" requires user approval. Repeat with: confirm @T@)"
       "\n",
       true},
      {R"({"type":"approval.confirm","approval_token":"@T@"})",
       R"({"approved":true,"id":0,"result":"[OK] Downloaded: Small (0.0 GB)\n"})"},
      {R"(mcp call file.delete {"path":"@HOME@/victim.txt"})",
       R"([CONFIRMATION_REQUIRED] Tool "file.delete" requires user approval. Repeat with: confirm @T@)"
       "\n",
       true},
      {R"({"type":"approval.confirm","approval_token":"@T@"})",
       R"({"approved":true,"id":0,"result":"Deleted: @HOME@/victim.txt"})"},
      // ...and JSON tokens confirmed as text.
      {R"({"type":"model.unload"})", ask("model.unload")},
      {"confirm @T@", "[OK] Model unloaded\n", true},
      {R"({"type":"model.load","path":"@HOME@/free.gguf"})",
       ask("model.load", R"("path":"@HOME@/free.gguf")")},
      {"mcp confirm @T@", "[OK] Model loaded [llamacpp]: @HOME@/free.gguf\n", true},
      {R"({"type":"chat","message":"save the sum of 2 and 3"})", ask("chat")},
      {"confirm @T@", "[OK] Result:\n5.00\n", true},
      {"confirm @T@", "[ERROR] Approval token is invalid, expired, or already used\n", true},

      // The agent hands a guarded step back inside "result"; "approval.confirm" runs that one tool only.
      {R"({"type":"agent.run","message":"tidy up"})",
       R"({"id":0,"result":"[CONFIRMATION_REQUIRED] Agent wants to run \"file.delete\". Review and confirm )"
       R"(with: confirm @T@\n"})"},
      {R"({"type":"approval.confirm","approval_token":"@T@"})",
       R"({"approved":true,"id":0,"result":"Deleted: @HOME@/agent-victim.txt"})"},
      {R"({"type":"agent.run","message":"and now?"})", R"({"id":0,"result":"[RESULT]\nall done\n"})"},
  });
  EXPECT_FALSE(exists(home() + "/victim.txt"));
  EXPECT_FALSE(exists(home() + "/agent-victim.txt"));
  EXPECT_EQ(e2e::readFile(home() + "/models/Small.gguf"), "abcdefgh");
}

TEST_F(JsonProtocol, DecodingOfRequestLines) {
  const std::string b = daemon.homeDir().write("models/b.gguf", "b");
  daemon.homeDir().write("models/c.gguf", "c");
  auto echo = [](const std::string& line) { return Step{line, "ECHO: " + line, true}; };
  session->run({
      // Member names in any case; the parameter object is the same on both steps.
      {R"({"TYPE":"MCP.CALL","Tool":"math.add","PARAMS":{"a":1.5,"b":2},"Id":4})",
       R"({"id":4,"result":"3.50"})"},
      {R"({"Type":"model.remove","PATH":"c"})", ask("model.remove")},
      {R"({"type":"Model.Remove","Path":"c","CONFIRM":true,"Approval_Token":"@T@"})",
       R"({"approved":true,"id":0,"result":"[OK] Removed model: c\n"})"},

      // A member of the wrong type makes the line a text command: nothing is asked or run.
      echo(R"({"type":"chat","message":5})"),
      echo(R"({"type":"model.remove","path":["b"]})"),
      echo(R"({"type":"completion","code":"x","max_tokens":1.5})"),
      echo(R"({"type":"mcp.call","tool":"math.add","params":"{}"})"),
      echo(R"({"type":"model.load","path":"x","confirm":"true"})"),
      echo(R"({"type":"approval.confirm","approval_token":12})"),

      // A null member keeps its empty value; "params": null is no "params", which matches {}.
      {R"({"type":"chat","message":null,"confirm":null,"approval_token":null,"id":null})",
       R"({"error":"unrecognized prompt. Available plugins: agent, code, date, file, math. Examples: )"
       R"('add 15 and 27', 'what day is today', 'list directory contents'","id":0})"},
      {R"({"type":"mcp.call","tool":null,"params":{"a":1}})", R"({"error":"tool \"\" not found","id":0})"},
      {R"({"type":"mcp.call","tool":"model.unload","params":null})", askTool("model.unload")},
      {R"({"type":"mcp.call","tool":"model.unload","params":{},"confirm":true,"approval_token":"@T@"})",
       R"({"error":"tool \"model.unload\" not found","id":0})"},
      {R"({"type":"model.load","path":"@HOME@/free.gguf","backend":null})",
       ask("model.load", R"("path":"@HOME@/free.gguf")")},
      {R"({"type":"model.load","path":"@HOME@/free.gguf","backend":"","confirm":true,"approval_token":"@T@"})",
       R"({"backend":"llamacpp","id":0,"loaded":true,"path":"@HOME@/free.gguf"})"},
  });
  EXPECT_EQ(e2e::readFile(b), "b");
}

}  // namespace
