// Child processes: look-up on PATH, spawning with clean descriptors and signal state, reaping, and running a
// probe command to completion. Thread-safe: a Child is used by one owner at a time; free functions are safe
// to call from any thread. Children are spawned with an empty signal mask, default dispositions and no
// descriptor of ours but the pipes asked for; they stay in our process group.
#pragma once

#include <sys/types.h>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace util::process {

// Finds `name` in the directories of `pathEnv` (colon separated; empty entries skipped). With
// `absoluteOnly`, relative entries are skipped too. A name holding "/" is not searched. The result is the
// first regular, executable file found.
std::optional<std::string> lookPath(std::string_view name, std::string_view pathEnv, bool absoluteOnly);
// Same, with the process's PATH.
std::optional<std::string> lookPath(std::string_view name, bool absoluteOnly);

struct SpawnOptions {
  std::vector<std::string> argv;  // argv[0] is the program's path, unless `program` is given
  std::string program;            // the file to execute when argv[0] is only the name the child sees
  bool captureStdout = false;     // else /dev/null
  bool captureStderr = false;     // else /dev/null
};

// How a reaped child ended.
struct ExitStatus {
  bool exited = false;  // ended by exit(); `code` holds the status
  int code = 0;
  int signal = 0;  // the signal that ended it, when !exited
  // "exit status 3" or "signal: killed" / "signal: terminated" / "signal: <n>".
  std::string text() const;
};

class Child {
 public:
  Child() = default;
  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  // Kills and reaps a child that is still there.
  ~Child();

  static Result<Child> spawn(const SpawnOptions& options);

  pid_t pid() const { return pid_; }
  // Read ends of the captured pipes (-1 when not captured). The owner reads them; closeStdout/closeStderr
  // release them.
  int stdoutFd() const { return stdout_; }
  int stderrFd() const { return stderr_; }
  void closeStdout();
  void closeStderr();

  // Non-blocking: the exit status once the child has ended (it is reaped then), else nothing.
  std::optional<ExitStatus> tryWait();
  // Blocks until the child has ended and reaps it.
  ExitStatus wait();
  // SIGKILL, unless the child is already reaped.
  void kill();
  bool reaped() const { return reaped_; }

 private:
  pid_t pid_ = -1;
  int stdout_ = -1;
  int stderr_ = -1;
  bool reaped_ = true;
  ExitStatus status_;
};

struct RunResult {
  ExitStatus status;
  std::string out;  // standard output, when captured
};

// Runs argv to completion and returns its standard output (standard error is discarded). A child that is
// still running after `timeout` is killed and the run fails ("<argv0>: timed out"). Failing to start fails.
Result<RunResult> run(const std::vector<std::string>& argv, std::chrono::milliseconds timeout);

// Reads everything from `fd` until end of file.
std::string readAll(int fd);

}  // namespace util::process
