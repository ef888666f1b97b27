// Whole reads and writes on descriptors and files. Thread-safe: no shared state.
#pragma once

#include <string>
#include <string_view>

#include "util/error.h"

namespace util::io {

// Appends everything `fd` still yields to `out`, retrying interrupted reads. Returns 0 at the end of input,
// or the errno of the read that failed (what was read before it stays in `out`).
int readAll(int fd, std::string& out);

// Writes all of `data`, retrying interrupted and partial writes; on a descriptor that is non-blocking (made
// so by whoever shares it), waits for room instead of failing. Returns 0, or the errno of the write that
// failed.
int writeAll(int fd, std::string_view data);

// The whole content of the file at `path`. Errors: "open <path>: ..." (a missing file carries ENOENT in
// `sys`) and "read <path>: ...".
Result<std::string> readFile(const std::string& path);

// The same for a file that must be a regular one. It is opened without blocking, so a FIFO or a device in
// its place fails at once ("read <path>: not a regular file") instead of waiting for a writer; a directory
// fails as readFile says ("read <path>: is a directory").
Result<std::string> readRegularFile(const std::string& path);

}  // namespace util::io
