// Load client for the daemon's Unix socket. Measures round trips of the text "ping", the JSON
// {"type":"ping"} and the JSON {"type":"mcp.tools"} (a reply of a few kilobytes, so the JSON writer does real
// work) over one connection (sequential) and over 32 connections at once, next to the same load against a
// minimal line-echo server built in here (the floor: socket, thread and syscall cost only; it sends back the
// short request line, so the tools row's ratio also counts the bytes of the daemon's larger reply), and the
// daemon's resident memory with 1000 idle connections open.
//
// Usage: bench_socket_load [requests-per-connection-scale, default 1.0]
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "e2e/harness/harness.h"

namespace {

using Clock = std::chrono::steady_clock;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "bench_socket_load: %s\n", what.c_str());
  std::exit(1);
}

sockaddr_un addressOf(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) die("socket path too long: " + path);
  path.copy(addr.sun_path, path.size());
  return addr;
}

int connectTo(const std::string& path) {
  sockaddr_un addr = addressOf(path);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) die(std::string("socket: ") + std::strerror(errno));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    die("connect " + path + ": " + std::strerror(errno));
  }
  return fd;
}

bool sendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// ---- The floor: a line echo server with the daemon's shape (a thread per connection, buffered reads) ----

class EchoServer {
 public:
  explicit EchoServer(std::string path) : path_(std::move(path)) {
    sockaddr_un addr = addressOf(path_);
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listener_, 4096) != 0) {
      die("echo server: " + std::string(std::strerror(errno)));
    }
    std::thread([this] { acceptLoop(); }).detach();
  }
  const std::string& path() const { return path_; }

 private:
  void acceptLoop() {
    for (;;) {
      int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      std::thread(serve, fd).detach();
    }
  }
  static void serve(int fd) {
    std::string buffer;
    char chunk[4096];
    for (;;) {
      ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n <= 0) break;
      buffer.append(chunk, static_cast<std::size_t>(n));
      std::size_t end = buffer.rfind('\n');
      if (end == std::string::npos) continue;
      // Every complete line goes back as it came.
      if (!sendAll(fd, std::string_view(buffer).substr(0, end + 1))) break;
      buffer.erase(0, end + 1);
    }
    ::close(fd);
  }

  std::string path_;
  int listener_ = -1;
};

// ---- Load ----

struct Figures {
  double perSecond = 0;
  double p50us = 0;
  double p99us = 0;
};

// `perConn` sequential round trips on each of `conns` connections at once. A reply is complete when the
// received bytes end with `terminator`.
Figures load(const std::string& socketPath, int conns, int perConn, const std::string& line,
             const std::string& terminator) {
  std::vector<int> fds;
  for (int i = 0; i < conns; ++i)
    fds.push_back(connectTo(socketPath));
  std::vector<std::vector<double>> latencies(static_cast<std::size_t>(conns));
  std::atomic<int> ready{0};
  std::atomic<bool> go{false};
  auto worker = [&](int i) {
    int fd = fds[static_cast<std::size_t>(i)];
    auto& mine = latencies[static_cast<std::size_t>(i)];
    mine.reserve(static_cast<std::size_t>(perConn));
    std::string reply;
    char buf[4096];
    auto roundTrip = [&] {
      reply.clear();
      if (!sendAll(fd, line)) die("send failed");
      while (!reply.ends_with(terminator)) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) die("connection ended during the load");
        reply.append(buf, static_cast<std::size_t>(n));
      }
    };
    for (int k = 0; k < 200; ++k)
      roundTrip();  // warm-up
    ready.fetch_add(1);
    while (!go.load())
      std::this_thread::yield();
    for (int k = 0; k < perConn; ++k) {
      auto t0 = Clock::now();
      roundTrip();
      mine.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
  };
  std::vector<std::thread> threads;
  for (int i = 0; i < conns; ++i)
    threads.emplace_back(worker, i);
  while (ready.load() < conns)
    std::this_thread::yield();
  auto start = Clock::now();
  go.store(true);
  for (auto& t : threads)
    t.join();
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  for (int fd : fds)
    ::close(fd);

  std::vector<double> all;
  for (auto& l : latencies)
    all.insert(all.end(), l.begin(), l.end());
  std::sort(all.begin(), all.end());
  auto pct = [&](double p) {
    return all[std::min(all.size() - 1, static_cast<std::size_t>(p * all.size()))];
  };
  return Figures{static_cast<double>(all.size()) / seconds, pct(0.50), pct(0.99)};
}

// The size of the daemon's JSON reply to `line`, its line feed included.
std::size_t replySize(const std::string& socketPath, const std::string& line) {
  int fd = connectTo(socketPath);
  if (!sendAll(fd, line)) die("send failed");
  std::string reply;
  char buf[4096];
  while (!reply.ends_with("\n")) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) die("connection ended before the reply");
    reply.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return reply.size();
}

long rssKiB(pid_t pid) {
  std::string status = e2e::readFile("/proc/" + std::to_string(pid) + "/status");
  auto at = status.find("VmRSS:");
  if (at == std::string::npos) return -1;
  return std::strtol(status.c_str() + at + 6, nullptr, 10);
}

}  // namespace

int main(int argc, char** argv) {
  const double scale = argc > 1 ? std::atof(argv[1]) : 1.0;
  std::signal(SIGPIPE, SIG_IGN);
  // 1000 idle connections need more descriptors than the usual soft limit, here and in the daemon.
  rlimit lim{};
  ::getrlimit(RLIMIT_NOFILE, &lim);
  lim.rlim_cur = lim.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &lim);

  e2e::TempDir dir;
  {
    e2e::Daemon daemon;
    daemon.start();
    EchoServer floor(dir / "echo.sock");

    struct Workload {
      const char* name;
      std::string line;
      std::string daemonEnd;  // what ends the daemon's reply
    };
    const std::vector<Workload> workloads = {
        {"text ping", "ping\n", "\n[DONE]\n"},
        {"json ping", "{\"type\":\"ping\"}\n", "\n"},
        {"json tools", "{\"type\":\"mcp.tools\"}\n", "\n"},
    };
    std::printf("%-10s %5s | %10s %8s %8s | %10s %8s %8s | %7s %7s %7s\n", "workload", "conns", "daemon r/s",
                "p50 us", "p99 us", "floor r/s", "p50 us", "p99 us", "r/s x", "p50 x", "p99 x");
    for (const auto& w : workloads) {
      for (int conns : {1, 32}) {
        const int perConn = static_cast<int>((conns == 1 ? 20000 : 2000) * scale);
        Figures d = load(daemon.socketPath(), conns, perConn, w.line, w.daemonEnd);
        Figures f = load(floor.path(), conns, perConn, w.line, "\n");
        std::printf("%-10s %5d | %10.0f %8.1f %8.1f | %10.0f %8.1f %8.1f | %7.2f %7.2f %7.2f\n", w.name,
                    conns, d.perSecond, d.p50us, d.p99us, f.perSecond, f.p50us, f.p99us,
                    d.perSecond / f.perSecond, d.p50us / f.p50us, d.p99us / f.p99us);
        std::fflush(stdout);
      }
    }
    std::printf("(ratios: daemon / floor; the floor echoes each line from a thread per connection)\n");
    std::printf("(json tools: a reply of %zu bytes)\n",
                replySize(daemon.socketPath(), "{\"type\":\"mcp.tools\"}\n"));

    // Resident memory with 1000 idle connections: a ping on one more connection, answered after the accept
    // loop has taken all the earlier ones, shows that every connection has its thread.
    const long before = rssKiB(daemon.pid());
    std::vector<int> idle;
    for (int i = 0; i < 1000; ++i)
      idle.push_back(connectTo(daemon.socketPath()));
    int probe = connectTo(daemon.socketPath());
    sendAll(probe, "ping\n");
    std::string reply;
    char buf[256];
    while (!reply.ends_with("\n[DONE]\n")) {
      ssize_t n = ::recv(probe, buf, sizeof buf, 0);
      if (n <= 0) die("probe connection ended");
      reply.append(buf, static_cast<std::size_t>(n));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const long with = rssKiB(daemon.pid());
    std::printf(
        "daemon VmRSS: %ld KiB idle after the load, %ld KiB with 1000 idle connections (%.1f KiB each)\n",
        before, with, static_cast<double>(with - before) / 1000.0);
    for (int fd : idle)
      ::close(fd);
    ::close(probe);
  }
  return 0;
}
