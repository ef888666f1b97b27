/*
 * Checks that writeAll and readAll carry a full 1 MiB buffer through a pipe between two threads
 * without loss. It also checks that readFile's errors name the failing step, the path and the
 * errno text.
 */
#include "util/io.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <thread>

namespace util::io {
namespace {

TEST(Io, WholeDataThroughAPipeThatTakesItInPieces) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  std::string data(1 << 20, 'x');
  // Marks every 4099th byte with a letter, a stride that is no power of two, so lost, repeated or
  // reordered pieces change the text.
  for (std::size_t i = 0; i < data.size(); i += 4099)
    data[i] = static_cast<char>('a' + i % 26);
  // The writer needs its own thread because a pipe holds far less than 1 MiB, and writing it all
  // before any read would block.
  std::thread writer([&] {
    EXPECT_EQ(writeAll(fds[1], data), 0);
    ::close(fds[1]);
  });
  // readAll appends to what the string already holds, as the expected value with its prefix shows.
  std::string got = "kept:";
  EXPECT_EQ(readAll(fds[0], got), 0);
  writer.join();
  ::close(fds[0]);
  EXPECT_EQ(got, "kept:" + data);
}

TEST(Io, ReadFileReportsWhatFailed) {
  char dir[] = "/tmp/io-test-XXXXXX";
  // mkdtemp fills in the XXXXXX in place, so dir then holds the real path used below.
  ASSERT_NE(::mkdtemp(dir), nullptr);
  const std::string file = std::string(dir) + "/f";
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(writeAll(fd, "line\n"), 0);
  ::close(fd);

  EXPECT_EQ(readFile(file).value_or("failed"), "line\n");
  auto missing = readFile(std::string(dir) + "/none");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().sys(), ENOENT);
  EXPECT_EQ(missing.error().text(), "open " + std::string(dir) + "/none: no such file or directory");
  // Opening a directory read-only succeeds, so the failure appears at the read step, with the text
  // for EISDIR.
  auto directory = readFile(dir);
  ASSERT_FALSE(directory);
  EXPECT_EQ(directory.error().text(), "read " + std::string(dir) + ": is a directory");
  // writeAll returns the errno value on failure and 0 on success.
  EXPECT_EQ(writeAll(-1, "x"), EBADF);

  ::unlink(file.c_str());
  ::rmdir(dir);
}

}  // namespace
}  // namespace util::io
