/*
 * Whole-descriptor reads and writes on plain POSIX calls; readFile and readRegularFile open, drain
 * through readAll, close, and turn any errno into a sysFail message.
 */
#include "util/io.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>

namespace util::io {

int readAll(int fd, std::string& out) {
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<std::size_t>(n));
    } else if (n == 0) {
      return 0;
    } else if (errno != EINTR) {
      // Any other read error stops the loop; bytes appended before it stay in `out`.
      return errno;
    }
  }
}

int writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n >= 0) {
      data.remove_prefix(static_cast<std::size_t>(n));
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      // The poll result is unchecked; the loop simply retries the write.
      pollfd p{fd, POLLOUT, 0};
      ::poll(&p, 1, -1);
    } else if (errno != EINTR) {
      return errno;
    }
  }
  return 0;
}

Result<std::string> readFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return sysFail("open", path, errno);
  std::string data;
  int err = readAll(fd, data);
  ::close(fd);
  if (err != 0) return sysFail("read", path, err);
  return data;
}

Result<std::string> readRegularFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return sysFail("open", path, errno);
  struct stat st {};
  std::string data;
  int err = 0;
  if (::fstat(fd, &st) != 0) {
    err = errno;
  } else if (S_ISDIR(st.st_mode)) {
    err = EISDIR;  // what a read of it says
  } else if (S_ISREG(st.st_mode)) {
    err = readAll(fd, data);
  }
  ::close(fd);
  if (err != 0) return sysFail("read", path, err);
  // A FIFO or device leaves err at 0 with nothing read, so it reaches this failure instead.
  if (!S_ISREG(st.st_mode)) return fail("read " + path + ": not a regular file");
  return data;
}

}  // namespace util::io
