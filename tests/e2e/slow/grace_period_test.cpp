// The shutdown's grace period runs out when a client stays connected: these tests take 30 s each.
#include <gtest/gtest.h>
#include <csignal>
#include <thread>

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

TEST(GracePeriod, AnIdleClientHoldsTheShutdownForThirtySeconds) {
  Daemon daemon;
  daemon.start();
  Client idle = daemon.connect();
  EXPECT_EQ(idle.request("ping"), "pong");
  const auto signalled = Clock::now();
  daemon.signal(SIGINT);
  auto end = daemon.wait(90s);
  EXPECT_GE(Clock::now() - signalled, 29s) << "the grace period was cut short";
  EXPECT_EQ(end.status, 0);
  EXPECT_EQ(end.signal, 0);
  EXPECT_TRUE(end.out.ends_with(kShutdownNotice + kForcedEnd)) << end.out;
  EXPECT_EQ(end.err, "");
}

TEST(GracePeriod, MoreStopSignalsDuringTheGracePeriodChangeNothing) {
  Daemon daemon;
  daemon.start();
  Client idle = daemon.connect();
  EXPECT_EQ(idle.request("ping"), "pong");
  daemon.signal(SIGINT);
  daemon.waitForOut(kShutdownNotice);
  daemon.signal(SIGINT);
  daemon.signal(SIGTERM);
  std::this_thread::sleep_for(2s);
  EXPECT_TRUE(daemon.running()) << "a later stop signal ended the process";
  // The open connection is still served while the grace period runs.
  EXPECT_EQ(idle.request("PING"), "pong");
  auto end = daemon.wait(90s);
  EXPECT_EQ(end.status, 0);
  EXPECT_TRUE(end.out.ends_with("[msg] PING\n" + kForcedEnd)) << end.out;
  EXPECT_EQ(end.out.find(kShutdownNotice), end.out.rfind(kShutdownNotice)) << "one notice only:\n" << end.out;
  EXPECT_EQ(end.err, "");
}

}  // namespace
