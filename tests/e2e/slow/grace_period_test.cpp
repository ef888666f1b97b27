// The shutdown's grace period runs out when a client stays connected: this test takes 30 s.
#include <gtest/gtest.h>
#include <csignal>
#include <nlohmann/json.hpp>
#include <string>

#include "e2e/harness/harness.h"

namespace {

using namespace std::chrono_literals;

using e2e::Client;
using e2e::Daemon;
using Clock = std::chrono::steady_clock;

const std::string kShutdownNotice =
    "\nShutdown signal received: no longer accepting new connections, draining in-flight requests...\n";
const std::string kForcedEnd =
    "Grace period (30s) exceeded, forcing exit with requests still active.\nServer shutting down.\n";

// An idle client holds the shutdown for the whole grace period. More stop signals meanwhile change nothing,
// and the open connection is still served. A chat stuck on its model (a stand-in that would answer in ten
// minutes) holds it no longer: the daemon ends when the grace period does.
TEST(GracePeriod, ClientsHoldTheShutdownForThirtySecondsAndNoLonger) {
  Daemon daemon;
  daemon.options().pathPrefix = KELV_FAKES_BIN_DIR;
  const std::string modelLog = daemon.home() + "/llama.log";
  daemon.options().env.push_back({"KELV_FAKE_LLAMA_LOG", modelLog});
  const std::string model =
      daemon.homeDir().write("stuck.gguf", nlohmann::json{{"delays_ms", {600000}}}.dump());
  daemon.writeConfig(
      {{"default_model", "stuck"}, {"models", {{{"name", "stuck"}, {"path", model}, {"auto_load", true}}}}});
  daemon.start();
  Client chat = daemon.connect();
  chat.sendLine("model chat hello");
  e2e::waitUntil([&] { return e2e::readFile(modelLog).find("/v1/chat/completions") != std::string::npos; },
                 "the chat to reach the stand-in");
  Client idle = daemon.connect();
  EXPECT_EQ(idle.request("ping"), "pong");
  const auto signalled = Clock::now();
  daemon.signal(SIGINT);
  daemon.waitForOut(kShutdownNotice);
  daemon.signal(SIGINT);
  daemon.signal(SIGTERM);
  // A stop signal that could end the process does so as it is sent: an answer after them shows it did not.
  EXPECT_EQ(idle.request("PING"), "pong");
  auto end = daemon.wait(90s);
  EXPECT_GE(Clock::now() - signalled, 29s) << "the grace period was cut short";
  EXPECT_EQ(end.status, 0);
  EXPECT_EQ(end.signal, 0);
  EXPECT_TRUE(end.out.ends_with(kShutdownNotice + "[msg] PING\n" + kForcedEnd)) << end.out;
  EXPECT_EQ(end.out.find(kShutdownNotice), end.out.rfind(kShutdownNotice)) << "one notice only:\n" << end.out;
  EXPECT_EQ(end.err, "");
}

}  // namespace
