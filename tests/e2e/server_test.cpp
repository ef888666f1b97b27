// The daemon's process: its socket file, its start-up failures, who may connect, and the shutdown.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <csignal>

#include "e2e/harness/harness.h"
#include "support/paths.h"

namespace {

using testsupport::exists;

using namespace std::chrono_literals;

using e2e::Client;
using e2e::Daemon;
using e2e::Options;

const std::string kShutdownNotice =
    "\nShutdown signal received: no longer accepting new connections, draining in-flight requests...\n";

// Leaves a socket file at `path` with nobody listening, as a crashed daemon would.
void leaveStaleSocket(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  path.copy(addr.sun_path, sizeof addr.sun_path - 1);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(fd);
}

TEST(Socket, AStaleSocketFileIsReplaced) {
  Daemon daemon;
  ASSERT_NO_FATAL_FAILURE(leaveStaleSocket(daemon.socketPath()));
  daemon.start();
  // Nobody listened on the old file: a connection that is answered proves it was replaced.
  EXPECT_EQ(daemon.connect().request("ping"), "pong");
  EXPECT_EQ(daemon.err(), "");
}

TEST(Socket, SomethingElseAtTheSocketPathIsLeftAloneAndStopsStartUp) {
  struct Case {
    std::string what;
    void (*make)(const std::string& path);
  };
  const std::vector<Case> cases = {
      {"regular file", [](const std::string& p) { ::close(::open(p.c_str(), O_CREAT | O_WRONLY, 0644)); }},
      {"directory", [](const std::string& p) { ::mkdir(p.c_str(), 0755); }},
      {"fifo", [](const std::string& p) { ::mkfifo(p.c_str(), 0644); }},
      {"link to a regular file",
       [](const std::string& p) {
         ::close(::open((p + ".target").c_str(), O_CREAT | O_WRONLY, 0644));
         (void)!::symlink((p + ".target").c_str(), p.c_str());
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Daemon daemon;
    c.make(daemon.socketPath());
    auto end = daemon.runToExit();
    EXPECT_EQ(end.status, 1);
    EXPECT_EQ(end.out, "Config: " + daemon.configPath() + "\n");
    EXPECT_EQ(end.err, "Refusing to remove non-socket path: " + daemon.socketPath() + "\n");
    EXPECT_TRUE(exists(daemon.socketPath()));
  }
}

TEST(Socket, ModeIs0666WhateverTheUmaskAndMissingDirectoriesAreMade) {
  Daemon daemon({.umask = 077});
  const std::string socketPath = daemon.home() + "/run/deep/er/kelv.sock";
  daemon.writeConfig({{"socket_path", socketPath}});
  daemon.start();
  struct stat st {};
  ASSERT_EQ(::stat(socketPath.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0666u);
  ASSERT_EQ(::stat((daemon.home() + "/run/deep/er").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u) << "0755 less the umask 077";
  EXPECT_EQ(Client(socketPath).request("ping"), "pong");
}

TEST(Socket, SocketSetUpFailuresStopStartUp) {
  struct Case {
    std::string what;
    std::string socketRel;  // relative to the home
    std::string errPrefix;  // "HOME" stands for the home
  };
  const std::vector<Case> cases = {
      {"directory part is a file", "file/kelv.sock", "Cannot create socket directory HOME/file: "},
      {"path too long for a socket address", std::string(120, 's') + ".sock", "Listen error: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Daemon daemon;
    daemon.homeDir().write("file", "not a directory");
    daemon.writeConfig({{"socket_path", daemon.home() + "/" + c.socketRel}});
    auto end = daemon.runToExit();
    std::string prefix = c.errPrefix;
    if (auto at = prefix.find("HOME"); at != std::string::npos) prefix.replace(at, 4, daemon.home());
    EXPECT_EQ(end.status, 1);
    EXPECT_TRUE(end.err.starts_with(prefix)) << end.err;
    EXPECT_EQ(end.err.find('\n'), end.err.size() - 1) << "one line expected: " << end.err;
    EXPECT_EQ(end.out.find("IPC Server ready"), std::string::npos);
  }
}

// With no option and no file anywhere the daemon takes its defaults, and so the fixed socket path. That path
// is shared by the whole machine: the test stays away when something is there already.
TEST(Socket, DefaultsWithoutAnyConfigurationFile) {
  const std::string defaultSocket = "/tmp/kelv-ai.sock";
  if (exists(defaultSocket)) GTEST_SKIP() << defaultSocket << " is in use";
  if (exists("/etc/kelv-ai/config.json")) GTEST_SKIP() << "/etc/kelv-ai/config.json exists on this machine";
  Daemon daemon({.args = std::vector<std::string>{}});
  daemon.start();
  struct stat st {};
  ASSERT_EQ(::stat(defaultSocket.c_str(), &st), 0);
  const ino_t ours = st.st_ino;
  // Whatever happens below, our socket file does not outlive the test.
  struct Cleanup {
    ino_t ino;
    ~Cleanup() {
      struct stat now {};
      if (::lstat("/tmp/kelv-ai.sock", &now) == 0 && now.st_ino == ino) ::unlink("/tmp/kelv-ai.sock");
    }
  } cleanup{ours};
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0666u);
  EXPECT_EQ(Client(defaultSocket).request("ping"), "pong");
  auto end = daemon.stop();
  EXPECT_EQ(end.status, 0);
  EXPECT_TRUE(end.out.starts_with(e2e::readyText(defaultSocket))) << "no \"Config:\" line expected:\n"
                                                                  << end.out;
  EXPECT_FALSE(exists(defaultSocket));
}

TEST(Shutdown, SigtermOrSigintWithNoClient) {
  const std::pair<const char*, int> signals[] = {{"SIGTERM", SIGTERM}, {"SIGINT", SIGINT}};
  for (const auto& [name, sig] : signals) {
    SCOPED_TRACE(name);
    Daemon daemon;
    daemon.start();
    daemon.signal(sig);
    auto end = daemon.wait();
    EXPECT_EQ(end.status, 0);
    EXPECT_EQ(end.signal, 0);
    EXPECT_EQ(end.out, "Config: " + daemon.configPath() + "\n" + e2e::readyText(daemon.socketPath()) +
                           kShutdownNotice + "All in-flight requests finished.\nServer shutting down.\n");
    EXPECT_EQ(end.err, "");
    EXPECT_FALSE(exists(daemon.socketPath()));
  }
}

TEST(Shutdown, OpenConnectionsAreServedUntilTheyLeave) {
  Daemon daemon;
  daemon.start();
  Client client = daemon.connect();
  EXPECT_EQ(client.request("ping"), "pong");
  daemon.signal(SIGTERM);
  daemon.waitForOut(kShutdownNotice);
  // The listener is gone, the connection is not.
  EXPECT_THROW(daemon.connect(), e2e::Failure);
  EXPECT_FALSE(exists(daemon.socketPath()));
  EXPECT_EQ(client.request("PING"), "pong");
  EXPECT_EQ(client.requestJson(R"({"type":"ping","id":1})"), R"({"id":1,"pong":true})");
  EXPECT_TRUE(daemon.running());
  client.close();
  auto end = daemon.wait(20s);  // well inside the 30 s grace period
  EXPECT_EQ(end.status, 0);
  EXPECT_TRUE(
      end.out.ends_with("[msg] {\"type\":\"ping\",\"id\":1}\n[-] Connection closed: @\n"
                        "All in-flight requests finished.\nServer shutting down.\n"))
      << end.out;
}

// A client that connects while start-up is still loading models waits in the listen queue. Once the stop
// signal has closed the listener, that client is turned away rather than served by a daemon on its way out.
TEST(Shutdown, ClientsQueuedDuringStartUpAreNotServedAfterTheStopSignal) {
  Daemon daemon;
  daemon.options().pathPrefix = KELV_FAKES_BIN_DIR;
  const std::string modelLog = daemon.home() + "/llama.log";
  daemon.options().env.push_back({"KELV_FAKE_LLAMA_LOG", modelLog});
  // The stand-in model server never becomes ready: start-up goes on only once the shutdown has stopped it.
  const std::string model = daemon.homeDir().write("slow.gguf", nlohmann::json{{"never_ready", true}}.dump());
  daemon.writeConfig({{"models", {{{"name", "slow"}, {"path", model}, {"auto_load", true}}}}});
  daemon.spawn();
  // The stand-in model server runs once the automatic load has begun, after the stop signals are taken over.
  e2e::waitUntil([&] { return !e2e::readFile(modelLog).empty(); }, "the stand-in model server to start");
  Client queued = daemon.connect();
  queued.sendLine("ping");
  daemon.signal(SIGTERM);
  // The shutdown closes the listener before it stops the loading server, so start-up reaches its accept loop
  // (and may print its last lines) only with the listener closed.
  auto end = daemon.wait();
  EXPECT_EQ(end.status, 0);
  EXPECT_EQ(queued.readToEnd(), "");
  EXPECT_EQ(end.out.find("[+] New connection"), std::string::npos) << end.out;
  EXPECT_NE(end.out.find("Server shutting down.\n"), std::string::npos) << end.out;
}

// Connects as another user; returns everything the daemon sent before closing.
std::string connectAsUid(const std::string& socketPath, uid_t uid) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  socketPath.copy(addr.sun_path, sizeof addr.sun_path - 1);
  int pipeFds[2];
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) throw e2e::Failure("pipe2 failed");
  pid_t pid = ::fork();
  if (pid == 0) {
    // Only system calls from here on: this is a fork of a threaded process.
    ::close(pipeFds[0]);
    if (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0) ::_exit(3);
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) ::_exit(4);
    char buf[4096];
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) break;
      if (::write(pipeFds[1], buf, static_cast<std::size_t>(n)) != n) ::_exit(5);
    }
    ::_exit(0);
  }
  ::close(pipeFds[1]);
  std::string got;
  const auto deadline = std::chrono::steady_clock::now() + e2e::kPatience;
  for (;;) {
    pollfd p{pipeFds[0], POLLIN, 0};
    if (::poll(&p, 1, 100) > 0) {
      char buf[4096];
      ssize_t n = ::read(pipeFds[0], buf, sizeof buf);
      if (n <= 0) break;
      got.append(buf, static_cast<std::size_t>(n));
    }
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      break;
    }
  }
  ::close(pipeFds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    throw e2e::Failure("the other user's client failed (status " + std::to_string(status) + "); got: " + got);
  }
  return got;
}

TEST(PeerCredentials, AnotherUserIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
  Daemon daemon;
  // The other user must be able to reach the socket inside the home.
  ASSERT_EQ(::chmod(daemon.home().c_str(), 0755), 0);
  daemon.start();
  EXPECT_EQ(connectAsUid(daemon.socketPath(), 65534),
            "[ERROR] permission denied: this daemon serves only its own user\n\n[DONE]\n");
  daemon.waitForErr("Refused connection from uid 65534\n");
  EXPECT_EQ(daemon.err(), "Refused connection from uid 65534\n");
  EXPECT_EQ(daemon.connect().request("ping"), "pong");
  // A refused peer is not an open connection: the shutdown does not wait for it.
  auto end = daemon.stop();
  EXPECT_TRUE(end.out.ends_with("All in-flight requests finished.\nServer shutting down.\n")) << end.out;
}

}  // namespace
