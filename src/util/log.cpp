#include "util/log.h"

#include <unistd.h>
#include <cerrno>
#include <mutex>

namespace util::log {
namespace {

// A pipe takes a write larger than its buffer in pieces; the lock keeps other threads' lines out of the gaps.
void writeAll(std::mutex& mu, int fd, std::string_view text) {
  std::lock_guard lock(mu);
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere left to report a failing console
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

std::mutex outMu;
std::mutex errMu;

}  // namespace

void out(std::string_view text) {
  writeAll(outMu, STDOUT_FILENO, text);
}
void err(std::string_view text) {
  writeAll(errMu, STDERR_FILENO, text);
}

}  // namespace util::log
