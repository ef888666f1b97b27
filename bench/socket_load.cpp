// Load client for the daemon's Unix socket. Measures round trips of the text "ping", the JSON
// {"type":"ping"} and the JSON {"type":"mcp.tools"} (a reply of a few kilobytes, so the JSON writer does real
// work) over 1, 8, 32 and 128 connections at once, next to the same load against a minimal line-echo server
// built in here (the floor: socket, thread and syscall cost only; it sends back the short request line, so
// the tools row's ratio also counts the bytes of the daemon's larger reply), and the daemon's resident memory
// with 1000 idle connections open.
//
// The daemon runs twice: with its console on a pipe drained by a slow reader (a pause of half a millisecond
// after each read, as a log collector or a terminal that comes back late), and with its console on /dev/null.
// Given another daemon binary (an older build), that one runs the same two ways beside it. The contenders
// take turns (A B A B ...) for `rounds` rounds; each row shows medians over the rounds, the lowest and
// highest throughput in brackets, the CPU time the server process spent per request (all its threads, from
// the kernel's per-thread run time, so it is little moved by other work on the machine), and the ratios to
// the floor of the same round (medians), and for the pipe what its reader took (MB/s). The floor runs in a
// process of its own so that its CPU time is counted the same way.
//
// Usage: bench_socket_load [--rounds N (3)] [--scale X (1.0): requests per connection]
//                          [--other DAEMON] [--reader-kib K (64): the slow reader's read size]
//                          [--only WORKLOAD-PREFIX, e.g. "json"]
// Pinned to one CPU (taskset -c N bench_socket_load ...), client and server share it: the one-connection
// rows then show the cost of a round trip without the wake-up delay of an idle CPU.
#include <dirent.h>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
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

// Receives into `reply` until it ends with `end`; false when the connection ends first.
bool receiveUntil(int fd, std::string& reply, std::string_view end) {
  char buf[4096];
  while (!reply.ends_with(end)) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return false;
    reply.append(buf, static_cast<std::size_t>(n));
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

// ---- A daemon with its console on a pipe read slowly, or on /dev/null ----

class Served {
 public:
  // `readerKiB`: the slow reader's read size; 0 puts the console on /dev/null.
  Served(const std::string& program, std::size_t readerKiB) {
    const bool slowPipe = readerKiB > 0;
    socket_ = home_ / "kelv.sock";
    const std::string config =
        home_.write("config.json", "{\"socket_path\":\"" + socket_ + "\",\"models_dir\":\"" + home_.path() +
                                       "/models\",\"download_url\":\"http://127.0.0.1:9\"}");
    int console = -1;
    int fds[2] = {-1, -1};
    if (slowPipe) {
      if (::pipe2(fds, O_CLOEXEC) != 0) die("pipe2 failed");
      console = fds[1];
    } else {
      console = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    }
    const int devNull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    const std::string homeEnv = "HOME=" + home_.path();
    std::vector<std::string> args{program, "-config", config};
    std::vector<char*> argv;
    for (auto& a : args)
      argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<char*> envp{const_cast<char*>(homeEnv.c_str()), nullptr};
    pid_ = ::fork();
    if (pid_ < 0) die("fork failed");
    if (pid_ == 0) {
      ::dup2(console, STDOUT_FILENO);
      ::dup2(devNull, STDERR_FILENO);
      ::execve(argv[0], argv.data(), envp.data());
      ::_exit(127);
    }
    ::close(console);
    ::close(devNull);
    if (slowPipe) {
      // Reads of 64 KiB take what a pipe holds, so the reader is late but keeps up over time. Reads of 4 KiB
      // come to at most about 7 MB/s (less on a busy machine): below what the JSON ping's console lines
      // reach at full load, so there the reader sets the pace, as it must when nothing is dropped.
      reader_ = std::thread([this, fd = fds[0], size = readerKiB * 1024] {
        std::vector<char> buf(size);
        for (ssize_t n; (n = ::read(fd, buf.data(), buf.size())) > 0;) {
          consoleBytes_.fetch_add(static_cast<std::uint64_t>(n));
          std::this_thread::sleep_for(std::chrono::microseconds(500));
        }
        ::close(fd);
      });
    }
    // Ready once a ping is answered.
    for (int tries = 0;; ++tries) {
      sockaddr_un addr = addressOf(socket_);
      int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
        std::string reply;
        const bool answered = sendAll(fd, "ping\n") && receiveUntil(fd, reply, "[DONE]\n");
        ::close(fd);
        if (answered) break;
      } else {
        ::close(fd);
      }
      if (tries > 1000) die("daemon " + program + " did not answer");
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  ~Served() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    if (reader_.joinable()) reader_.join();
  }
  const std::string& socketPath() const { return socket_; }
  pid_t pid() const { return pid_; }
  // Bytes the slow reader has taken from the console so far.
  const std::atomic<std::uint64_t>* consoleBytes() const {
    return reader_.joinable() ? &consoleBytes_ : nullptr;
  }

 private:
  e2e::TempDir home_;
  std::string socket_;
  pid_t pid_ = -1;
  std::atomic<std::uint64_t> consoleBytes_{0};
  std::thread reader_;
};

// ---- Load ----

struct Figures {
  double perSecond = 0;
  double p50us = 0;
  double p99us = 0;
  double cpuUs = 0;        // the server's CPU time per request
  double consoleMBps = 0;  // what the slow reader took from the console, in MB/s
};

// Run time of all the threads of `pid` so far, in nanoseconds.
double cpuNs(pid_t pid) {
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  DIR* dir = ::opendir(tasks.c_str());
  if (dir == nullptr) die("cannot read " + tasks);
  double total = 0;
  while (dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    std::string stat = e2e::readFile(tasks + "/" + entry->d_name + "/schedstat");
    total += std::strtod(stat.c_str(), nullptr);
  }
  ::closedir(dir);
  return total;
}

// `perConn` sequential round trips on each of `conns` connections at once against the server process
// `server`. A reply is complete when the received bytes end with `terminator`.
Figures load(const std::string& socketPath, pid_t server, const std::atomic<std::uint64_t>* consoleBytes,
             int conns, int perConn, const std::string& line, const std::string& terminator) {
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
    auto roundTrip = [&] {
      reply.clear();
      if (!sendAll(fd, line)) die("send failed");
      if (!receiveUntil(fd, reply, terminator)) die("connection ended during the load");
    };
    for (int k = 0; k < std::min(200, perConn); ++k)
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
  // Every connection's thread exists from here until the descriptors close, so none of its time is missed.
  const double cpuBefore = cpuNs(server);
  const std::uint64_t consoleBefore = consoleBytes ? consoleBytes->load() : 0;
  auto start = Clock::now();
  go.store(true);
  for (auto& t : threads)
    t.join();
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  const double cpuSpent = cpuNs(server) - cpuBefore;
  const std::uint64_t consoleTaken = consoleBytes ? consoleBytes->load() - consoleBefore : 0;
  for (int fd : fds)
    ::close(fd);

  std::vector<double> all;
  for (auto& l : latencies)
    all.insert(all.end(), l.begin(), l.end());
  std::sort(all.begin(), all.end());
  auto pct = [&](double p) {
    return all[std::min(all.size() - 1, static_cast<std::size_t>(p * all.size()))];
  };
  return Figures{static_cast<double>(all.size()) / seconds, pct(0.50), pct(0.99),
                 cpuSpent / 1000.0 / static_cast<double>(all.size()),
                 static_cast<double>(consoleTaken) / 1e6 / seconds};
}

// The size of the daemon's JSON reply to `line`, its line feed included.
std::size_t replySize(const std::string& socketPath, const std::string& line) {
  int fd = connectTo(socketPath);
  if (!sendAll(fd, line)) die("send failed");
  std::string reply;
  if (!receiveUntil(fd, reply, "\n")) die("connection ended before the reply");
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

struct Contender {
  std::string name;
  std::string socketPath;
  pid_t pid = -1;
  const std::atomic<std::uint64_t>* consoleBytes = nullptr;
  bool floor = false;
};

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : (v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2);
}

struct Options {
  int rounds = 3;
  double scale = 1.0;
  std::string other;
  std::size_t readerKiB = 64;
  std::string only;
};

Options parseOptions(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string_view flag = argv[i];
    if (i + 1 >= argc) die("missing value after " + std::string(flag));
    const char* value = argv[++i];
    if (flag == "--rounds") {
      o.rounds = std::max(1, std::atoi(value));
    } else if (flag == "--scale") {
      o.scale = std::atof(value);
    } else if (flag == "--other") {
      o.other = value;
    } else if (flag == "--reader-kib") {
      o.readerKiB = static_cast<std::size_t>(std::max(1, std::atoi(value)));
    } else if (flag == "--only") {
      o.only = value;
    } else {
      die("unknown option " + std::string(flag));
    }
  }
  return o;
}

int main(int argc, char** argv) {
  const Options opt = parseOptions(argc, argv);
  std::signal(SIGPIPE, SIG_IGN);
  // 1000 idle connections need more descriptors than the usual soft limit, here and in the daemon.
  rlimit lim{};
  ::getrlimit(RLIMIT_NOFILE, &lim);
  lim.rlim_cur = lim.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &lim);

  // The floor's process is forked before this one starts any thread.
  e2e::TempDir dir;
  const std::string echoPath = dir / "echo.sock";
  const pid_t echoPid = ::fork();
  if (echoPid < 0) die("fork failed");
  if (echoPid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);  // goes with the benchmark, however that ends
    EchoServer echo(echoPath);
    for (;;)
      ::pause();
  }
  std::vector<std::unique_ptr<Served>> daemons;
  std::vector<Contender> contenders;
  for (const std::string& program : {std::string(KELV_SERVER_BIN), opt.other}) {
    if (program.empty()) continue;
    const std::string tag = program == KELV_SERVER_BIN ? "this" : "other";
    for (bool slow : {true, false}) {
      daemons.push_back(std::make_unique<Served>(program, slow ? opt.readerKiB : 0));
      const Served& d = *daemons.back();
      contenders.push_back({tag + (slow ? " pipe" : " null"), d.socketPath(), d.pid(), d.consoleBytes()});
    }
  }
  for (int tries = 0; !std::filesystem::exists(echoPath); ++tries) {
    if (tries > 1000) die("the floor did not start");
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  contenders.push_back({"floor", echoPath, echoPid, nullptr, true});
  if (!opt.other.empty()) std::printf("other daemon: %s\n", opt.other.c_str());
  std::printf("slow reader: reads of %zu KiB, 0.5 ms apart\n", opt.readerKiB);

  struct Workload {
    const char* name;
    std::string line;
    std::string daemonEnd;  // what ends the daemon's reply
    std::vector<int> conns;
  };
  const std::vector<Workload> workloads = {
      {"text ping", "ping\n", "\n[DONE]\n", {1, 8, 32, 128}},
      {"json ping", "{\"type\":\"ping\"}\n", "\n", {1, 8, 32, 128}},
      {"json tools", "{\"type\":\"mcp.tools\"}\n", "\n", {1, 32}},
  };
  std::printf("%-10s %5s %-10s | %8s %17s | %7s %7s | %6s | %5s %5s %5s | %s\n", "workload", "conns",
              "contender", "r/s", "[low - high]", "p50 us", "p99 us", "cpu us", "r/s x", "p50 x", "cpu x",
              "console MB/s");
  for (const auto& w : workloads) {
    if (!std::string_view(w.name).starts_with(opt.only)) continue;
    for (int conns : w.conns) {
      const int perConn = std::max(50, static_cast<int>(64000 / std::max(conns, 4) * opt.scale));
      std::map<std::string, std::vector<Figures>> runs;
      std::map<std::string, std::vector<double>> rate, p50, cpu;
      for (int r = 0; r < opt.rounds; ++r) {
        Figures floor{};
        std::vector<std::pair<std::string, Figures>> round;
        for (const auto& c : contenders) {
          Figures f =
              load(c.socketPath, c.pid, c.consoleBytes, conns, perConn, w.line, c.floor ? "\n" : w.daemonEnd);
          if (c.floor) floor = f;
          round.emplace_back(c.name, f);
          runs[c.name].push_back(f);
        }
        for (const auto& [name, f] : round) {
          rate[name].push_back(f.perSecond / floor.perSecond);
          p50[name].push_back(f.p50us / floor.p50us);
          cpu[name].push_back(f.cpuUs / floor.cpuUs);
        }
      }
      for (const auto& c : contenders) {
        const auto& fs = runs[c.name];
        std::vector<double> perSecond, p50us, p99us, cpuUs, console;
        for (const auto& f : fs) {
          perSecond.push_back(f.perSecond);
          p50us.push_back(f.p50us);
          p99us.push_back(f.p99us);
          cpuUs.push_back(f.cpuUs);
          console.push_back(f.consoleMBps);
        }
        std::printf(
            "%-10s %5d %-10s | %8.0f [%7.0f - %7.0f] | %7.1f %7.1f | %6.2f | %5.2f %5.2f %5.2f | %s\n",
            w.name, conns, c.name.c_str(), median(perSecond),
            *std::min_element(perSecond.begin(), perSecond.end()),
            *std::max_element(perSecond.begin(), perSecond.end()), median(p50us), median(p99us),
            median(cpuUs), median(rate[c.name]), median(p50[c.name]), median(cpu[c.name]),
            c.consoleBytes ? std::to_string(median(console)).substr(0, 5).c_str() : "");
      }
      std::fflush(stdout);
    }
  }
  std::printf(
      "(x: daemon / floor of the same round, medians over %d rounds; the floor echoes each line from a "
      "thread per connection; cpu: the server process's CPU time per request)\n",
      opt.rounds);
  std::printf("(json tools: a reply of %zu bytes)\n",
              replySize(daemons.front()->socketPath(), "{\"type\":\"mcp.tools\"}\n"));

  // Resident memory with 1000 idle connections: a ping on one more connection, answered after the accept
  // loop has taken all the earlier ones, shows that every connection has its thread.
  const Served& daemon = *daemons[1];
  const long before = rssKiB(daemon.pid());
  std::vector<int> idle;
  for (int i = 0; i < 1000; ++i)
    idle.push_back(connectTo(daemon.socketPath()));
  int probe = connectTo(daemon.socketPath());
  sendAll(probe, "ping\n");
  std::string reply;
  if (!receiveUntil(probe, reply, "\n[DONE]\n")) die("probe connection ended");
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const long with = rssKiB(daemon.pid());
  std::printf(
      "daemon VmRSS: %ld KiB idle after the load, %ld KiB with 1000 idle connections (%.1f KiB each)\n",
      before, with, static_cast<double>(with - before) / 1000.0);
  for (int fd : idle)
    ::close(fd);
  ::close(probe);
  ::kill(echoPid, SIGKILL);
  ::waitpid(echoPid, nullptr, 0);
  return 0;
}
