/*
 * Tests the plugin registry. Builtin plugins are listed sorted by name, and their prefixed tools
 * are grouped plugin by plugin. CallTool finds a tool only by its exact name and passes its result
 * or error through unchanged. The cached tools JSON is rebuilt when the registry changes, and a
 * duplicate plugin name ends the process. Several tests replace the registry with EchoPlugin
 * instances through resetRegistry and Register, so the fixture reinstalls the builtins around each
 * test.
 */
#include "mcp/plugin.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "mcp/builtins.h"
#include "util/json.h"

namespace {

using ::testing::ElementsAre;
using ::testing::StartsWith;

// SetUp and TearDown both call registerBuiltins, so every test starts with the builtin set and
// leaves it behind, even after a test that emptied the registry with resetRegistry.
class RegistryTest : public ::testing::Test {
 protected:
  void SetUp() override { mcp::registerBuiltins(); }
  void TearDown() override { mcp::registerBuiltins(); }
};

// Collects the names in the order mcp::List returns them, so a test can check the ordering itself
// and not just membership.
std::vector<std::string> pluginNames() {
  std::vector<std::string> names;
  for (const auto* plugin : mcp::List())
    names.push_back(plugin->Name());
  return names;
}

std::vector<std::string> toolNames() {
  std::vector<std::string> names;
  for (const auto& tool : mcp::ListTools())
    names.push_back(tool.Name);
  return names;
}

TEST_F(RegistryTest, ListsPluginsByNameAndTheirToolsTogetherInFixedOrder) {
  std::vector<std::string> names = pluginNames();
  // A sorted list whose set has the same size holds no duplicate names, so the two checks together
  // prove a strictly ascending order.
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
  EXPECT_EQ(std::set<std::string>(names.begin(), names.end()).size(), names.size());
  for (const char* builtin : {"date", "file", "math"}) {
    EXPECT_NE(std::find(names.begin(), names.end(), builtin), names.end()) << builtin;
  }
  EXPECT_EQ(pluginNames(), names);  // stable from call to call

  // Every tool a plugin declares must be named after its plugin plus a dot, which is what lets
  // CallTool tell tools apart across plugins.
  for (const auto* plugin : mcp::List()) {
    for (const auto& tool : plugin->Tools())
      EXPECT_THAT(tool.Name, StartsWith(plugin->Name() + "."));
  }
  // Each plugin's tools stay together, in the plugin's own order.
  const std::vector<std::string> listed = toolNames();
  // Returns an iterator into the flat tool list, or listed.end() for a missing name. Comparing
  // offsets therefore checks both adjacency and order.
  auto position = [&](const std::string& name) { return std::find(listed.begin(), listed.end(), name); };
  // Adjacent tools are one apart: math.subtract follows math.add directly. date.diff sits two
  // after date.now, and file.delete sits three after file.read, so no other plugin's tool is
  // interleaved.
  EXPECT_EQ(position("math.add") + 1, position("math.subtract"));
  EXPECT_EQ(position("date.now") + 2, position("date.diff"));
  EXPECT_EQ(position("file.read") + 3, position("file.delete"));
}

// Exactly one of result and error is expected. An empty error selects the success branch of the
// loop below.
struct CallCase {
  std::string tool;
  mcp::Params params;
  std::string result;  // expected result text, or
  std::string error;   // expected error text
};

TEST_F(RegistryTest, CallToolRunsTheExactNameOrReportsItNotFound) {
  // Names are matched exactly, with no case folding, no trimming and no plugin-name fallback.
  // Extra parameters are ignored, while a missing numeric one fails with the parameter named.
  const std::vector<CallCase> cases = {
      {"math.add", {{"a", 2.0}, {"b", 3.0}}, "5.00", ""},
      {"math.add", {{"a", 2.0}, {"b", 3.0}, {"c", "ignored"}}, "5.00", ""},
      {"math.add", {{"b", 3.0}}, "", "invalid parameter 'a': invalid numeric value: <nil>"},
      {"Math.Add", {{"a", 2.0}, {"b", 3.0}}, "", "tool \"Math.Add\" not found"},
      {" math.add", {{"a", 2.0}, {"b", 3.0}}, "", "tool \" math.add\" not found"},
      {"math.add ", {}, "", "tool \"math.add \" not found"},
      {"math", {}, "", "tool \"math\" not found"},
      {"", {}, "", "tool \"\" not found"},
      {"model.load", {{"path", "x.gguf"}}, "", "tool \"model.load\" not found"},
      {"date.diff", {{"date1", "2024-02-28"}, {"date2", "2024-03-01"}}, "Difference: 2 days", ""},
  };
  for (const auto& c : cases) {
    auto result = mcp::CallTool(c.tool, c.params);
    if (c.error.empty()) {
      // The error text is streamed only when the assertion fails, which is exactly when the result
      // holds an error.
      ASSERT_TRUE(result.has_value()) << c.tool << ": " << result.error().text();
      EXPECT_EQ(*result, c.result) << c.tool;
    } else {
      // Dereferencing is reached only when the assertion fails, that is, when a value is present.
      ASSERT_FALSE(result.has_value()) << c.tool << ": " << *result;
      EXPECT_EQ(result.error().text(), c.error) << c.tool;
    }
  }
  // No arguments at all, or an empty map, is a normal call.
  EXPECT_THAT(mcp::CallTool("date.now").value_or(""), StartsWith("Now: "));
  EXPECT_THAT(mcp::CallTool("date.now", {}).value_or(""), StartsWith("Now: "));
}

// Records what reaches it, to show that CallTool passes the name and arguments through untouched.
class EchoPlugin : public mcp::Plugin {
 public:
  explicit EchoPlugin(std::string name) : name_(std::move(name)) {}
  std::string Description() const override { return "echo"; }
  std::string Name() const override { return name_; }
  std::vector<mcp::Tool> Tools() const override {
    // Declares two tools but Execute answers only the .ok one. The .listed tool shows that a
    // registered but unhandled name reaches the plugin, and that its error comes back as is.
    return {{name_ + ".ok", "answers", {}}, {name_ + ".listed", "listed but not handled", {}}};
  }
  util::Result<std::string> Execute(const std::string& name, const mcp::Params& params) const override {
    // Echoes the exact tool name followed by the parameters encoded as JSON, so any change
    // CallTool made on the way would show in the text.
    if (name == name_ + ".ok") return name + " " + util::json::Value(params).dump();
    return util::fail("unknown tool: " + name);
  }

 private:
  std::string name_;
};

TEST_F(RegistryTest, ListToolsGoesPluginByPluginInNameOrder) {
  // Empties the registry, so only the EchoPlugins registered next are present.
  mcp::resetRegistry();
  mcp::Register(std::make_unique<EchoPlugin>("zeta"));
  mcp::Register(std::make_unique<EchoPlugin>("alpha"));
  // zeta is registered before alpha but listed after it: tools follow plugin name order, not
  // registration order.
  EXPECT_THAT(toolNames(), ElementsAre("alpha.ok", "alpha.listed", "zeta.ok", "zeta.listed"));
}

// The shared list text is made once, but a change of the registry must not leave the old text in use.
TEST_F(RegistryTest, ToolsJSONIsTheListOfTheRegistryAsItNowStands) {
  // Rebuilds the expected text from ListTools on each call, so it always reflects the registry at
  // the moment of the call.
  const auto listed = [] {
    util::json::Record tools = util::json::Record::array();
    for (const auto& tool : mcp::ListTools())
      tools.push_back(mcp::toJson(tool));
    return util::json::encode(tools);
  };
  const auto builtins = mcp::toolsJSON();
  EXPECT_EQ(*builtins, listed());
  EXPECT_EQ(mcp::toolsJSON(), builtins);  // shared, not made again

  // Resetting and then registering must both invalidate the cached text. An empty registry encodes
  // as an empty JSON array.
  mcp::resetRegistry();
  EXPECT_EQ(*mcp::toolsJSON(), "[]");
  mcp::Register(std::make_unique<EchoPlugin>("alpha"));
  EXPECT_EQ(*mcp::toolsJSON(), listed());
  EXPECT_THAT(*mcp::toolsJSON(), ::testing::HasSubstr("\"alpha.ok\""));
}

TEST_F(RegistryTest, CallToolPassesNameAndArgumentsAndErrorsThroughUnchanged) {
  mcp::resetRegistry();
  mcp::Register(std::make_unique<EchoPlugin>("zeta"));
  mcp::Register(std::make_unique<EchoPlugin>("alpha"));
  // Plugin names come out sorted regardless of registration order.
  EXPECT_THAT(pluginNames(), ElementsAre("alpha", "zeta"));

  mcp::Params params = {{"list", util::json::Value::array({1.0, "x"})}, {"none", nullptr}};
  // The dump shows the arguments arrive intact: the array keeps 1.0 as a float and the null member
  // survives.
  EXPECT_EQ(mcp::CallTool("zeta.ok", params).value_or(""), R"(zeta.ok {"list":[1.0,"x"],"none":null})");
  auto listedOnly = mcp::CallTool("alpha.listed", {});
  ASSERT_FALSE(listedOnly.has_value());
  EXPECT_EQ(listedOnly.error().text(), "unknown tool: alpha.listed");
}

TEST_F(RegistryTest, DuplicateRegistrationStopsTheProcess) {
  // The fixture has already registered math, so this registration is a duplicate. The death test
  // expects exit code 2 and the message on stderr.
  EXPECT_EXIT(mcp::Register(std::make_unique<EchoPlugin>("math")), ::testing::ExitedWithCode(2),
              "mcp plugin \"math\" already registered");
}

TEST_F(RegistryTest, ToolsAreWrittenInFieldOrderWithSortedParameters) {
  // Missing tools read back as empty strings through operator[], so an absent tool fails the
  // comparison rather than throwing.
  std::map<std::string, std::string> json;
  for (const auto& tool : mcp::ListTools())
    json[tool.Name] = util::json::encode(mcp::toJson(tool));

  EXPECT_EQ(json["date.now"],
            R"j({"name":"date.now","description":"Shows the current date and time","parameters":{}})j");
  EXPECT_EQ(json["math.divide"],
            R"j({"name":"math.divide","description":"Divides the first number by the second","parameters":{)j"
            R"j("a":{"type":"number","description":"Dividend","required":true},)j"
            R"j("b":{"type":"number","description":"Divisor","required":true}}})j");
  EXPECT_EQ(json["file.list"],
            R"j({"name":"file.list","description":"Lists files in a directory","parameters":{)j"
            R"j("dir":{"type":"string","description":"Directory path (default: .)",)j"
            R"j("required":false,"default":"."}}})j");
  EXPECT_EQ(json["file.write"],
            R"j({"name":"file.write","description":"Writes text content to a file","parameters":{)j"
            R"j("content":{"type":"string","description":"Content to write","required":true},)j"
            R"j("path":{"type":"string","description":"File path","required":true}}})j");
  EXPECT_EQ(json["date.calculate"],
            R"j({"name":"date.calculate",)j"
            R"j("description":"Calculates a date offset by the specified number of days","parameters":{)j"
            R"j("days":{"type":"number","description":"Number of days (negative for past)",)j"
            R"j("required":true}}})j");
}

TEST_F(RegistryTest, BuiltinPluginsDescribeThemselves) {
  std::map<std::string, std::string> descriptions;
  for (const auto* plugin : mcp::List())
    descriptions[plugin->Name()] = plugin->Description();
  // Read through operator[], so a plugin missing from the list shows up as an empty description in
  // the failure.
  EXPECT_EQ(descriptions["math"],
            "Mathematical operations (addition, subtraction, multiplication, division)");
  EXPECT_EQ(descriptions["date"], "Date/time information and date calculations");
  EXPECT_EQ(descriptions["file"], "File read, write and listing operations");
}

}  // namespace
