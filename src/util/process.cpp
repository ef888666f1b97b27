/*
 * Starts external programs and collects their results. lookPath finds an executable in a
 * colon-separated directory list. Child::spawn starts a program with posix_spawn: stdin comes from
 * /dev/null, stdout and stderr go to pipes or /dev/null, and no signal is blocked or ignored. A
 * Child owns the pid and the read ends; if it is destroyed before reaping, it kills and reaps the
 * process. run spawns a program, reads its stdout until EOF or the deadline, then polls for its
 * exit.
 */
#include "util/process.h"

#include "util/io.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <thread>
#include <utility>

// Passed to posix_spawn, so the child inherits this process's current environment.
extern char** environ;

namespace util::process {

namespace {

// Resetting to -1 makes a second call harmless; closePipes and ~Child both rely on that.
void closeFd(int& fd) {
  if (fd >= 0) {
    ::close(fd);
    fd = -1;
  }
}

// Only one of code or signal is set; a status that is neither exit nor signal leaves the
// ExitStatus as constructed.
ExitStatus decodeStatus(int raw) {
  ExitStatus status;
  if (WIFEXITED(raw)) {
    status.exited = true;
    status.code = WEXITSTATUS(raw);
  } else if (WIFSIGNALED(raw)) {
    status.signal = WTERMSIG(raw);
  }
  return status;
}

// Needs a regular file with some execute bit set before asking access, so a searchable directory
// or a file with mode 0644 is rejected.
bool isExecutableFile(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  if (!S_ISREG(st.st_mode) || (st.st_mode & 0111) == 0) return false;
  return ::access(path.c_str(), X_OK) == 0;
}

// RAII for the spawn attribute objects.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  // These flags mark which objects init succeeded on, so an early return from spawn destroys only
  // those.
  bool actionsReady = false;
  bool attrReady = false;
  ~SpawnSetup() {
    if (actionsReady) posix_spawn_file_actions_destroy(&actions);
    if (attrReady) posix_spawnattr_destroy(&attr);
  }
};

}  // namespace

// For example, code 2 gives "exit status 2", signal 9 gives "signal: killed" and signal 11 gives
// "signal: 11".
std::string ExitStatus::text() const {
  if (exited) return "exit status " + std::to_string(code);
  switch (signal) {
    case SIGKILL:
      return "signal: killed";
    case SIGTERM:
      return "signal: terminated";
    default:
      return "signal: " + std::to_string(signal);
  }
}

// A name containing '/' is never searched. Empty entries are skipped, so an empty entry does not
// mean the current directory. With "/bin:/usr/bin", start goes 0, 5, then 14, which ends the loop;
// the `<=` is what lets the last entry be read.
std::optional<std::string> lookPath(std::string_view name, std::string_view pathEnv, bool absoluteOnly) {
  if (name.empty() || name.find('/') != std::string_view::npos) return std::nullopt;
  std::size_t start = 0;
  while (start <= pathEnv.size()) {
    std::size_t end = pathEnv.find(':', start);
    if (end == std::string_view::npos) end = pathEnv.size();
    std::string_view dir = pathEnv.substr(start, end - start);
    start = end + 1;
    if (dir.empty()) continue;
    if (absoluteOnly && dir.front() != '/') continue;
    std::string candidate(dir);
    if (candidate.back() != '/') candidate += '/';
    candidate += name;
    if (isExecutableFile(candidate)) return candidate;
  }
  return std::nullopt;
}

// An unset PATH becomes an empty list, so nothing is found.
std::optional<std::string> lookPath(std::string_view name, bool absoluteOnly) {
  const char* path = std::getenv("PATH");
  return lookPath(name, path ? std::string_view(path) : std::string_view(), absoluteOnly);
}

// The source is left with pid -1 and marked reaped, so its destructor neither kills nor waits.
Child::Child(Child&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      stdout_(std::exchange(other.stdout_, -1)),
      stderr_(std::exchange(other.stderr_, -1)),
      reaped_(std::exchange(other.reaped_, true)),
      status_(other.status_) {}

Child& Child::operator=(Child&& other) noexcept {
  // The child we held (if any) is killed and reaped by tmp's destructor.
  Child tmp(std::move(other));
  std::swap(pid_, tmp.pid_);
  std::swap(stdout_, tmp.stdout_);
  std::swap(stderr_, tmp.stderr_);
  std::swap(reaped_, tmp.reaped_);
  std::swap(status_, tmp.status_);
  return *this;
}

// Blocks until the killed process is reaped, so no zombie remains.
Child::~Child() {
  if (!reaped_) {
    kill();
    wait();
  }
  closeFd(stdout_);
  closeFd(stderr_);
}

Result<Child> Child::spawn(const SpawnOptions& options) {
  if (options.argv.empty()) return fail("spawn: empty argument list");
  // posix_spawn does no PATH search: the program must be a path, such as one returned by lookPath.
  const std::string& program = options.program.empty() ? options.argv.front() : options.program;

  int outPipe[2] = {-1, -1};
  int errPipe[2] = {-1, -1};
  auto closePipes = [&] {
    closeFd(outPipe[0]);
    closeFd(outPipe[1]);
    closeFd(errPipe[0]);
    closeFd(errPipe[1]);
  };
  // O_CLOEXEC keeps these ends out of other spawned children; the dup2 onto 1 or 2 in the child
  // yields a descriptor without that flag.
  if (options.captureStdout && ::pipe2(outPipe, O_CLOEXEC) != 0) {
    int err = errno;
    closePipes();
    return sysFail("pipe for", program, err);
  }
  if (options.captureStderr && ::pipe2(errPipe, O_CLOEXEC) != 0) {
    int err = errno;
    closePipes();
    return sysFail("pipe for", program, err);
  }

  SpawnSetup setup;
  int rc = posix_spawn_file_actions_init(&setup.actions);
  if (rc == 0) {
    setup.actionsReady = true;
    rc = posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0);
  }
  if (rc == 0) {
    rc = options.captureStdout
             ? posix_spawn_file_actions_adddup2(&setup.actions, outPipe[1], 1)
             : posix_spawn_file_actions_addopen(&setup.actions, 1, "/dev/null", O_WRONLY, 0);
  }
  if (rc == 0) {
    rc = options.captureStderr
             ? posix_spawn_file_actions_adddup2(&setup.actions, errPipe[1], 2)
             : posix_spawn_file_actions_addopen(&setup.actions, 2, "/dev/null", O_WRONLY, 0);
  }
  // Close-on-exec is set on every descriptor we open, but a library may not be as careful: the child gets
  // its three standard streams and nothing else.
  if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3);
  if (rc == 0) {
    rc = posix_spawnattr_init(&setup.attr);
    if (rc == 0) setup.attrReady = true;
  }
  sigset_t none;
  sigset_t all;
  sigemptyset(&none);
  sigfillset(&all);
  // sigfillset leaves out the C library's two internal signals (32 and 33), which posix_spawn would then
  // hand to the program as ignored; the kernel's signal set layout puts signal n at bit n-1.
  static_assert(sizeof(all.__val[0]) == 8);
  all.__val[0] |= (1UL << 31) | (1UL << 32);
  // An empty mask and default handling for every signal, whatever this thread currently blocks or
  // ignores.
  if (rc == 0) rc = posix_spawnattr_setsigmask(&setup.attr, &none);
  if (rc == 0) rc = posix_spawnattr_setsigdefault(&setup.attr, &all);
  if (rc == 0) rc = posix_spawnattr_setflags(&setup.attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  // SpawnSetup's destructor releases whatever was initialised before the failure.
  if (rc != 0) {
    closePipes();
    return sysFail("fork/exec", program, rc);
  }

  std::vector<char*> argv;
  argv.reserve(options.argv.size() + 1);
  for (const auto& arg : options.argv)
    argv.push_back(const_cast<char*>(arg.c_str()));
  // exec requires the argument array to end with a null pointer.
  argv.push_back(nullptr);

  pid_t pid = -1;
  rc = ::posix_spawn(&pid, program.c_str(), &setup.actions, &setup.attr, argv.data(), environ);
  // The parent drops its write ends whether or not the spawn worked, so the reader sees EOF once
  // the child and anything it started close theirs.
  closeFd(outPipe[1]);
  closeFd(errPipe[1]);
  if (rc != 0) {
    closePipes();
    return sysFail("fork/exec", program, rc);
  }

  Child child;
  child.pid_ = pid;
  child.reaped_ = false;
  child.stdout_ = std::exchange(outPipe[0], -1);
  child.stderr_ = std::exchange(errPipe[0], -1);
  return child;
}

void Child::closeStdout() {
  closeFd(stdout_);
}
void Child::closeStderr() {
  closeFd(stderr_);
}

// A moved-from Child (pid -1, reaped) gives nullopt. A waitpid error other than EINTR is recorded
// as a default status and still marks the child reaped.
std::optional<ExitStatus> Child::tryWait() {
  if (reaped_) return pid_ > 0 ? std::optional<ExitStatus>(status_) : std::nullopt;
  int raw = 0;
  pid_t got;
  do {
    got = ::waitpid(pid_, &raw, WNOHANG);
  } while (got < 0 && errno == EINTR);
  if (got == 0) return std::nullopt;
  // ECHILD cannot happen as nobody else waits for our children; treat it as gone rather than spin.
  status_ = got == pid_ ? decodeStatus(raw) : ExitStatus{};
  reaped_ = true;
  return status_;
}

ExitStatus Child::wait() {
  if (reaped_) return status_;
  int raw = 0;
  pid_t got;
  do {
    got = ::waitpid(pid_, &raw, 0);
  } while (got < 0 && errno == EINTR);
  status_ = got == pid_ ? decodeStatus(raw) : ExitStatus{};
  reaped_ = true;
  return status_;
}

void Child::kill() {
  // A reaped pid may already belong to another process.
  if (!reaped_ && pid_ > 0) ::kill(pid_, SIGKILL);
}

// Errors from io::readAll are not reported; the caller gets whatever was read.
std::string readAll(int fd) {
  std::string out;
  io::readAll(fd, out);
  return out;
}

// A timeout of zero or less means no limit, and poll then waits with -1. Stderr is not captured,
// so it goes to /dev/null.
Result<RunResult> run(const std::vector<std::string>& argv, std::chrono::milliseconds timeout) {
  SpawnOptions options;
  options.argv = argv;
  options.captureStdout = true;
  auto spawned = Child::spawn(options);
  if (!spawned) return std::unexpected(spawned.error());
  Child child = std::move(*spawned);

  using Clock = std::chrono::steady_clock;
  const bool limited = timeout.count() > 0;
  const auto deadline = Clock::now() + timeout;
  auto remainingMs = [&]() -> int {
    if (!limited) return -1;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    // The clamp to 2^30 keeps a long timeout within poll's int argument.
    return left > 0 ? static_cast<int>(std::min<long long>(left, 1 << 30)) : 0;
  };
  // After the move the local child is empty, so its destructor does nothing when run returns.
  auto timedOut = [&]() -> Result<RunResult> {
    child.kill();
    // A process stuck in the kernel (a wedged driver) outlives SIGKILL until it leaves it; reap it on the
    // side so the caller is not held up after all.
    std::thread([stuck = std::move(child)]() mutable { stuck.wait(); }).detach();
    return fail(argv.front() + ": timed out");
  };

  RunResult result;
  char buf[65536];
  for (;;) {
    int waitMs = remainingMs();
    if (limited && waitMs == 0) {
      // A child that ended while something it started still holds the pipe has not timed out.
      if (auto status = child.tryWait()) {
        result.status = *status;
        return result;
      }
      return timedOut();
    }
    // On EOF, hang-up or an error, read returns 0 or fails, which ends the loop.
    pollfd pfd{child.stdoutFd(), POLLIN, 0};
    int ready = ::poll(&pfd, 1, waitMs);
    if (ready < 0) {
      if (errno == EINTR) continue;
      // A poll failure other than EINTR stops reading and goes on to wait for the exit with what
      // was read.
      break;
    }
    if (ready == 0) continue;
    ssize_t n = ::read(child.stdoutFd(), buf, sizeof buf);
    if (n > 0) {
      result.out.append(buf, static_cast<std::size_t>(n));
    } else if (n < 0 && (errno == EINTR || errno == EAGAIN)) {
      continue;
    } else {
      break;
    }
  }
  // With the read end closed, a child still writing gets SIGPIPE or EPIPE instead of blocking on a
  // full pipe.
  child.closeStdout();

  // The output is complete; the child normally ends right after.
  auto pause = std::chrono::milliseconds(1);
  for (;;) {
    if (auto status = child.tryWait()) {
      result.status = *status;
      return result;
    }
    if (limited && remainingMs() == 0) return timedOut();
    std::this_thread::sleep_for(pause);
    // The pause grows 1, 2, 4, 8, 16 ms, then stays at 20 ms.
    pause = std::min(pause * 2, std::chrono::milliseconds(20));
  }
}

}  // namespace util::process
