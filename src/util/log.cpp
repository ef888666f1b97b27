#include "util/log.h"

#include <limits.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "util/io.h"

namespace util::log {
namespace {

// Text of one stream inside a batch: one call's, or several calls' that fit in PIPE_BUF together.
struct Piece {
  int fd;
  std::size_t size;
};

// Appends `size` bytes of stream `fd` to a batch's table.
void addPiece(std::vector<Piece>& pieces, int fd, std::size_t size) {
  if (!pieces.empty() && pieces.back().fd == fd && pieces.back().size + size <= PIPE_BUF) {
    pieces.back().size += size;
  } else {
    pieces.push_back({fd, size});
  }
}

// Writes a batch in as few writes as the streams allow. A pipe may be shared with other processes (a
// service manager collecting several programs), and it keeps a write whole only up to PIPE_BUF bytes, so
// there each piece (calls grouped up to that size, never split; a longer text alone) is one write. Anything
// else (a file, a terminal, /dev/null) takes a whole run of one stream in one write.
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
    for (++i; !capped && i < pieces.size() && pieces[i].fd == fd; ++i)
      len += pieces[i].size;
    (void)util::io::writeAll(fd, bytes.substr(at, len));  // a failing console leaves nowhere to report it
    at += len;
  }
}

// One call's text on its way to the writer, or (fd 0) a flush waiting for what came before it.
struct Node {
  std::atomic<Node*> next{nullptr};
  int fd = 0;
  std::size_t size = 0;
  std::uint64_t ticket = 0;
  char* text() { return reinterpret_cast<char*>(this + 1); }
};

using Pieces = std::initializer_list<std::string_view>;

std::size_t sizeOf(Pieces pieces) {
  std::size_t size = 0;
  for (std::string_view piece : pieces)
    size += piece.size();
  return size;
}

// A node holding the pieces one after another; `size` is their total.
Node* makeNode(int fd, Pieces pieces, std::size_t size) {
  Node* node = new (::operator new(sizeof(Node) + size)) Node;
  node->fd = fd;
  node->size = size;
  char* at = node->text();
  for (std::string_view piece : pieces) {
    if (!piece.empty()) std::memcpy(at, piece.data(), piece.size());
    at += piece.size();
  }
  return node;
}

void freeNode(Node* node) {
  node->~Node();
  ::operator delete(node);
}

// Many threads hand text to the one writer. A lock here would be held only for a copy, but under load a
// holder preempted inside it stops every request thread that logs; here a caller's whole share is one
// atomic exchange, and nothing a caller does waits for another caller. The order is that of the
// exchanges, so a line logged after another (in one thread, or after seeing its effect in another) comes
// out after it. Any thread may push; only the writer pops.
class Handoff {
 public:
  void push(Node* node) {
    node->next.store(nullptr, std::memory_order_relaxed);
    Node* prev = head_.exchange(node, std::memory_order_acq_rel);
    prev->next.store(node, std::memory_order_release);
  }
  // The oldest node, or nullptr when there is none or when a caller is between its exchange and its link
  // (the node behind it then shows up a moment later).
  Node* pop() {
    Node* tail = tail_;
    Node* next = tail->next.load(std::memory_order_acquire);
    if (tail == &stub_) {
      if (next == nullptr) return nullptr;
      tail_ = tail = next;
      next = next->next.load(std::memory_order_acquire);
    }
    if (next != nullptr) {
      tail_ = next;
      return tail;
    }
    if (tail != head_.load(std::memory_order_acquire)) return nullptr;
    push(&stub_);  // the last node is taken only with a successor behind it
    next = tail->next.load(std::memory_order_acquire);
    if (next == nullptr) return nullptr;
    tail_ = next;
    return tail;
  }

 private:
  // Callers write head_, the writer tail_: apart, so that neither side's writes evict the other's line.
  Node stub_;
  alignas(64) std::atomic<Node*> head_{&stub_};

 public:
  // Bytes handed over and not yet taken by the writer. A caller counts its text here just before it pushes
  // the text, so both land on the one line, taken once.
  std::atomic<std::size_t> queued{0};

 private:
  alignas(64) Node* tail_ = &stub_;
};

// While lines keep coming the writer collects them for up to a tick and writes them together, so a caller
// never has to wake it; after a quiet spell it sleeps until the next line wakes it.
constexpr auto kTick = std::chrono::milliseconds(1);
constexpr int kQuietTicks = 100;

enum WriterState { kWriting, kPausing, kSleeping };

class Console {
 public:
  void put(int fd, Pieces pieces);
  void flush();
  Backlog backlog() const { return Backlog{handoff_.queued.load(), waiting_.load()}; }

 private:
  bool startWriter(int fd, Pieces pieces);
  void waitForRoom();
  [[noreturn]] void drain();

  Handoff handoff_;
  // Read by every caller, written seldom.
  alignas(64) std::atomic<int> state_{kWriting};
  std::atomic<bool> running_{false};
  std::atomic<std::size_t> waiting_{0};  // callers waiting for room
  // The rest is for waiting: the writer for work, callers for room, flushes for the writer.
  std::mutex mu_;
  std::condition_variable work_;
  std::condition_variable room_;
  std::condition_variable flushed_;
  std::uint64_t batchesTaken_ = 0;  // under mu_: counted while callers wait for room
  std::uint64_t flushesAsked_ = 0;  // under mu_
  std::uint64_t flushesDone_ = 0;   // under mu_
};

void flushAtExit() {
  flush();
}

// Started on first use rather than from main, so logging works from the first line of the process and in
// programs (tests, benchmarks) that never run the daemon's start-up. Returns false when `text` was written
// in place instead: no thread could be had, and since nothing was ever queued the order still holds.
bool Console::startWriter(int fd, Pieces pieces) {
  std::lock_guard lock(mu_);
  if (running_.load()) return true;
  // The writer takes no signals: the daemon's stop signals must reach the thread that waits for them, and
  // a thread started before they are blocked would otherwise inherit an open mask.
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  try {
    std::thread([this] { drain(); }).detach();
    running_.store(true);
  } catch (const std::system_error&) {
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (!running_.load()) {
    for (std::string_view piece : pieces)
      (void)util::io::writeAll(fd, piece);
    return false;
  }
  static std::once_flag registered;
  std::call_once(registered, [] { std::atexit(flushAtExit); });
  return true;
}

// Everyone waiting goes on each time the writer takes a batch, full or not, so that nobody waits longer
// than about two batches however many callers compete; the queue then passes its bound by their lines.
void Console::waitForRoom() {
  std::unique_lock lock(mu_);
  const std::uint64_t since = batchesTaken_;
  waiting_.fetch_add(1);
  room_.wait(lock, [&] { return batchesTaken_ != since || handoff_.queued.load() < kQueueBytes; });
  waiting_.fetch_sub(1);
}

void Console::put(int fd, Pieces pieces) {
  const std::size_t size = sizeOf(pieces);
  if (size == 0) return;
  if (!running_.load(std::memory_order_acquire) && !startWriter(fd, pieces)) return;
  Node* node = makeNode(fd, pieces, size);
  // Counted first and checked after, so that the count's line is taken for writing at once. Callers arriving
  // together may each pass the check, so the queue may pass its bound by their texts.
  std::size_t before = handoff_.queued.fetch_add(size);
  if (before >= kQueueBytes) {
    handoff_.queued.fetch_sub(size);  // not queued while it waits
    waitForRoom();
    before = handoff_.queued.fetch_add(size);
  }
  handoff_.push(node);
  // A pausing writer comes back by itself within a tick; it is woken early only when room runs short.
  const int state = state_.load();
  if (state == kSleeping ||
      (state == kPausing && before < kQueueBytes / 2 && before + size >= kQueueBytes / 2)) {
    { std::lock_guard lock(mu_); }  // a writer about to sleep has seen the bytes or is waiting now
    work_.notify_one();
  }
}

void Console::drain() {
  std::string bytes;
  std::vector<Piece> pieces;
  int quiet = 0;
  for (;;) {
    // Take what has arrived, up to about a queue's worth, or up to a flush's mark.
    Node* mark = nullptr;
    std::size_t taken = 0;
    while (bytes.size() < kQueueBytes) {
      Node* node = handoff_.pop();
      if (node == nullptr) break;
      if (node->fd == 0) {
        mark = node;
        break;
      }
      bytes.append(node->text(), node->size);
      addPiece(pieces, node->fd, node->size);
      taken += node->size;
      freeNode(node);
    }
    if (taken > 0) {
      handoff_.queued.fetch_sub(taken);
      if (waiting_.load() > 0) {
        {
          std::lock_guard lock(mu_);
          ++batchesTaken_;
        }
        room_.notify_all();
      }
    }
    const bool behind = bytes.size() >= kQueueBytes / 2;
    if (!bytes.empty()) {
      writeBatch(bytes, pieces);
      bytes.clear();
      pieces.clear();
      if (bytes.capacity() > 2 * kQueueBytes) std::string().swap(bytes);  // one huge text keeps no memory
    }
    if (mark != nullptr) {
      {
        std::lock_guard lock(mu_);
        flushesDone_ = std::max(flushesDone_, mark->ticket);
      }
      flushed_.notify_all();
      freeNode(mark);
      continue;
    }
    if (behind) continue;  // the console is slower than the callers: no pause

    std::unique_lock lock(mu_);
    quiet = taken > 0 || handoff_.queued.load() > 0 ? 0 : quiet + 1;
    if (flushesAsked_ != flushesDone_) {
      // A flush is waiting: its mark has just come in, or a caller ahead of it is still linking its line.
      lock.unlock();
      if (taken == 0) std::this_thread::yield();
      continue;
    }
    if (quiet <= kQuietTicks) {
      state_.store(kPausing);
      work_.wait_for(lock, kTick);
    } else {
      state_.store(kSleeping);
      work_.wait(lock, [this] { return handoff_.queued.load() > 0 || flushesAsked_ != flushesDone_; });
      quiet = 0;
    }
    state_.store(kWriting);
  }
}

void Console::flush() {
  if (!running_.load()) return;
  Node* mark = makeNode(0, {}, 0);
  std::unique_lock lock(mu_);
  // Marks enter the hand-off in the order of their tickets, so a later mark done means this one is too.
  mark->ticket = ++flushesAsked_;
  handoff_.push(mark);
  const std::uint64_t ticket = mark->ticket;
  work_.notify_one();
  flushed_.wait(lock, [&] { return flushesDone_ >= ticket; });
}

// Never destroyed: threads may still log while the process exits.
Console* current = nullptr;

Console& console() {
  static std::once_flag made;
  std::call_once(made, [] {
    current = new Console;
    // A forked child has no writer thread: it starts afresh (what was queued is the parent's to write).
    ::pthread_atfork(nullptr, nullptr, [] { current = new Console; });
  });
  return *current;
}

}  // namespace

void out(std::string_view text) {
  console().put(STDOUT_FILENO, {text});
}
void out(std::initializer_list<std::string_view> pieces) {
  console().put(STDOUT_FILENO, pieces);
}
void err(std::string_view text) {
  console().put(STDERR_FILENO, {text});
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
