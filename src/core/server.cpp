#include "core/server.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <thread>

#include "config/config.h"
#include "core/connection.h"
#include "hw/channel.h"
#include "language_model/llamacpp.h"
#include "model/loaded_models.h"
#include "model/store.h"
#include "util/log.h"
#include "util/path.h"

namespace core {

ConnectionCount inflightConns;

void ConnectionCount::raise() {
  std::lock_guard lock(mu_);
  ++count_;
}

void ConnectionCount::lower() {
  std::lock_guard lock(mu_);
  if (--count_ == 0) zero_.notify_all();
}

bool ConnectionCount::waitZero(std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  return zero_.wait_for(lock, limit, [this] { return count_ <= 0; });
}

namespace {

constexpr std::string_view kBanner =
    "Commands: ping | hw [precision] | ai | agent run/status | channels | model "
    "search/download/pull/list/configured/use/validate/benchmark/remove/load/unload/generate/chat/plugins | "
    "mcp "
    "plugins/tools/call/prompt/help | confirm <token> | echo | exit\n";

constexpr auto kGracePeriod = std::chrono::seconds(30);

// The listener and what the shutdown thread needs to close it.
struct Listener {
  int fd = -1;
  std::string path;
  std::atomic<bool> closed{false};
};

Listener listener;

[[noreturn]] void startupFailure(const std::string& line) {
  util::log::fatal(line);
}

std::string peerText(const sockaddr_un& addr, socklen_t len) {
  const auto offset = offsetof(sockaddr_un, sun_path);
  if (len <= offset) return "@";
  std::size_t n = len - offset;
  if (addr.sun_path[0] == '\0') return "@" + std::string(addr.sun_path + 1, n - 1);  // abstract name
  return std::string(addr.sun_path, strnlen(addr.sun_path, n));
}

// Only our own user and root are served: the socket is open to every local user, and what lies behind it
// (the home directory's files, model downloads) is ours.
bool peerAllowed(int fd, int& peerUid) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
    peerUid = -1;
    return false;
  }
  peerUid = static_cast<int>(cred.uid);
  return cred.uid == ::getuid() || cred.uid == 0;
}

void serveConnection(int fd, std::string peer) {
  int uid = -1;
  if (!peerAllowed(fd, uid)) {
    util::log::err("Refused connection from uid " + std::to_string(uid) + "\n");
    static constexpr std::string_view refusal =
        "[ERROR] permission denied: this daemon serves only its own user\n\n[DONE]\n";
    (void)!::send(fd, refusal.data(), refusal.size(), MSG_NOSIGNAL);
    ::close(fd);
    return;
  }
  handleConn(fd, std::move(peer));
}

[[noreturn]] void blockForever() {
  for (;;)
    ::pause();
}

void shutdownHandler(sigset_t stopSignals) {
  int sig = 0;
  while (::sigwait(&stopSignals, &sig) != 0) {
  }
  // Later stop signals stay blocked and pending: they neither stop this shutdown nor end the process.
  util::log::out(
      "\nShutdown signal received: no longer accepting new connections, draining in-flight requests...\n");

  listener.closed.store(true);
  // shutdown() wakes the accept blocked on the main thread; the descriptor itself stays open so its number
  // cannot be reused under that accept.
  ::shutdown(listener.fd, SHUT_RDWR);
  ::unlink(listener.path.c_str());

  if (inflightConns.waitZero(kGracePeriod)) {
    util::log::out("All in-flight requests finished.\n");
  } else {
    util::log::out("Grace period (30s) exceeded, forcing exit with requests still active.\n");
  }
  // A download still running would leave its ".tmp" file in the models directory when the process ends.
  model::cancelDownloads();
  // Every llama-server goes first, without modelsMu: a request still running may hold that lock while it
  // waits on its server (a benchmark's servers are not in the model state at all). Requests to them fail.
  language_model::closeAllServers();
  model::closeAllModels();
  ::unlink(listener.path.c_str());
  util::log::out("Server shutting down.\n");
  util::log::flush();
  ::_exit(0);
}

bool resourceLimit(int err) {
  return err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM;
}

[[noreturn]] void acceptLoop() {
  for (;;) {
    sockaddr_un addr{};
    socklen_t len = sizeof addr;
    int fd = ::accept4(listener.fd, reinterpret_cast<sockaddr*>(&addr), &len, SOCK_CLOEXEC);
    // The shut-down listener still hands out what waited in its queue: turn those clients away, as a closed
    // listener would have.
    if (fd >= 0 && listener.closed.load()) {
      ::close(fd);
      continue;
    }
    if (fd < 0) {
      int err = errno;
      if (listener.closed.load()) blockForever();  // the shutdown thread ends the process
      if (err == EINTR || err == ECONNABORTED) continue;
      util::log::err("Connection error: accept unix " + listener.path + ": accept4: " + util::errnoText(err) +
                     "\n");
      // Out of descriptors or memory: retrying at once would only spin.
      if (resourceLimit(err)) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    try {
      std::thread(serveConnection, fd, peerText(addr, len)).detach();
    } catch (const std::system_error& e) {
      util::log::err(std::string("Connection error: ") + e.what() + "\n");
      ::close(fd);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
}

void prepareSocketPath(const std::string& socketPath) {
  const std::string socketDir = util::path::dir(socketPath);
  if (auto made = util::path::mkdirAll(socketDir, 0755); !made) {
    startupFailure("Cannot create socket directory " + socketDir + ": " + made.error().text() + "\n");
  }
  struct stat st {};
  if (::stat(socketPath.c_str(), &st) != 0) {
    if (errno == ENOENT) return;
    startupFailure("Cannot inspect socket path " + socketPath + ": " +
                   util::sysFail("stat", socketPath, errno).error().text() + "\n");
  }
  if (!S_ISSOCK(st.st_mode)) startupFailure("Refusing to remove non-socket path: " + socketPath + "\n");
  if (::unlink(socketPath.c_str()) != 0) {
    startupFailure("Cannot remove stale socket " + socketPath + ": " +
                   util::sysFail("remove", socketPath, errno).error().text() + "\n");
  }
}

int listenOn(const std::string& socketPath) {
  auto failure = [&](std::string_view op, int err) {
    startupFailure("Listen error: listen unix " + socketPath + ": " + std::string(op) + ": " +
                   util::errnoText(err) + "\n");
  };
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (socketPath.empty() || socketPath.size() >= sizeof addr.sun_path) failure("bind", EINVAL);
  socketPath.copy(addr.sun_path, socketPath.size());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) failure("socket", errno);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) failure("bind", errno);
  // The kernel caps the queue at its own maximum.
  if (::listen(fd, 65535) != 0) failure("listen", errno);
  return fd;
}

}  // namespace

std::string usageText(const std::string& program) {
  return "Usage of " + program + ":\n  -config string\n    \tpath to the server JSON configuration file\n";
}

CommandLine parseCommandLine(const std::vector<std::string>& args) {
  CommandLine result;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') break;
    std::size_t dashes = 1;
    if (arg[1] == '-') {
      dashes = 2;
      if (arg.size() == 2) break;  // "--" ends the options and is consumed
    }
    std::string name = arg.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      result.action = CommandLine::Action::Bad;
      result.message = "bad flag syntax: " + arg + "\n";
      return result;
    }
    std::string value;
    bool hasValue = false;
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      hasValue = true;
    }
    if (name != "config") {
      if (name == "h" || name == "help") {
        result.action = CommandLine::Action::Help;
        return result;
      }
      result.action = CommandLine::Action::Bad;
      result.message = "flag provided but not defined: -" + name + "\n";
      return result;
    }
    if (!hasValue) {
      if (i + 1 >= args.size()) {
        result.action = CommandLine::Action::Bad;
        result.message = "flag needs an argument: -config\n";
        return result;
      }
      value = args[++i];
    }
    result.configPath = value;
  }
  return result;
}

int runServer(int argc, char** argv) {
  // A client that goes away must never end the daemon; children get default dispositions back.
  std::signal(SIGPIPE, SIG_IGN);

  const std::string program = argc > 0 ? argv[0] : "kelv-ai-server";
  CommandLine cli = parseCommandLine(std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc));
  if (cli.action == CommandLine::Action::Help) {
    util::log::err(usageText(program));
    return 0;
  }
  if (cli.action == CommandLine::Action::Bad) {
    util::log::err(cli.message + usageText(program));
    return 2;
  }

  config::Config chosen;
  std::string configPath;
  if (cli.configPath.empty()) {
    std::tie(chosen, configPath) = config::FindAndLoadConfig();
  } else {
    struct stat st {};
    if (::stat(cli.configPath.c_str(), &st) != 0) {
      startupFailure("Cannot inspect config " + cli.configPath + ": " +
                     util::sysFail("stat", cli.configPath, errno).error().text() + "\n");
    }
    auto loaded = config::LoadConfig(cli.configPath);
    if (!loaded) startupFailure("Cannot load config " + cli.configPath + ": " + loaded.error().text() + "\n");
    chosen = std::move(*loaded);
    configPath = cli.configPath;
  }
  const std::string socketPath = chosen.SocketPath;
  config::setServerConfig(std::move(chosen), configPath);
  if (!configPath.empty()) util::log::out("Config: " + configPath + "\n");

  prepareSocketPath(socketPath);
  listener.path = socketPath;
  listener.fd = listenOn(socketPath);
  if (::chmod(socketPath.c_str(), 0666) != 0) {
    int err = errno;
    ::close(listener.fd);
    ::unlink(socketPath.c_str());
    startupFailure(
        "Cannot set socket permissions: " + util::sysFail("chmod", socketPath, err).error().text() + "\n");
  }

  // Block the stop signals in every thread from here on; the shutdown thread takes them with sigwait.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  std::thread(shutdownHandler, stopSignals).detach();

  hw::InitChannels();
  model::autoLoadConfiguredModels();

  util::log::out("IPC Server ready: " + socketPath + "\n" + std::string(kBanner));
  acceptLoop();
}

}  // namespace core
