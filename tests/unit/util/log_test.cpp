#include "util/log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

namespace util::log {
namespace {

// Standard output is often a pipe (a terminal multiplexer, a service manager). A pipe takes a write larger
// than its buffer in pieces, so long lines of different threads must still come out whole, also among the
// short lines that other threads write at the same time.
TEST(Log, LongLinesOfManyThreadsStayWholeOnAPipe) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  const int savedOut = ::dup(STDOUT_FILENO);
  ASSERT_GE(savedOut, 0);
  ASSERT_EQ(::dup2(fds[1], STDOUT_FILENO), STDOUT_FILENO);
  ::close(fds[1]);

  std::string got;
  std::thread reader([&] {
    char buf[4096];  // small reads keep the pipe full, so the writers are taken in pieces
    for (;;) {
      ssize_t n = ::read(fds[0], buf, sizeof buf);
      if (n <= 0) break;
      got.append(buf, static_cast<std::size_t>(n));
    }
  });
  constexpr int kThreads = 4;
  constexpr int kLines = 20;
  constexpr std::size_t kShort = 300;
  {
    std::vector<std::jthread> writers;
    for (int t = 0; t < kThreads; ++t) {
      writers.emplace_back([t] {
        const std::string line = std::string(200000, static_cast<char>('a' + t)) + "\n";
        for (int i = 0; i < kLines; ++i)
          out(line);
      });
      writers.emplace_back([t] {
        const std::string line = std::string(kShort, static_cast<char>('A' + t)) + "\n";
        for (int i = 0; i < kLines * 50; ++i)
          out(line);
      });
    }
  }
  ::dup2(savedOut, STDOUT_FILENO);
  ::close(savedOut);
  reader.join();
  ::close(fds[0]);

  std::size_t lines = 0;
  std::size_t longLines = 0;
  for (std::size_t start = 0; start < got.size(); ++lines) {
    std::size_t end = got.find('\n', start);
    ASSERT_NE(end, std::string::npos);
    const std::string_view line(got.data() + start, end - start);
    ASSERT_FALSE(line.empty()) << "line " << lines << " was cut";
    const bool isLong = line.front() >= 'a';
    longLines += isLong;
    ASSERT_EQ(line.size(), isLong ? 200000u : kShort) << "line " << lines << " was cut or mixed";
    ASSERT_EQ(line.find_first_not_of(line.front()), std::string_view::npos) << "line " << lines << " mixed";
    start = end + 1;
  }
  EXPECT_EQ(longLines, static_cast<std::size_t>(kThreads * kLines));
  EXPECT_EQ(lines, static_cast<std::size_t>(kThreads * kLines * 51));
}

}  // namespace
}  // namespace util::log
