#include "util/log.h"

#include <limits.h>
#include <poll.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace util::log {
namespace {

// Writes all of `data`. The console may have been made non-blocking by whoever shares it (a terminal, a
// collector): then wait for room instead of losing the rest.
void writeFully(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n >= 0) {
      data.remove_prefix(static_cast<std::size_t>(n));
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      pollfd p{fd, POLLOUT, 0};
      ::poll(&p, 1, -1);
    } else if (errno != EINTR) {
      return;  // a failing console leaves nowhere to report it
    }
  }
}

// Text of one stream inside a batch: one call's, or several calls' that fit in PIPE_BUF together.
struct Piece {
  int fd;
  std::size_t size;
};

// Writes a batch in as few writes as the streams allow. A pipe may be shared with other processes (a
// service manager collecting several programs), and it keeps a write whole only up to PIPE_BUF bytes, so
// there the calls are grouped up to that size and never split; a longer text goes alone. Anything else (a
// file, a terminal, /dev/null) takes a whole run of one stream in one write.
void writeBatch(std::string_view bytes, const std::vector<Piece>& pieces) {
  int kind[3] = {-1, -1, -1};  // per stream: -1 not looked at yet, 1 a pipe, 0 anything else
  auto isPipe = [&](int fd) {
    if (kind[fd] < 0) {
      struct stat st {};
      kind[fd] = ::fstat(fd, &st) == 0 && S_ISFIFO(st.st_mode) ? 1 : 0;
    }
    return kind[fd] == 1;
  };
  std::size_t at = 0;
  for (std::size_t i = 0; i < pieces.size();) {
    const int fd = pieces[i].fd;
    const bool capped = isPipe(fd);
    std::size_t len = pieces[i].size;
    for (++i; i < pieces.size() && pieces[i].fd == fd && (!capped || len + pieces[i].size <= PIPE_BUF); ++i)
      len += pieces[i].size;
    writeFully(fd, bytes.substr(at, len));
    at += len;
  }
}

// While lines keep coming the writer collects them for up to a tick and writes them together, so a caller
// never has to wake it; after a quiet spell it sleeps until the next line wakes it.
constexpr auto kTick = std::chrono::milliseconds(1);
constexpr int kQuietTicks = 100;

// The queue's lock is held for a copy of one line at most. Many request threads take it at once under
// load, and a lock that puts a waiter to sleep turns each brief overlap into a trip through the
// scheduler; this one spins, and gives the processor away only if the holder is not running.
class SpinLock {
 public:
  void lock() {
    int spins = 0;
    while (held_.exchange(true, std::memory_order_acquire)) {
      while (held_.load(std::memory_order_relaxed)) {
        if (++spins < 100) {
          relax();
        } else {
          std::this_thread::yield();
        }
      }
    }
  }
  void unlock() { held_.store(false, std::memory_order_release); }

 private:
  static void relax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
  }
  std::atomic<bool> held_{false};
};

class Console {
 public:
  void put(int fd, std::string_view text);
  void flush();
  Backlog backlog();

 private:
  bool startWriter();
  [[noreturn]] void drain();

  SpinLock mu_;
  std::condition_variable_any work_;     // the writer waits for text
  std::condition_variable_any room_;     // callers wait for room
  std::condition_variable_any written_;  // flush waits for the writer
  std::string queued_;
  std::vector<Piece> pieces_;
  std::uint64_t queuedTotal_ = 0;   // bytes ever queued
  std::uint64_t writtenTotal_ = 0;  // bytes ever written (or given up on)
  std::size_t waiting_ = 0;
  std::size_t flushing_ = 0;
  bool running_ = false;
  bool pausing_ = false;   // the writer waits for the next tick
  bool sleeping_ = false;  // the writer waits until it is woken
};

void flushAtExit() {
  flush();
}

// Called with mu_ held. Started on first use rather than from main, so logging works from the first line
// of the process and in programs (tests, benchmarks) that never run the daemon's start-up.
bool Console::startWriter() {
  // The writer takes no signals: the daemon's stop signals must reach the thread that waits for them, and
  // a thread started before they are blocked would otherwise inherit an open mask.
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  try {
    std::thread([this] { drain(); }).detach();
    running_ = true;
  } catch (const std::system_error&) {
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (running_) {
    static std::once_flag registered;
    std::call_once(registered, [] { std::atexit(flushAtExit); });
  }
  return running_;
}

void Console::put(int fd, std::string_view text) {
  if (text.empty()) return;
  std::unique_lock<SpinLock> lock(mu_);
  if (!running_ && !startWriter()) {
    // No thread to be had: write in place. Nothing was ever queued, so the order still holds.
    writeFully(fd, text);
    return;
  }
  // A text may take the queue past its bound (by at most its own size): a long one then never waits for
  // an empty queue that short ones keep filling.
  if (queued_.size() >= kQueueBytes) {
    ++waiting_;
    room_.wait(lock, [&] { return queued_.size() < kQueueBytes; });
    --waiting_;
  }
  const std::size_t before = queued_.size();
  // A pausing writer comes back by itself within a tick; it is woken early only when room runs short.
  const bool wake = (sleeping_ && before == 0) ||
                    (pausing_ && before < kQueueBytes / 2 && before + text.size() >= kQueueBytes / 2);
  queued_.append(text);
  // Calls that together fit in one whole pipe write can share a piece: the table stays small.
  if (!pieces_.empty() && pieces_.back().fd == fd && pieces_.back().size + text.size() <= PIPE_BUF) {
    pieces_.back().size += text.size();
  } else {
    pieces_.push_back({fd, text.size()});
  }
  queuedTotal_ += text.size();
  lock.unlock();
  if (wake) work_.notify_one();
}

void Console::drain() {
  std::string bytes;
  std::vector<Piece> pieces;
  std::unique_lock<SpinLock> lock(mu_);
  int quiet = 0;
  for (;;) {
    if (queued_.empty()) {
      if (quiet < kQuietTicks) {
        pausing_ = true;
        work_.wait_for(lock, kTick);
        pausing_ = false;
        quiet = queued_.empty() ? quiet + 1 : 0;
        if (queued_.empty()) continue;
      } else {
        sleeping_ = true;
        work_.wait(lock, [this] { return !queued_.empty(); });
        sleeping_ = false;
        quiet = 0;
      }
    }
    // Everything queued goes in one batch; the callers fill the other buffer meanwhile.
    bytes.swap(queued_);
    pieces.swap(pieces_);
    const bool roomMade = waiting_ > 0;
    lock.unlock();
    if (roomMade) room_.notify_all();

    writeBatch(bytes, pieces);
    const std::size_t done = bytes.size();
    bytes.clear();
    pieces.clear();
    if (bytes.capacity() > 2 * kQueueBytes) std::string().swap(bytes);  // one huge text keeps no memory

    lock.lock();
    writtenTotal_ += done;
    if (flushing_ > 0) written_.notify_all();
  }
}

void Console::flush() {
  std::unique_lock<SpinLock> lock(mu_);
  if (!running_) return;
  const std::uint64_t target = queuedTotal_;
  if (pausing_) work_.notify_one();
  ++flushing_;
  written_.wait(lock, [&] { return writtenTotal_ >= target; });
  --flushing_;
}

Backlog Console::backlog() {
  std::lock_guard<SpinLock> lock(mu_);
  return Backlog{queued_.size(), waiting_};
}

// Never destroyed: threads may still log while the process exits.
Console* current = nullptr;

Console& console() {
  static std::once_flag made;
  std::call_once(made, [] {
    current = new Console;
    // A forked child has no writer thread and may have copied the queue's lock held: it starts afresh
    // (what was queued is the parent's to write).
    ::pthread_atfork(nullptr, nullptr, [] { current = new Console; });
  });
  return *current;
}

}  // namespace

void out(std::string_view text) {
  console().put(STDOUT_FILENO, text);
}
void err(std::string_view text) {
  console().put(STDERR_FILENO, text);
}

void flush() {
  console().flush();
}

Backlog backlog() {
  return console().backlog();
}

void fatal(std::string_view line, int status) {
  err(line);
  flush();
  ::_exit(status);
}

}  // namespace util::log
