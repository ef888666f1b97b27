#include "util/log.h"

#include <cerrno>
#include <unistd.h>

namespace util::log {
namespace {

void writeAll(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere left to report a failing console
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

void out(std::string_view text) { writeAll(STDOUT_FILENO, text); }
void err(std::string_view text) { writeAll(STDERR_FILENO, text); }

}  // namespace util::log
