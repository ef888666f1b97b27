// Shared set-up of the bridge command tests: the built-in plugins plus a recording plugin, and a scratch
// models directory for the store behind the approved model actions.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "bridge/approval.h"
#include "config/config.h"
#include "mcp/builtins.h"
#include "mcp/plugin.h"
#include "util/json.h"

namespace bridge::testing {

// What the recording plugin saw.
struct ProbeRecord {
  std::atomic<int> calls{0};
  std::mutex mu;
  std::string lastArgs;      // the arguments of the last call as JSON text
  std::string watchedToken;  // set by a test: is this token still pending while the tool runs?
  bool watchedWasPending = false;

  void reset() {
    calls = 0;
    std::lock_guard lock(mu);
    lastArgs.clear();
    watchedToken.clear();
    watchedWasPending = false;
  }
};

inline ProbeRecord& probe() {
  static ProbeRecord record;
  return record;
}

// "probe": "probe.echo" answers with its arguments, "probe.fail" always fails; both count their calls.
class ProbePlugin : public mcp::Plugin {
 public:
  std::string Description() const override { return "Records its calls"; }
  std::string Name() const override { return "probe"; }
  std::vector<mcp::Tool> Tools() const override {
    mcp::Tool echo{"probe.echo", "Echoes its arguments", {}};
    echo.Parameters["x"] = mcp::ParamSchema{"number", "Any value", true, std::nullopt};
    echo.Parameters["label"] = mcp::ParamSchema{"string", "A label", false, util::json::Value("none")};
    return {echo, mcp::Tool{"probe.fail", "Always fails", {}}};
  }
  util::Result<std::string> Execute(const std::string& name, const mcp::Params& params) const override {
    ProbeRecord& record = probe();
    ++record.calls;
    util::json::Value args = util::json::Value::object();
    for (const auto& [key, value] : params)
      args[key] = value;
    {
      std::lock_guard lock(record.mu);
      record.lastArgs = util::json::encode(args);
      if (!record.watchedToken.empty()) {
        record.watchedWasPending = approvals.lookup(record.watchedToken).has_value();
      }
    }
    if (name == "probe.fail") return util::fail("probe failed");
    return "args " + util::json::encode(args);
  }
};

// A models directory of the test program's own, in force before the shared store is first made.
class ScratchModels {
 public:
  static ScratchModels& get() {
    static ScratchModels models;
    return models;
  }
  ~ScratchModels() {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  const std::string& dir() const { return dir_; }

 private:
  ScratchModels() {
    char dir[] = "/tmp/kelv-bridge-models-XXXXXX";
    if (!::mkdtemp(dir)) std::abort();
    dir_ = dir;
    config::updateServerConfig([this](config::Config& c, std::string&) { c.ModelsDir = dir_; });
  }
  std::string dir_;
};

// The built-in plugins and the recording one, fresh for each test.
struct BridgeTest : ::testing::Test {
  void SetUp() override {
    ScratchModels::get();
    mcp::registerBuiltins();
    mcp::Register(std::make_unique<ProbePlugin>());
    probe().reset();
  }
  const std::string& modelsDir() const { return ScratchModels::get().dir(); }
};

}  // namespace bridge::testing
