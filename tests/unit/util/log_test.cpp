#include "util/log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace util::log {
namespace {

// Standard output (and standard error, when asked) go to a fresh pipe until restore(); a reader thread
// collects what arrives, `chunk` bytes per read.
class ConsolePipe {
 public:
  explicit ConsolePipe(bool withErr, std::size_t chunk = 4096) {
    flush();  // what earlier tests logged belongs to the old console
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
    read_ = fds[0];
    write_ = fds[1];
    savedOut_ = ::dup(STDOUT_FILENO);
    ::dup2(write_, STDOUT_FILENO);
    if (withErr) {
      savedErr_ = ::dup(STDERR_FILENO);
      ::dup2(write_, STDERR_FILENO);
    }
    chunk_ = chunk;
  }
  ~ConsolePipe() {
    restore();
    if (reader_.joinable()) reader_.join();
    ::close(read_);
  }

  int writeEnd() const { return write_; }
  void startReading() {
    reader_ = std::thread([this] {
      std::vector<char> buf(chunk_);
      for (;;) {
        ssize_t n = ::read(read_, buf.data(), buf.size());
        if (n <= 0) break;
        got_.append(buf.data(), static_cast<std::size_t>(n));
      }
    });
  }
  // Flushes the log, puts the console back and returns everything the pipe carried.
  std::string restore() {
    if (savedOut_ < 0) return got_;
    flush();
    ::dup2(savedOut_, STDOUT_FILENO);
    ::close(savedOut_);
    savedOut_ = -1;
    if (savedErr_ >= 0) {
      ::dup2(savedErr_, STDERR_FILENO);
      ::close(savedErr_);
    }
    ::close(write_);
    if (!reader_.joinable()) startReading();
    reader_.join();
    return got_;
  }

 private:
  int read_ = -1, write_ = -1, savedOut_ = -1, savedErr_ = -1;
  std::size_t chunk_ = 4096;
  std::thread reader_;
  std::string got_;
};

// A line of exactly `size` bytes that names its writer and its place: "<kind><thread>:<seq>:" and then the
// kind letter up to the "\n".
std::string numbered(char kind, int thread, int seq, std::size_t size) {
  std::string line = kind + std::to_string(thread) + ":" + std::to_string(seq) + ":";
  line.resize(size - 1, kind);
  return line + "\n";
}

// Many threads log at once, through both streams, onto a pipe read in small pieces (the console reader is
// slower than the writers, so the queue fills and callers wait). Every line arrives whole and exactly
// once, and each thread's lines (out and err together) arrive in the order it wrote them, also lines longer
// than the pipe keeps whole, a line longer than the whole queue and lines handed over in pieces.
TEST(Log, LinesOfManyThreadsArriveWholeAndInOrderThroughASlowPipe) {
  struct Writer {
    char kind;
    std::size_t size;
    int lines;
    bool alternate;       // every other line to standard error
    bool pieces = false;  // each line in three pieces, one call
  };
  const std::vector<Writer> writers = {
      {'a', 200000, 10, false}, {'b', 200000, 10, true},       {'c', kQueueBytes + 1000, 3, false},
      {'s', 300, 2000, true},   {'t', 300, 2000, true},        {'u', 60, 4000, false},
      {'v', 60, 4000, true},    {'w', 300, 2000, false, true},
  };
  ConsolePipe console(/*withErr=*/true, /*chunk=*/512);
  console.startReading();
  {
    std::vector<std::jthread> threads;
    for (std::size_t t = 0; t < writers.size(); ++t) {
      threads.emplace_back([&, t] {
        const Writer& w = writers[t];
        for (int i = 0; i < w.lines; ++i) {
          const std::string line = numbered(w.kind, static_cast<int>(t), i, w.size);
          if (w.alternate && i % 2 == 1) {
            err(line);
          } else if (w.pieces) {
            const std::string_view all(line);
            out({all.substr(0, 7), all.substr(7, 0), all.substr(7)});
          } else {
            out(line);
          }
        }
      });
    }
  }
  const std::string got = console.restore();

  std::map<int, int> next;  // thread -> the sequence number expected next
  std::size_t lines = 0;
  for (std::size_t start = 0; start < got.size(); ++lines) {
    const std::size_t end = got.find('\n', start);
    ASSERT_NE(end, std::string::npos) << "the output ends inside a line";
    const std::string_view line(got.data() + start, end - start + 1);
    start = end + 1;
    const std::size_t t = line.size() > 1 ? static_cast<std::size_t>(line[1] - '0') : writers.size();
    ASSERT_LT(t, writers.size()) << "line " << lines << " is mixed";
    const Writer& w = writers[t];
    const int seq = next[static_cast<int>(t)]++;
    ASSERT_TRUE(line == numbered(w.kind, static_cast<int>(t), seq, w.size))
        << "line " << lines << " is cut, mixed or out of order: " << line.substr(0, 40);
  }
  for (std::size_t t = 0; t < writers.size(); ++t)
    EXPECT_EQ(next[static_cast<int>(t)], writers[t].lines) << "lines of writer " << t << " are missing";
}

// While the console takes nothing (a stuck reader), callers go on as long as the queue has room; once it is
// full the next caller waits; when the reader reads, everything arrives in order.
TEST(Log, CallersWaitOnlyWhenTheQueueIsFull) {
  ConsolePipe console(/*withErr=*/false);
  ::fcntl(console.writeEnd(), F_SETPIPE_SZ, 4096);
  // Fill the pipe to the last byte, so that the writer's next write blocks.
  const int flags = ::fcntl(console.writeEnd(), F_GETFL);
  ::fcntl(console.writeEnd(), F_SETFL, flags | O_NONBLOCK);
  std::size_t filler = 0;
  while (::write(console.writeEnd(), "#", 1) == 1)
    ++filler;
  ::fcntl(console.writeEnd(), F_SETFL, flags);

  out("first\n");
  while (backlog().queuedBytes != 0)  // the writer has taken it and is stuck writing it
    std::this_thread::yield();

  constexpr std::size_t kLine = 1000;
  constexpr int kFitting = static_cast<int>((kQueueBytes + kLine - 1) / kLine);  // the last one fills it
  std::promise<void> queued;
  std::jthread fitting([&] {
    for (int i = 0; i < kFitting; ++i)
      out(numbered('f', 0, i, kLine));
    queued.set_value();
  });
  // A caller blocked here would be a fault; the patience only keeps a failing test from hanging.
  const bool returned = queued.get_future().wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  const std::size_t queuedBytes = backlog().queuedBytes;

  std::atomic<bool> lastReturned{false};
  std::jthread overflowing([&] {
    out(numbered('z', 1, 0, kLine));
    lastReturned = true;
  });
  while (backlog().waitingCallers == 0 && !lastReturned)
    std::this_thread::yield();
  const bool waitedForRoom = !lastReturned && backlog().waitingCallers == 1;

  console.startReading();
  overflowing.join();
  fitting.join();
  // Checked only now: a failure's message would have gone into the pipe.
  EXPECT_TRUE(returned) << "a caller waited while the queue had room";
  EXPECT_EQ(queuedBytes, kFitting * kLine);
  EXPECT_TRUE(waitedForRoom) << "a line was taken beyond the queue's bound";
  std::string expected = std::string(filler, '#') + "first\n";
  for (int i = 0; i < kFitting; ++i)
    expected += numbered('f', 0, i, kLine);
  expected += numbered('z', 1, 0, kLine);
  EXPECT_EQ(console.restore(), expected);
}

// A fatal end writes what was queued before its own line, and its line, before the process goes. The
// process that ends is a fork of one whose writer already runs (the writer thread is not copied into it).
TEST(LogDeathTest, FatalWritesEverythingQueuedFirst) {
  {
    ConsolePipe console(/*withErr=*/false);
    out("the writer runs\n");
    ASSERT_EQ(console.restore(), "the writer runs\n");
  }
  EXPECT_EXIT(
      {
        for (int i = 0; i < 2000; ++i)
          err("line " + std::to_string(i) + "\n");
        fatal("last words\n", 3);
      },
      ::testing::ExitedWithCode(3), "line 1998\nline 1999\nlast words\n$");
}

}  // namespace
}  // namespace util::log
