// Tool plugins: the contract every plugin fulfils, the records describing its tools, and the process-wide
// registry through which tools are listed and called. Thread-safety: the registry is filled by Register
// before any other thread starts and is only read afterwards, so List, ListTools and CallTool take no lock
// and may run on any number of threads; plugins hold no state and run on the caller's thread.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "util/error.h"
#include "util/json.h"

namespace mcp {

// A tool's arguments: keys to JSON values (numbers are doubles). A missing argument is simply absent.
using Params = std::map<std::string, util::json::Value>;

// One argument of a tool. It informs clients and the planner only: no call is checked against it and no
// default is filled in for the caller.
struct ParamSchema {
  std::string Type;
  std::string Description;
  bool Required = false;
  std::optional<util::json::Value> Default;
};

// One callable tool: the full name ("math.add"), a one-line description and its arguments.
struct Tool {
  std::string Name;
  std::string Description;
  std::map<std::string, ParamSchema> Parameters;
};

// {"type", "description", "required"[, "default"]} in this order.
util::json::Record toJson(const ParamSchema& schema);
// {"name", "description", "parameters"} in this order; parameter keys sorted, {} when there are none.
util::json::Record toJson(const Tool& tool);

class Plugin {
 public:
  virtual ~Plugin() = default;

  virtual std::string Description() const = 0;
  // Runs the tool with the full name `name`. A name the plugin does not handle fails with "unknown tool: %s".
  virtual util::Result<std::string> Execute(const std::string& name, const Params& params) const = 0;
  // The registry key and the first part of every tool name of the plugin.
  virtual std::string Name() const = 0;
  // A fresh list at every call, always in the same order; the caller owns it.
  virtual std::vector<Tool> Tools() const = 0;
};

// A JSON object's members as a tool's arguments (anything but an object gives none). Moved, not copied: a
// client's arguments may be nested as deep as the reader allows, and copying a value recurses once per level.
Params toParams(util::json::Value&& object);

// The value of a parameter, or null when it is absent (null and absence are handled alike by every tool).
const util::json::Value& param(const Params& params, const std::string& key);

// Empties the registry. Only for start-up (and tests): the registry is never changed while tools run.
void resetRegistry();

// Stores `plugin` under its Name(). A second plugin of the same name is a fault of the build: the process
// stops at once with "mcp plugin %q already registered" on standard error.
void Register(std::unique_ptr<Plugin> plugin);

// Every registered plugin, sorted by name so that every listing is the same from run to run. The pointers
// stay valid for the life of the process (the registry is never changed after start-up).
std::vector<const Plugin*> List();

// The tools of every plugin, plugin by plugin in the order of List(), each plugin's tools in its own order.
std::vector<Tool> ListTools();

// The JSON text of the array of toJson(tool) over ListTools(). Made at the first call after the registry
// last changed and shared after that, since the list is fixed once the plugins are registered.
std::shared_ptr<const std::string> toolsJSON();

// Runs the tool whose full name equals `name` exactly, passing `params` unchanged; the plugin's result and
// error come back unwrapped. No such tool: "tool %q not found".
util::Result<std::string> CallTool(const std::string& name, const Params& params = {});

}  // namespace mcp
