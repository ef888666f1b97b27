#include "util/log.h"

#include <limits.h>
#include <unistd.h>
#include <mutex>
#include <shared_mutex>

#include "util/io.h"

namespace util::log {
namespace {

// The kernel keeps a write of up to PIPE_BUF bytes whole (pipes promise it; files and terminals serialise
// their writers), so short lines, nearly all of them, go out side by side. A pipe takes a longer write in
// pieces, so a long line is written alone, with no other line in its gaps.
void writeLine(std::shared_mutex& mu, int fd, std::string_view text) {
  if (text.size() <= PIPE_BUF) {
    std::shared_lock lock(mu);
    util::io::writeAll(fd, text);  // a failing console leaves nowhere to report it
  } else {
    std::unique_lock lock(mu);
    util::io::writeAll(fd, text);
  }
}

std::shared_mutex outMu;
std::shared_mutex errMu;

}  // namespace

void out(std::string_view text) {
  writeLine(outMu, STDOUT_FILENO, text);
}
void err(std::string_view text) {
  writeLine(errMu, STDERR_FILENO, text);
}

void fatal(std::string_view line, int status) {
  err(line);
  ::_exit(status);
}

}  // namespace util::log
