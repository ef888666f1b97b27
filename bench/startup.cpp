// Start-up time of the daemon without models: from the fork that starts it (through the test harness, with
// a temporary home and configuration) to the first "pong" on its socket, repeated; and, for comparison, a
// start that ends at once (-help: the loader, the libraries and main's global set-up, but no socket).
//
// Usage: bench_startup [runs, default 40]
#include <fcntl.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "e2e/harness/harness.h"

namespace {

using Clock = std::chrono::steady_clock;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "bench_startup: %s\n", what.c_str());
  std::exit(1);
}

double msSince(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// Connects as soon as the socket listens (a refused or missing socket is tried again at once), sends
// "ping" and waits for the whole reply.
void firstPing(const std::string& path, e2e::Daemon& daemon) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  path.copy(addr.sun_path, std::min(path.size(), sizeof addr.sun_path - 1));
  const auto deadline = Clock::now() + e2e::kPatience;
  int fd = -1;
  for (;;) {
    fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) die(std::string("socket: ") + std::strerror(errno));
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) break;
    const int err = errno;
    ::close(fd);
    if (err != ENOENT && err != ECONNREFUSED) die("connect " + path + ": " + std::strerror(err));
    if (Clock::now() > deadline || !daemon.running()) die("the daemon never listened:\n" + daemon.err());
    std::this_thread::yield();
  }
  static constexpr std::string_view kPing = "ping\n";
  if (::send(fd, kPing.data(), kPing.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(kPing.size())) {
    die("send failed");
  }
  std::string reply;
  char buf[256];
  while (!reply.ends_with("\n[DONE]\n")) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) die("the connection ended before the reply");
    reply.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (reply != "pong\n[DONE]\n") die("unexpected reply: " + reply);
}

// The daemon with -help, its output to /dev/null, waited for directly.
double helpRun() {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::string program = KELV_SERVER_BIN, flag = "-help";
  char* argv[] = {program.data(), flag.data(), nullptr};
  const auto t0 = Clock::now();
  pid_t pid = -1;
  if (::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ) != 0) die("posix_spawn failed");
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  const double ms = msSince(t0);
  posix_spawn_file_actions_destroy(&actions);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) die("-help did not exit with 0");
  return ms;
}

void report(const char* what, std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  auto at = [&](double p) { return ms[std::min(ms.size() - 1, static_cast<std::size_t>(p * ms.size()))]; };
  std::printf("%-34s n=%-3zu median %6.2f ms   p10 %6.2f   p90 %6.2f   min %6.2f   max %6.2f\n", what,
              ms.size(), at(0.5), at(0.1), at(0.9), ms.front(), ms.back());
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 40;
  std::vector<double> toPong, toHelpExit;
  // Interleaved, so that a busy moment of the machine falls on both.
  for (int i = 0; i < runs; ++i) {
    e2e::Daemon daemon;
    const auto t0 = Clock::now();
    daemon.spawn();
    firstPing(daemon.socketPath(), daemon);
    toPong.push_back(msSince(t0));
    const e2e::Outcome end = daemon.stop();
    if (end.status != 0) die("the daemon did not stop cleanly:\n" + end.err);
    toHelpExit.push_back(helpRun());
  }
  report("start to first pong (no models)", toPong);
  report("start to exit of -help", toHelpExit);
  return 0;
}
