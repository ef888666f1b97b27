// Cancelling the downloads in flight at the end of a shutdown. The cancellation is for good (later pulls are
// refused), so each case runs in a child process of its own.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>

#include "model/store.h"
#include "unit/model/store_fixture.h"

namespace model {
namespace {

using testing::exists;
using testing::Hub;
using testing::TempDir;

// Waits for the stand-in hub to log `line`: the daemon side has then sent its request.
bool hubReceived(const std::string& line) {
  for (int i = 0; i < 3000; ++i) {
    const auto requests = Hub::get().requests();
    if (std::find(requests.begin(), requests.end(), line) != requests.end()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// Runs `check` in the child of a death test: the child exits 0 when `check` found nothing wrong, and
// otherwise prints what was wrong and exits 1. The child removes `scratch` itself, since it ends without
// running destructors.
template <class F>
void inChild(const TempDir& scratch, F check) {
  const std::string problem = check();
  std::error_code ignored;
  std::filesystem::remove_all(scratch.path(), ignored);
  if (!problem.empty()) std::fprintf(stderr, "%s\n", problem.c_str());
  std::fflush(stderr);
  ::_exit(problem.empty() ? 0 : 1);
}

struct DownloadCancel : ::testing::Test {
  void SetUp() override {
    // Forked from here, so the child shares the stand-in hub and the scratch directory of this process.
    GTEST_FLAG_SET(death_test_style, "fast");
    Hub::get().clearLog();
  }
  TempDir dir;
};

TEST_F(DownloadCancel, StopsAStalledPullAndRemovesItsTemporaryFileAtOnce) {
  EXPECT_EXIT(
      inChild(dir,
              [&]() -> std::string {
                auto store = NewModelManager(dir.path());
                const std::string tmp = dir.file("big.gguf.tmp");
                util::Result<DownloadedModel> pulled;
                // Announces 1001 bytes, sends 1000 and then stalls for longer than any grace period.
                std::thread puller([&] { pulled = store->Pull(Hub::get().base() + "/hang/1000/big.gguf"); });
                if (!hubReceived("GET /hang/1000/big.gguf")) return "the hub never saw the request";
                if (!exists(tmp)) return "no temporary file while the pull runs";
                cancelDownloads();
                // Gone before the pull has even noticed: the process may end right after the cancel.
                const bool tmpLeft = exists(tmp);
                puller.join();
                if (tmpLeft) return "the temporary file outlived the cancel";
                if (pulled) return "a cancelled pull succeeded";
                if (exists(tmp) || exists(dir.file("big.gguf"))) return "a file was left behind";

                // A pull that starts afterwards creates no temporary file either.
                auto later = store->Pull(Hub::get().base() + "/files/10/later.gguf");
                if (later) return "a pull after the cancel succeeded";
                if (later.error().text() != "download cancelled: the server is shutting down") {
                  return "unexpected error: " + later.error().text();
                }
                if (exists(dir.file("later.gguf.tmp")) || exists(dir.file("later.gguf"))) {
                  return "a pull after the cancel wrote a file";
                }
                return "";
              }),
      ::testing::ExitedWithCode(0), "");
}

TEST_F(DownloadCancel, LeavesFinishedDownloadsAndExistingModelsAlone) {
  EXPECT_EXIT(inChild(dir,
                      [&]() -> std::string {
                        auto store = NewModelManager(dir.path());
                        if (!store->Pull(Hub::get().base() + "/files/10/done.gguf"))
                          return "the first pull failed";
                        cancelDownloads();
                        if (!exists(dir.file("done.gguf"))) return "a finished download was removed";
                        // A file already present is answered without a download, so the cancel does not
                        // matter.
                        auto again = store->Pull(Hub::get().base() + "/files/10/done.gguf");
                        if (!again) return "an existing model was refused: " + again.error().text();
                        return "";
                      }),
              ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace model
