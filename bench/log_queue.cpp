// Cost of the console log to the threads that serve requests: util::log::out (a bounded queue drained by one
// writer thread) next to a write(2) per line on the calling thread (how the log worked before the queue),
// with the console on /dev/null, on a pipe read at once, on a pipe read slowly, and on a pipe whose reader
// stalls now and then (a collector's pause, a terminal being scrolled).
//
//   throughput: every thread logs as fast as it can; lines/s and the time one call takes.
//   stalls:     the threads log at a fixed total rate the reader keeps up with on average, while the reader
//               stops for a while at intervals; how long a call takes, and how many calls are held up.
//
// The contenders alternate (A B A B ...); the figures are medians over the rounds, with the lowest and
// highest in brackets. Every run checks that the console received every byte.
//
// Usage: bench_log_queue [rounds, default 5] [threads, default 32]
#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "util/io.h"
#include "util/log.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

FILE* figures = stdout;  // the original standard output; fd 1 is the console under test

[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "bench_log_queue: %s\n", what);
  std::exit(1);
}

// The log before the queue: one write per line on the caller's thread, side by side for short lines.
std::shared_mutex directMu;
void directOut(std::string_view text) {
  if (text.size() <= PIPE_BUF) {
    std::shared_lock lock(directMu);
    util::io::writeAll(STDOUT_FILENO, text);
  } else {
    std::unique_lock lock(directMu);
    util::io::writeAll(STDOUT_FILENO, text);
  }
}

struct Contender {
  const char* name;
  void (*out)(std::string_view);
};
const Contender kContenders[] = {{"write", directOut}, {"queue", util::log::out}};

enum class Reader { None, Fast, Slow, Stalling };
const char* readerName(Reader r) {
  switch (r) {
    case Reader::None:
      return "/dev/null";
    case Reader::Fast:
      return "pipe, fast";
    case Reader::Slow:
      return "pipe, slow";
    case Reader::Stalling:
      return "pipe, stalls";
  }
  return "?";
}

// Puts the console on /dev/null or on a pipe with a reader thread of the given kind until finish().
class Console {
 public:
  explicit Console(Reader kind) {
    if (kind == Reader::None) {
      int devNull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
      ::dup2(devNull, STDOUT_FILENO);
      ::close(devNull);
      return;
    }
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) die("pipe2 failed");
    ::dup2(fds[1], STDOUT_FILENO);
    ::close(fds[1]);
    reader_ = std::thread([this, kind, fd = fds[0]] {
      std::vector<char> buf(65536);
      auto nextStall = Clock::now() + 200ms;
      for (;;) {
        // Slow: a small read and a short pause each time, about 8 MB/s at most. Stalling: reads at once,
        // but stops for 30 ms every 200 ms.
        const std::size_t want = kind == Reader::Slow ? 4096 : buf.size();
        ssize_t n = ::read(fd, buf.data(), want);
        if (n <= 0) break;
        received_ += static_cast<std::size_t>(n);
        if (kind == Reader::Slow) std::this_thread::sleep_for(500us);
        if (kind == Reader::Stalling && Clock::now() >= nextStall) {
          std::this_thread::sleep_for(30ms);
          nextStall = Clock::now() + 200ms;
        }
      }
      ::close(fd);
    });
  }
  // Everything logged is on the console once this returns; the bytes the reader received (0 for /dev/null).
  std::size_t finish() {
    util::log::flush();
    int devNull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    ::dup2(devNull, STDOUT_FILENO);  // drops the last write end of the pipe: the reader sees its end
    ::close(devNull);
    if (reader_.joinable()) reader_.join();
    return received_;
  }

 private:
  std::thread reader_;
  std::size_t received_ = 0;
};

struct Run {
  double linesPerSecond = 0;
  double p50us = 0, p99us = 0, p999us = 0, maxUs = 0;
  double heldUp = 0;  // share of calls that took longer than 1 ms
};

// `threads` threads each log `lines` lines; with `interval` > 0 each thread logs one line per interval.
Run runOnce(const Contender& c, Reader kind, int threads, int lines, std::chrono::microseconds interval) {
  const std::string line = "[msg] {\"type\":\"ping\",\"id\":12345}\n";  // a typical request line
  Console console(kind);
  std::vector<std::vector<double>> took(static_cast<std::size_t>(threads));
  std::atomic<int> ready{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] {
      auto& mine = took[static_cast<std::size_t>(t)];
      mine.reserve(static_cast<std::size_t>(lines));
      ready.fetch_add(1);
      while (!go.load())
        std::this_thread::yield();
      // Spread the paced threads over the interval.
      auto next = Clock::now() + interval * t / threads;
      for (int i = 0; i < lines; ++i) {
        if (interval.count() > 0) {
          std::this_thread::sleep_until(next);
          next += interval;
        }
        const auto t0 = Clock::now();
        c.out(line);
        mine.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
      }
    });
  }
  while (ready.load() < threads)
    std::this_thread::yield();
  const auto start = Clock::now();
  go.store(true);
  for (auto& th : pool)
    th.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  const std::size_t received = console.finish();
  const std::size_t expected =
      line.size() * static_cast<std::size_t>(threads) * static_cast<std::size_t>(lines);
  if (kind != Reader::None && received != expected) die("the console did not receive every line");

  std::vector<double> all;
  for (auto& v : took)
    all.insert(all.end(), v.begin(), v.end());
  std::sort(all.begin(), all.end());
  auto pct = [&](double p) {
    return all[std::min(all.size() - 1, static_cast<std::size_t>(p * all.size()))];
  };
  Run r;
  r.linesPerSecond = static_cast<double>(all.size()) / seconds;
  r.p50us = pct(0.50);
  r.p99us = pct(0.99);
  r.p999us = pct(0.999);
  r.maxUs = all.back();
  r.heldUp = static_cast<double>(all.end() - std::upper_bound(all.begin(), all.end(), 1000.0)) /
             static_cast<double>(all.size());
  return r;
}

// "median [low-high]" of one figure over the rounds.
std::string spread(std::vector<Run>& runs, double Run::*field, const char* format) {
  std::vector<double> v;
  for (auto& r : runs)
    v.push_back(r.*field);
  std::sort(v.begin(), v.end());
  char buf[96];
  std::string f = std::string(format) + " [" + format + "-" + format + "]";
  std::snprintf(buf, sizeof buf, f.c_str(), v[v.size() / 2], v.front(), v.back());
  return buf;
}

void experiment(const char* title, const std::vector<Reader>& readers, int rounds, int threads, int lines,
                std::chrono::microseconds interval) {
  std::fprintf(figures, "\n%s: %d threads x %d lines%s\n", title, threads, lines,
               interval.count() > 0
                   ? (", one line per thread every " + std::to_string(interval.count()) + " us").c_str()
                   : ", as fast as they can");
  std::fprintf(figures, "%-13s %-6s | %-26s | %-22s | %-22s | %-24s | %-24s | %s\n", "console", "log",
               "lines/s", "call p50 us", "call p99 us", "call p99.9 us", "call max us", "calls > 1 ms");
  for (Reader kind : readers) {
    std::vector<Run> runs[2];
    for (int round = 0; round < rounds; ++round) {
      for (int c = 0; c < 2; ++c)
        runs[c].push_back(runOnce(kContenders[c], kind, threads, lines, interval));
    }
    for (int c = 0; c < 2; ++c) {
      std::fprintf(figures, "%-13s %-6s | %-26s | %-22s | %-22s | %-24s | %-24s | %s\n", readerName(kind),
                   kContenders[c].name, spread(runs[c], &Run::linesPerSecond, "%.0f").c_str(),
                   spread(runs[c], &Run::p50us, "%.2f").c_str(), spread(runs[c], &Run::p99us, "%.1f").c_str(),
                   spread(runs[c], &Run::p999us, "%.0f").c_str(),
                   spread(runs[c], &Run::maxUs, "%.0f").c_str(),
                   spread(runs[c], &Run::heldUp, "%.4f").c_str());
    }
    std::fflush(figures);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  const int threads = argc > 2 ? std::max(1, std::atoi(argv[2])) : 32;
  // The figures go to the original standard output; fd 1 becomes the console under test.
  const int saved = ::dup(STDOUT_FILENO);
  figures = saved >= 0 ? ::fdopen(saved, "w") : nullptr;
  if (figures == nullptr) die("cannot keep standard output");

  experiment("throughput", {Reader::None, Reader::Fast, Reader::Slow}, rounds, threads, 20000, 0us);
  // 32 threads at one line per 320 us: 100000 lines/s, 3.5 MB/s. The stalling reader takes that easily
  // between its stops, but a 30 ms stop holds about 100 KiB, more than a pipe buffers.
  experiment("stalls", {Reader::Stalling}, rounds, threads, 6000, std::chrono::microseconds(10 * threads));
  std::fprintf(figures, "\n(write: a write(2) per line on the calling thread; queue: util::log::out)\n");
  return 0;
}
