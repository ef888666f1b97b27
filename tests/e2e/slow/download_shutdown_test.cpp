// A download still running when the daemon shuts down: the grace period runs out (30 s), and the download
// must not leave its temporary file in the models directory.
#include <gtest/gtest.h>

#include <csignal>
#include <regex>
#include <string>

#include "e2e/fake_hub.h"
#include "e2e/harness/harness.h"
#include "support/paths.h"

namespace {

using testsupport::exists;

using namespace std::chrono_literals;

TEST(DownloadShutdown, AStalledPullLeavesNoTemporaryFile) {
  e2e::FakeHub hub;
  e2e::Daemon daemon;
  const std::string models = daemon.home() + "/models";
  daemon.start();
  e2e::Client client = daemon.connect();

  const std::string asked = client.request("model pull " + hub.base() + "/hang/4096/big.gguf");
  std::smatch token;
  ASSERT_TRUE(std::regex_search(asked, token, std::regex("confirm ([0-9a-f]{32})\n$"))) << asked;
  // The hub sends the head and part of the body, then nothing more for longer than the grace period.
  client.sendLine("confirm " + token[1].str());
  hub.waitForRequest("GET /hang/4096/big.gguf");
  ASSERT_TRUE(exists(models + "/big.gguf.tmp")) << "the pull has no temporary file while it runs";

  daemon.signal(SIGTERM);
  const e2e::Outcome end = daemon.wait(90s);
  EXPECT_EQ(end.status, 0);
  EXPECT_NE(end.out.find("Grace period (30s) exceeded, forcing exit with requests still active.\n"),
            std::string::npos)
      << end.out;
  EXPECT_FALSE(exists(models + "/big.gguf.tmp")) << "the temporary file outlived the daemon";
  EXPECT_FALSE(exists(models + "/big.gguf"));
}

}  // namespace
