/*
 * Keeps the process-wide plugin registry, a name-sorted map that owns each plugin, and turns tools
 * and their parameter schemas into JSON records. Register and resetRegistry change the map and
 * then drop the cached tools text, so the next toolsJSON call rebuilds it from ListTools under the
 * mutex. Listing and calling walk the map with no lock. CallTool asks each plugin in name order
 * for its tool list and hands the call to the first plugin that lists the name.
 */
#include "mcp/plugin.h"

#include <cstdlib>
#include <mutex>
#include <utility>

#include "util/log.h"
#include "util/text.h"

namespace mcp {

namespace {

// Keyed by plugin name; a sorted map makes every listing stable from run to run.
std::map<std::string, std::unique_ptr<Plugin>> pluginRegistry;

// toolsJSON's text, dropped whenever the registry changes. Requests on many threads may ask at once.
std::mutex toolsJSONMu;
// A shared pointer, so a caller that already holds the text keeps it alive after a registry change
// resets the cache.
std::shared_ptr<const std::string> toolsJSONCache;

void forgetToolsJSON() {
  std::lock_guard lock(toolsJSONMu);
  toolsJSONCache.reset();
}

}  // namespace

util::json::Record toJson(const ParamSchema& schema) {
  util::json::Record out = util::json::Record::object();
  out["type"] = schema.Type;
  out["description"] = schema.Description;
  out["required"] = schema.Required;
  // The key is written only when a default is set, so a schema without one has no "default" member
  // at all.
  if (schema.Default) out["default"] = util::json::Record(*schema.Default);
  return out;
}

util::json::Record toJson(const Tool& tool) {
  util::json::Record out = util::json::Record::object();
  out["name"] = tool.Name;
  out["description"] = tool.Description;
  util::json::Record parameters = util::json::Record::object();
  for (const auto& [key, schema] : tool.Parameters)
    parameters[key] = toJson(schema);
  out["parameters"] = std::move(parameters);
  return out;
}

Params toParams(util::json::Value&& object) {
  Params params;
  // A null, array or scalar gives empty arguments instead of an error.
  if (!object.is_object()) return params;
  for (auto& [key, value] : object.get_ref<util::json::Value::object_t&>())
    params.emplace(key, std::move(value));
  return params;
}

const util::json::Value& param(const Params& params, const std::string& key) {
  // A static null gives a lasting reference for a missing key, where a local temporary would
  // dangle.
  static const util::json::Value null;
  auto it = params.find(key);
  return it == params.end() ? null : it->second;
}

void resetRegistry() {
  pluginRegistry.clear();
  forgetToolsJSON();
}

void Register(std::unique_ptr<Plugin> plugin) {
  std::string name = plugin->Name();
  // Checked before emplace because std::map::emplace on an existing key would quietly keep the
  // first plugin.
  if (pluginRegistry.contains(name)) {
    util::log::fatal("mcp plugin " + util::text::goQuote(name) + " already registered\n", 2);
  }
  pluginRegistry.emplace(std::move(name), std::move(plugin));
  forgetToolsJSON();
}

std::vector<const Plugin*> List() {
  std::vector<const Plugin*> plugins;
  plugins.reserve(pluginRegistry.size());
  for (const auto& [name, plugin] : pluginRegistry)
    plugins.push_back(plugin.get());
  return plugins;
}

std::vector<Tool> ListTools() {
  std::vector<Tool> tools;
  for (const auto& [name, plugin] : pluginRegistry) {
    for (auto& tool : plugin->Tools())
      tools.push_back(std::move(tool));
  }
  return tools;
}

std::shared_ptr<const std::string> toolsJSON() {
  std::lock_guard lock(toolsJSONMu);
  if (!toolsJSONCache) {
    util::json::Record tools = util::json::Record::array();
    for (const Tool& tool : ListTools())
      tools.push_back(toJson(tool));
    toolsJSONCache = std::make_shared<const std::string>(util::json::encode(tools));
  }
  return toolsJSONCache;
}

util::Result<std::string> CallTool(const std::string& name, const Params& params) {
  // No index by tool name: each plugin's list is rebuilt and searched; with a handful of tools that is free.
  for (const auto& [pluginName, plugin] : pluginRegistry) {
    for (const auto& tool : plugin->Tools()) {
      // If two plugins list the same tool name, the plugin whose name sorts first handles it.
      if (tool.Name == name) return plugin->Execute(name, params);
    }
  }
  return util::fail("tool " + util::text::goQuote(name) + " not found");
}

}  // namespace mcp
