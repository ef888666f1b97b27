// The accept loop when the daemon runs out of descriptors. Built only without the sanitizers (and run by
// `make test` against a daemon built the same way): the undefined-behaviour sanitizer probes memory through a
// pipe when it checks a new thread's virtual call, and with no descriptor left that probe fails and stops the
// process as if an object were bad.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <thread>

#include "e2e/harness/harness.h"

namespace {

using namespace std::chrono_literals;

using e2e::Client;
using e2e::Daemon;

std::size_t openDescriptors(pid_t pid) {
  std::size_t n = 0;
  if (DIR* dir = ::opendir(("/proc/" + std::to_string(pid) + "/fd").c_str())) {
    while (dirent* e = ::readdir(dir))
      n += e->d_name[0] != '.';
    ::closedir(dir);
  }
  return n;
}

TEST(Accept, OutOfDescriptorsTheLoopPausesAndRecovers) {
#ifdef __SANITIZE_ADDRESS__
  GTEST_SKIP() << "needs a build without sanitizers";
#endif
  Daemon daemon;
  daemon.start();
  // Room for three connections only.
  rlimit lim{};
  ASSERT_EQ(::prlimit(daemon.pid(), RLIMIT_NOFILE, nullptr, &lim), 0);
  lim.rlim_cur = openDescriptors(daemon.pid()) + 3;
  ASSERT_EQ(::prlimit(daemon.pid(), RLIMIT_NOFILE, &lim, nullptr), 0);

  std::vector<Client> clients;
  for (int i = 0; i < 8; ++i) {
    clients.push_back(daemon.connect());  // the listen queue takes them all
    clients.back().sendLine("ping");
  }
  daemon.waitForErr("Connection error: ");
  // The loop pauses after each failure, so half a second holds some fifty of them; a busy loop writes
  // thousands at once. Watched until the count passes that bound or the half second is over: a busier
  // machine only writes fewer, so waiting longer can never make this fail.
  const auto watched = std::chrono::steady_clock::now() + 500ms;
  std::size_t failures = 0;
  while ((failures = e2e::count(daemon.err(), "Connection error: ")) < 500 &&
         std::chrono::steady_clock::now() < watched)
    std::this_thread::sleep_for(10ms);
  EXPECT_LT(failures, 500u) << daemon.err().substr(0, 500);
  // Each connection that ends makes room for the next one waiting.
  for (std::size_t i = 0; i < clients.size(); ++i) {
    try {
      EXPECT_EQ(clients[i].readText(), "pong") << "client " << i;
    } catch (const e2e::Failure& f) {
      ADD_FAILURE() << "client " << i << ": " << f.what() << "\n"
                    << daemon.err().substr(daemon.err().size() > 3000 ? daemon.err().size() - 3000 : 0);
    }
    clients[i].close();
  }
  EXPECT_EQ(daemon.connect().request("ping"), "pong");
}

}  // namespace
