// The console log: notices on standard output, failures on standard error. Thread-safe.
//
// A caller only hands its text to a bounded queue; one writer thread puts the queue on the console in large
// writes, within about a millisecond while the console keeps up, so a slow reader of the console (a pipe to
// a collector, a terminal) holds up that thread, not the threads that serve requests. Both streams share the
// one queue, so their lines come out in the order they were handed over. Each call's text stays whole:
// nothing from another call is ever written inside it.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <string_view>

namespace util::log {

// How many bytes may wait for the console. While the queue holds this much, callers wait until the writer
// has taken it; nothing is ever dropped. (Texts are taken whole, so the queue may pass the bound by the
// texts of the callers that arrive or are let go together: a line per thread at most.)
inline constexpr std::size_t kQueueBytes = 256 * 1024;

// Queues `text` (normally one line ending in "\n") for standard output.
void out(std::string_view text);
// Queues the pieces, one after another, as one text: a line put together without a copy of its own.
void out(std::initializer_list<std::string_view> pieces);
// The same for standard error.
void err(std::string_view text);

// Returns once everything handed to out and err before the call has been written. The process calls it
// before it ends with _exit; a normal exit flushes by itself.
void flush();

// Ends the process on a fault it cannot serve through: writes `line` to standard error after everything
// queued before it, then exits with `status` at once, without running static destructors under threads
// that may still be working.
[[noreturn]] void fatal(std::string_view line, int status = 1);

// What the queue holds now: bytes waiting for the writer, and callers waiting for room. For tests and
// benchmarks.
struct Backlog {
  std::size_t queuedBytes = 0;
  std::size_t waitingCallers = 0;
};
Backlog backlog();

}  // namespace util::log
