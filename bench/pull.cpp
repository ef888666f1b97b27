// Pull benchmark: downloads a large file from a loopback server with the model store's Pull and, in the same
// run, with `curl -o`, the two taking turns (Pull, curl, Pull, curl, ...) so that a machine shared with
// others slows both alike. Prints each contender's median throughput and spread, the ratio, the CPU time
// each spends per GiB (the receiving side only: curl's process, Pull's thread), and the peak
// resident memory of this process during the pulls (the store streams to disk, so the peak stays flat
// whatever the file size).
//
// Usage: bench_pull [--dir DIR] [--rounds N] [size in MiB ...]   (defaults: the temporary directory, 5
// rounds, 1024 and 4096 MiB). The files are written below DIR and deleted after each download.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "model/store.h"
#include "util/process.h"
#include "util/text.h"

namespace {

// A loopback server that answers every request with `size` bytes and their length.
class BodyServer {
 public:
  explicit BodyServer(std::uint64_t size) : size_(size) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(fd_, 8) != 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      std::perror("bench_pull: listen");
      std::exit(1);
    }
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~BodyServer() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  std::string url(const std::string& name) const {
    return "http://127.0.0.1:" + std::to_string(port_) + "/files/" + name;
  }

 private:
  void serve() {
    std::vector<char> block(1 << 20);
    for (std::size_t i = 0; i < block.size(); ++i)
      block[i] = static_cast<char>('a' + i % 26);
    while (!stop_) {
      int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      std::string request;
      char buf[4096];
      while (request.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::recv(client, buf, sizeof buf, 0);
        if (n <= 0) break;
        request.append(buf, static_cast<std::size_t>(n));
      }
      std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
                         std::to_string(size_) + "\r\nConnection: close\r\n\r\n";
      bool ok = ::send(client, head.data(), head.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(head.size());
      for (std::uint64_t sent = 0; ok && sent < size_;) {
        std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), size_ - sent));
        ssize_t w = ::send(client, block.data(), n, MSG_NOSIGNAL);
        if (w <= 0) break;
        sent += static_cast<std::uint64_t>(w);
      }
      ::close(client);
    }
  }

  std::uint64_t size_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// A field of /proc/self/status in KiB ("VmHWM", "VmRSS").
long statusKiB(const std::string& field) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(field + ":")) return std::atol(line.c_str() + field.size() + 1);
  }
  return -1;
}

// Starts a new peak-memory window: the peak becomes the current resident size.
bool resetPeak() {
  std::ofstream out("/proc/self/clear_refs");
  out << "5";
  return static_cast<bool>(out.flush());
}

double seconds(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

// CPU time (user and system) of the calling thread, which is the one that runs Pull's transfer.
double threadCPUSeconds() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// CPU time (user and system) of every child waited for so far.
double childrenCPUSeconds() {
  rusage usage{};
  ::getrusage(RUSAGE_CHILDREN, &usage);
  auto s = [](const timeval& tv) {
    return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1e6;
  };
  return s(usage.ru_utime) + s(usage.ru_stime);
}

struct Summary {
  double median = 0, min = 0, max = 0;
  // (max - min) / median, in percent.
  double spreadPercent() const { return median > 0 ? (max - min) / median * 100 : 0; }
};

Summary summarize(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  std::size_t n = v.size();
  double median = n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
  return {median, v.front(), v.back()};
}

std::optional<double> freeMiB(const std::string& dir) {
  struct statvfs fs {};
  if (::statvfs(dir.c_str(), &fs) != 0) return std::nullopt;
  return static_cast<double>(fs.f_bavail) * static_cast<double>(fs.f_frsize) / (1024.0 * 1024.0);
}

std::string row(const std::string& name, const Summary& s, int decimals) {
  return util::text::padRight(name, 22) + util::text::fixed(s.median, decimals, 10) +
         util::text::fixed(s.min, decimals, 10) + util::text::fixed(s.max, decimals, 10) +
         util::text::fixed(s.spreadPercent(), 1, 9) + " %\n";
}

struct Options {
  std::string parent;
  int rounds = 5;
  std::vector<std::uint64_t> sizesMiB;
};

// One size: `rounds` turns of Pull then curl, each file deleted before the next download starts.
bool runSize(const Options& options, const std::string& curlPath, std::uint64_t mib) {
  const std::uint64_t size = mib << 20;
  std::string dirTemplate = options.parent + "/kelv-bench-pull-XXXXXX";
  if (!::mkdtemp(dirTemplate.data())) {
    std::perror("bench_pull: mkdtemp");
    return false;
  }
  const std::string dir = dirTemplate;
  // Only one downloaded file exists at a time; keep some room besides it.
  if (auto room = freeMiB(dir); !room || *room < static_cast<double>(mib) + 512) {
    std::fprintf(stderr, "bench_pull: %s has %s MiB free, %llu MiB needed; pick another --dir\n", dir.c_str(),
                 room ? util::text::fixed(*room, 0).c_str() : "?",
                 static_cast<unsigned long long>(mib + 512));
    ::rmdir(dir.c_str());
    return false;
  }
  BodyServer server(size);
  model::ModelManager store(dir, 0);
  const std::string curlOut = dir + "/curl.out";

  std::vector<double> pullRates, curlRates, ratios, pullCPU, curlCPU;
  long peakKiB = 0, baseKiB = 0;
  bool ok = true;
  for (int round = 1; ok && round <= options.rounds; ++round) {
    resetPeak();
    long before = statusKiB("VmRSS");
    double cpu = threadCPUSeconds();
    auto start = std::chrono::steady_clock::now();
    auto pulled = store.Pull(server.url("bench.gguf"));
    double pullSeconds = seconds(std::chrono::steady_clock::now() - start);
    pullCPU.push_back((threadCPUSeconds() - cpu) * 1024 / static_cast<double>(mib));
    long peak = statusKiB("VmHWM");
    if (!pulled) {
      std::fprintf(stderr, "bench_pull: pull failed: %s\n", pulled.error().text().c_str());
      ok = false;
      break;
    }
    ::unlink(pulled->Path.c_str());
    baseKiB = std::max(baseKiB, before);
    peakKiB = std::max(peakKiB, peak);

    util::process::SpawnOptions curlRun;
    curlRun.argv = {curlPath, "-s", "-o", curlOut, server.url("curl.gguf")};
    cpu = childrenCPUSeconds();
    start = std::chrono::steady_clock::now();
    auto child = util::process::Child::spawn(curlRun);
    if (!child) {
      std::fprintf(stderr, "bench_pull: cannot start curl: %s\n", child.error().text().c_str());
      ok = false;
      break;
    }
    util::process::ExitStatus status = child->wait();
    double curlSeconds = seconds(std::chrono::steady_clock::now() - start);
    curlCPU.push_back((childrenCPUSeconds() - cpu) * 1024 / static_cast<double>(mib));
    ::unlink(curlOut.c_str());
    if (!status.exited || status.code != 0) {
      std::fprintf(stderr, "bench_pull: curl failed: %s\n", status.text().c_str());
      ok = false;
      break;
    }

    double pullRate = static_cast<double>(mib) / pullSeconds;
    double curlRate = static_cast<double>(mib) / curlSeconds;
    pullRates.push_back(pullRate);
    curlRates.push_back(curlRate);
    ratios.push_back(pullRate / curlRate);
    std::printf("  round %d: Pull %s MiB/s, curl -o %s MiB/s, ratio %s, peak RSS during Pull %ld KiB\n",
                round, util::text::fixed(pullRate, 1).c_str(), util::text::fixed(curlRate, 1).c_str(),
                util::text::fixed(pullRate / curlRate, 3).c_str(), peak);
    std::fflush(stdout);
  }
  ::rmdir(dir.c_str());
  if (!ok) return false;

  Summary pull = summarize(pullRates), curl = summarize(curlRates), ratio = summarize(ratios);
  std::printf("%llu MiB, %d rounds (Pull and curl -o in turn)\n", static_cast<unsigned long long>(mib),
              options.rounds);
  std::printf("%s%s%s%s%s\n", util::text::padRight("", 22).c_str(), "    median", "       min", "       max",
              "     spread");
  std::fputs(row("Pull MiB/s", pull, 1).c_str(), stdout);
  std::fputs(row("curl -o MiB/s", curl, 1).c_str(), stdout);
  std::fputs(row("ratio per round", ratio, 3).c_str(), stdout);
  std::fputs(row("Pull CPU s/GiB", summarize(pullCPU), 3).c_str(), stdout);
  std::fputs(row("curl -o CPU s/GiB", summarize(curlCPU), 3).c_str(), stdout);
  std::printf("ratio of the medians:  %s\n", util::text::fixed(pull.median / curl.median, 3).c_str());
  std::printf("peak RSS during Pull:  %s MiB (resident before a pull: %s MiB)\n\n",
              util::text::fixed(peakKiB / 1024.0, 1).c_str(), util::text::fixed(baseKiB / 1024.0, 1).c_str());
  std::fflush(stdout);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  const char* tmp = std::getenv("TMPDIR");
  options.parent = tmp && *tmp ? tmp : "/tmp";
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--dir" && i + 1 < argc) {
      options.parent = argv[++i];
    } else if (arg == "--rounds" && i + 1 < argc) {
      options.rounds = std::max(1, std::atoi(argv[++i]));
    } else if (!arg.empty() && arg[0] != '-') {
      options.sizesMiB.push_back(std::strtoull(arg.c_str(), nullptr, 10));
    } else {
      std::fprintf(stderr, "usage: bench_pull [--dir DIR] [--rounds N] [size in MiB ...]\n");
      return 2;
    }
  }
  if (options.sizesMiB.empty()) options.sizesMiB = {1024, 4096};
  const auto curlPath = util::process::lookPath("curl", true);
  if (!curlPath) {
    std::fprintf(stderr, "bench_pull: curl not found on PATH\n");
    return 1;
  }
  if (!resetPeak())
    std::printf("[peak RSS cannot be reset here: the figures are the process lifetime peak]\n");
  for (auto mib : options.sizesMiB) {
    if (!runSize(options, *curlPath, mib)) return 1;
  }
  return 0;
}
