// Pull benchmark: downloads a large file from a loopback server with the model store's Pull and, in the same
// run, with `curl -o`, and prints both throughputs, their ratio and the peak resident memory of this process
// during each pull (the store must stream to disk, so the peak stays flat whatever the file size).
//
// Usage: bench_pull [size in MiB, default 1024] [rounds, default 3]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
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

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const std::uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  const std::uint64_t size = mib << 20;
  char dirTemplate[] = "/tmp/kelv-bench-pull-XXXXXX";
  if (!::mkdtemp(dirTemplate)) {
    std::perror("bench_pull: mkdtemp");
    return 1;
  }
  const std::string dir = dirTemplate;
  BodyServer server(size);
  model::ModelManager store(dir, 0);
  const bool peakResets = resetPeak();
  const auto curlPath = util::process::lookPath("curl", true);
  if (!curlPath) {
    std::fprintf(stderr, "bench_pull: curl not found on PATH\n");
    return 1;
  }

  std::vector<double> pullRates, curlRates;
  long peakKiB = 0, baseKiB = 0;
  for (int round = 1; round <= rounds; ++round) {
    resetPeak();
    long before = statusKiB("VmRSS");
    auto start = std::chrono::steady_clock::now();
    auto pulled = store.Pull(server.url("bench.gguf"));
    double pullSeconds = seconds(std::chrono::steady_clock::now() - start);
    long peak = statusKiB("VmHWM");
    if (!pulled) {
      std::fprintf(stderr, "bench_pull: pull failed: %s\n", pulled.error().message.c_str());
      return 1;
    }
    ::unlink(pulled->Path.c_str());
    baseKiB = std::max(baseKiB, before);
    peakKiB = std::max(peakKiB, peak);

    const std::string curlOut = dir + "/curl.out";
    util::process::SpawnOptions curlRun;
    curlRun.argv = {*curlPath, "-s", "-o", curlOut, server.url("curl.gguf")};
    start = std::chrono::steady_clock::now();
    auto child = util::process::Child::spawn(curlRun);
    if (!child) {
      std::fprintf(stderr, "bench_pull: cannot start curl: %s\n", child.error().message.c_str());
      return 1;
    }
    util::process::ExitStatus status = child->wait();
    double curlSeconds = seconds(std::chrono::steady_clock::now() - start);
    if (!status.exited || status.code != 0) {
      std::fprintf(stderr, "bench_pull: curl failed: %s\n", status.text().c_str());
      return 1;
    }
    ::unlink(curlOut.c_str());

    double pullRate = static_cast<double>(mib) / pullSeconds;
    double curlRate = static_cast<double>(mib) / curlSeconds;
    pullRates.push_back(pullRate);
    curlRates.push_back(curlRate);
    std::printf("round %d: Pull %s MiB/s, curl -o %s MiB/s, peak RSS during Pull %ld KiB (%ld KiB before)\n",
                round, util::text::fixed(pullRate, 1).c_str(), util::text::fixed(curlRate, 1).c_str(), peak,
                before);
  }
  ::rmdir(dir.c_str());

  double pull = median(pullRates), curl = median(curlRates);
  std::printf("file size:            %llu MiB, %d rounds (medians below)\n",
              static_cast<unsigned long long>(mib), rounds);
  std::printf("Pull throughput:      %s MiB/s\n", util::text::fixed(pull, 1).c_str());
  std::printf("curl -o throughput:   %s MiB/s\n", util::text::fixed(curl, 1).c_str());
  std::printf("ratio Pull / curl:    %s\n", util::text::fixed(pull / curl, 2).c_str());
  std::printf("peak RSS during Pull: %s MiB (resident before a pull: %s MiB)%s\n",
              util::text::fixed(peakKiB / 1024.0, 1).c_str(), util::text::fixed(baseKiB / 1024.0, 1).c_str(),
              peakResets ? "" : " [peak could not be reset: process lifetime peak]");
  return 0;
}
