/*
 * Holds the harness's helpers: files and counting, a self-removing /tmp directory, a socket client
 * that cuts replies out of a byte buffer, and a daemon runner. The daemon's configuration and its
 * stdout and stderr files live in a second temporary directory, `logs_`, so `out()`, `err()` and
 * `waitFor` read files rather than pipes. Bytes a `Client` receives beyond one reply stay in
 * `buffer_` for the next read. `pid_`, `reaped_` and `outcome_` are shared by `running`, `wait`,
 * `signal` and the destructor. `spawn` must come before `wait`, and it runs at most once per
 * `Daemon`.
 */
#include "e2e/harness/harness.h"

#include <fcntl.h>
#include <ftw.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <thread>

// `spawn` copies the parent's environment entries from here.
extern char** environ;

namespace e2e {
namespace {

using Clock = std::chrono::steady_clock;

std::string errnoText(int err) {
  return std::strerror(err);
}

// The tail of a long text, so a failure message stays readable.
std::string tail(const std::string& s, std::size_t n = 2000) {
  // For example, a 5000-character text with n = 2000 gives "..." followed by its last 2000
  // characters.
  if (s.size() <= n) return s;
  return "..." + s.substr(s.size() - n);
}

// Starting at index 1 skips the empty prefix before a leading '/'. For "/tmp/x/a/b" it makes
// "/tmp", "/tmp/x" and "/tmp/x/a". mkdir errors such as EEXIST are ignored, and the following open
// reports any real problem.
void makeParents(const std::string& path) {
  for (std::size_t i = 1; i < path.size(); ++i) {
    if (path[i] == '/') ::mkdir(path.substr(0, i).c_str(), 0755);
  }
}

int removeEntry(const char* path, const struct stat*, int, struct FTW*) {
  ::remove(path);
  // Returning 0 lets the walk go on even when one entry cannot be removed.
  return 0;
}

}  // namespace

std::size_t count(const std::string& haystack, const std::string& needle) {
  std::size_t n = 0;
  // The search restarts one past each match, so overlapping matches count: "aaa" holds "aa" twice.
  for (auto at = haystack.find(needle); at != std::string::npos; at = haystack.find(needle, at + 1))
    ++n;
  return n;
}

std::string readFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  // A file that does not exist yet reads as "", so pollers can start before the daemon has created
  // its output files.
  if (fd < 0) return "";
  std::string data;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    // Interrupted reads are retried; any other error ends the read with what was gathered so far.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    data.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return data;
}

std::string readyText(const std::string& socketPath) {
  return "IPC Server ready: " + socketPath +
         "\nCommands: ping | hw [precision] | ai | agent run/status | channels | model "
         "search/download/pull/list/configured/use/validate/benchmark/remove/load/unload/generate/chat/"
         "plugins | "
         "mcp plugins/tools/call/prompt/help | confirm <token> | echo | exit\n";
}

// ---- TempDir ----

TempDir::TempDir() {
  // mkdtemp rewrites the XXXXXX in place, so the pattern must be a writable array, not a literal.
  char pattern[] = "/tmp/kelv-e2e-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) throw Failure("mkdtemp: " + errnoText(errno));
  path_ = pattern;
}

TempDir::~TempDir() {
  // Depth first, without following links, so nothing outside the directory is touched.
  ::nftw(path_.c_str(), removeEntry, 16, FTW_DEPTH | FTW_PHYS);
}

std::string TempDir::operator/(std::string_view rel) const {
  return path_ + "/" + std::string(rel);
}

// O_TRUNC makes a second write replace the file, as `writeConfig` needs.
std::string TempDir::write(std::string_view rel, std::string_view content, mode_t mode) const {
  const std::string full = *this / rel;
  makeParents(full);
  int fd = ::open(full.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) throw Failure("open " + full + ": " + errnoText(errno));
  std::string_view left = content;
  while (!left.empty()) {
    ssize_t n = ::write(fd, left.data(), left.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      throw Failure("write " + full + ": " + errnoText(errno));
    }
    // A short write keeps the unwritten rest for the next pass.
    left.remove_prefix(static_cast<std::size_t>(n));
  }
  ::close(fd);
  return full;
}

// ---- Client ----

Client::Client(const std::string& socketPath) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // `addr` is zero-filled, so the copy needs no terminator of its own; a path that fills sun_path
  // completely would leave none, so it is rejected.
  if (socketPath.size() >= sizeof addr.sun_path) throw Failure("socket path too long: " + socketPath);
  socketPath.copy(addr.sun_path, socketPath.size());
  fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) throw Failure("socket: " + errnoText(errno));
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    // errno is saved before close can change it.
    int err = errno;
    ::close(fd_);
    fd_ = -1;
    throw Failure("connect " + socketPath + ": " + errnoText(err));
  }
}

Client::~Client() {
  close();
}

// The moved-from client is left with fd -1, so its destructor closes nothing.
Client::Client(Client&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), buffer_(std::move(other.buffer_)) {}

Client& Client::operator=(Client&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = std::exchange(other.fd_, -1);
    buffer_ = std::move(other.buffer_);
  }
  return *this;
}

void Client::send(std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error instead of a SIGPIPE that
    // would end the test process.
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Each call appends at most one recv's worth. It polls in slices of at most 100 ms so the deadline
// is rechecked, and it throws with the buffered text once the deadline passes.
bool Client::fill(Duration patience, std::string_view waitingFor) {
  const auto deadline = Clock::now() + patience;
  for (;;) {
    auto left = std::chrono::duration_cast<Duration>(deadline - Clock::now());
    if (left <= Duration::zero()) {
      throw Failure("no reply within " + std::to_string(patience.count()) + " ms while waiting for " +
                    std::string(waitingFor) + "; received so far: \"" + tail(buffer_) + "\"");
    }
    pollfd p{fd_, POLLIN, 0};
    int ready = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 100)));
    if (ready < 0 && errno != EINTR) throw Failure("poll: " + errnoText(errno));
    if (ready <= 0) continue;
    char chunk[65536];
    ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;  // the end of input, or a reset connection
    buffer_.append(chunk, static_cast<std::size_t>(n));
    return true;
  }
}

std::string Client::readText(Duration patience) {
  static constexpr std::string_view kDone = "\n[DONE]\n";
  const auto deadline = Clock::now() + patience;
  std::size_t from = 0;
  for (;;) {
    if (auto at = buffer_.find(kDone, from); at != std::string::npos) {
      // Bytes after the terminator stay buffered, so several replies that arrive in one chunk are
      // handed out one per call.
      std::string reply = buffer_.substr(0, at);
      buffer_.erase(0, at + kDone.size());
      return reply;
    }
    // The search resumes kDone.size() - 1 bytes before the end, so a terminator split across two
    // chunks is still found. For example, a 20-byte buffer resumes at 13 and rescans its last 7
    // bytes.
    from = buffer_.size() >= kDone.size() ? buffer_.size() - kDone.size() + 1 : 0;
    auto left = std::chrono::duration_cast<Duration>(deadline - Clock::now());
    // At least 1 ms goes to fill even after the deadline, so the time-out is thrown by fill along
    // with the received text.
    if (!fill(std::max(left, Duration(1)), "a text reply")) {
      throw Failure("connection closed before \"\\n[DONE]\\n\"; received: \"" + tail(buffer_) + "\"");
    }
  }
}

std::string Client::readJson(Duration patience) {
  const auto deadline = Clock::now() + patience;
  std::size_t from = 0;
  for (;;) {
    if (auto at = buffer_.find('\n', from); at != std::string::npos) {
      std::string reply = buffer_.substr(0, at);
      buffer_.erase(0, at + 1);
      return reply;
    }
    // The single-byte terminator cannot be split, so the search can resume at the old end.
    from = buffer_.size();
    auto left = std::chrono::duration_cast<Duration>(deadline - Clock::now());
    if (!fill(std::max(left, Duration(1)), "a JSON line")) {
      throw Failure("connection closed before a full JSON line; received: \"" + tail(buffer_) + "\"");
    }
  }
}

std::string Client::request(std::string_view line, Duration patience) {
  sendLine(line);
  return readText(patience);
}

std::string Client::requestJson(std::string_view line, Duration patience) {
  sendLine(line);
  return readJson(patience);
}

std::string Client::readToEnd(Duration patience) {
  const auto deadline = Clock::now() + patience;
  for (;;) {
    auto left = std::chrono::duration_cast<Duration>(deadline - Clock::now());
    // The loop only ends when the peer closes. A deadline that passes first throws from fill
    // instead of returning a partial text.
    if (!fill(std::max(left, Duration(1)), "the end of the connection")) break;
  }
  // This also hands over anything left in the buffer by earlier reads, and leaves the buffer
  // empty.
  return std::exchange(buffer_, {});
}

void Client::shutdownWrite() {
  ::shutdown(fd_, SHUT_WR);
}

void Client::close() {
  // Resetting fd_ makes a second close, and the destructor after an explicit close, do nothing.
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

// ---- Daemon ----

Daemon::Daemon(Options options) : options_(std::move(options)) {
  // Outside the home, so that the search of the home's own configuration file never finds it.
  configPath_ = logs_ / "config.json";
  if (options_.configText) {
    // The exact text is not parsed, so the socket path is assumed to be the default; otherwise
    // `writeConfig` sets it.
    socketPath_ = home_ / "kelv.sock";
    logs_.write("config.json", *options_.configText);
  } else {
    writeConfig(options_.config);
  }
}

void Daemon::writeConfig(const nlohmann::json& members) {
  nlohmann::json config = {
      {"socket_path", home_ / "kelv.sock"},
      {"models_dir", home_ / "models"},
      {"download_url", "http://127.0.0.1:9"},
  };
  // Members replace defaults key by key at the top level only.
  for (const auto& [key, value] : members.items())
    config[key] = value;
  // A non-string "socket_path", e.g. null, leaves the socket path empty, and a later connect then
  // fails.
  socketPath_ = config["socket_path"].is_string() ? config["socket_path"].get<std::string>() : "";
  logs_.write("config.json", config.dump(2));
}

Daemon::~Daemon() {
  if (pid_ > 0 && !reaped_) {
    // The whole group: stand-in programs the daemon started go too.
    ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
    int status = 0;
    // Waiting reaps the killed child. Killing the group also ends processes the daemon started,
    // since the child makes itself a group leader; the direct kill also covers a child that has
    // not run setpgid yet.
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
}

void Daemon::spawn() {
  // pid_ stays set after the process ends, so a second start is refused too.
  if (pid_ > 0) throw Failure("daemon already started");
  const std::string program = KELV_SERVER_BIN;
  std::vector<std::string> args{program};
  if (options_.args) {
    args.insert(args.end(), options_.args->begin(), options_.args->end());
  } else {
    args.insert(args.end(), {"-config", configPath_});
  }

  std::vector<std::string> env;
  std::string path = options_.pathPrefix;
  // For example, prefix "/x" with PATH "/usr/bin" gives "/x:/usr/bin"; an empty prefix keeps the
  // inherited PATH unchanged.
  if (const char* old = std::getenv("PATH")) path += (path.empty() ? "" : ":") + std::string(old);
  // Inherited HOME, PATH and any name given in options_.env are dropped, so each name appears
  // once, with the test's value.
  auto overridden = [&](std::string_view entry) {
    auto eq = entry.find('=');
    std::string_view name = entry.substr(0, eq);
    if (name == "HOME" || name == "PATH") return true;
    for (const auto& [key, value] : options_.env) {
      if (name == key) return true;
    }
    return false;
  };
  for (char** e = environ; *e != nullptr; ++e) {
    if (!overridden(*e)) env.emplace_back(*e);
  }
  env.push_back("HOME=" + home());
  env.push_back("PATH=" + path);
  for (const auto& [key, value] : options_.env)
    env.push_back(key + "=" + value);

  // Everything the child needs is built before fork: after it only async-signal-safe calls are made.
  std::vector<char*> argv, envp;
  // These pointers point into `args` and `env`, which must not change between here and execve.
  for (auto& a : args)
    argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env)
    envp.push_back(e.data());
  envp.push_back(nullptr);
  const std::string cwd = options_.cwd.empty() ? home() : options_.cwd;
  const std::string outPath = logs_ / "stdout", errPath = logs_ / "stderr";

  pid_t pid = ::fork();
  if (pid < 0) throw Failure("fork: " + errnoText(errno));
  // The child leads a new process group so the group kills reach its descendants. It clears the
  // signal mask, which execve would otherwise pass on, and sends stdout and stderr to files the
  // parent can read while it runs.
  if (pid == 0) {
    ::setpgid(0, 0);
    ::umask(options_.umask);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    int in = ::open("/dev/null", O_RDONLY);
    int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // Exit status 127 is what `running` later reports when a file or the working directory cannot
    // be opened.
    if (in < 0 || out < 0 || err < 0 || ::chdir(cwd.c_str()) != 0) ::_exit(127);
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(err, 2);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  pid_ = pid;
  // Resetting the flag makes a new child count as running until it is seen to end.
  reaped_ = false;
}

void Daemon::start(Duration patience) {
  spawn();
  const auto deadline = Clock::now() + patience;
  for (;;) {
    // `start` polls the stdout file every 10 ms. A process that ends first fails at once, with its
    // status, rather than after the whole patience.
    if (out().find("IPC Server ready") != std::string::npos) return;
    if (!running())
      throw Failure("daemon ended before it was ready (status " + std::to_string(outcome_.status) +
                    ", signal " + std::to_string(outcome_.signal) + ")\n" + describe());
    if (Clock::now() > deadline) throw Failure("daemon not ready in time\n" + describe());
    std::this_thread::sleep_for(10ms);
  }
}

Outcome Daemon::runToExit(Duration patience) {
  spawn();
  return wait(patience);
}

void Daemon::signal(int sig) const {
  // Only the daemon itself gets the signal, not its group. After it has been reaped nothing is
  // sent, so a reused pid is not hit.
  if (pid_ > 0 && !reaped_) ::kill(pid_, sig);
}

Outcome Daemon::stop(Duration patience) {
  signal(SIGTERM);
  return wait(patience);
}

bool Daemon::running() {
  if (pid_ <= 0 || reaped_) return false;
  int status = 0;
  pid_t got = ::waitpid(pid_, &status, WNOHANG);
  if (got == 0) return true;
  // An interrupted waitpid counts as still running; any other error, such as ECHILD, counts as
  // ended.
  if (got < 0 && errno == EINTR) return true;
  reaped_ = true;
  if (got == pid_) {
    // `outcome_` starts at status -1 and signal 0, so only the field matching how the process
    // ended changes.
    if (WIFEXITED(status)) outcome_.status = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) outcome_.signal = WTERMSIG(status);
  }
  // Stand-ins the daemon left behind would outlive the test otherwise.
  ::kill(-pid_, SIGKILL);
  return false;
}

Outcome Daemon::wait(Duration patience) {
  if (pid_ <= 0) throw Failure("daemon was never started");
  const auto deadline = Clock::now() + patience;
  while (running()) {
    // On time-out the process group is killed and reaped with a blocking wait, and `reaped_` keeps
    // the destructor from repeating that.
    if (Clock::now() > deadline) {
      ::kill(-pid_, SIGKILL);
      ::kill(pid_, SIGKILL);
      int status = 0;
      ::waitpid(pid_, &status, 0);
      reaped_ = true;
      throw Failure("daemon did not end in time (killed)\n" + describe());
    }
    std::this_thread::sleep_for(10ms);
  }
  Outcome result = outcome_;
  // The output files are read only after the process has ended, so they hold everything it wrote.
  result.out = out();
  result.err = err();
  return result;
}

std::string Daemon::out() const {
  return readFile(logs_ / "stdout");
}
std::string Daemon::err() const {
  return readFile(logs_ / "stderr");
}

void waitUntil(const std::function<bool()>& done, std::string_view what, Duration patience) {
  const auto deadline = Clock::now() + patience;
  while (!done()) {
    // `done` is checked before every deadline check, so a condition that holds just in time still
    // passes.
    if (Clock::now() > deadline) throw Failure("gave up waiting: " + std::string(what));
    std::this_thread::sleep_for(10ms);
  }
}

void Daemon::waitFor(const std::string& file, std::string_view text, Duration patience) const {
  const auto deadline = Clock::now() + patience;
  // The whole file is read again on each 10 ms poll, so text split across several writes is still
  // found.
  while (readFile(file).find(text) == std::string::npos) {
    if (Clock::now() > deadline) throw Failure("\"" + std::string(text) + "\" never appeared\n" + describe());
    std::this_thread::sleep_for(10ms);
  }
}

void Daemon::waitForOut(std::string_view text, Duration patience) const {
  waitFor(logs_ / "stdout", text, patience);
}
void Daemon::waitForErr(std::string_view text, Duration patience) const {
  waitFor(logs_ / "stderr", text, patience);
}

std::string Daemon::describe() const {
  return "--- daemon stdout ---\n" + tail(out()) + "\n--- daemon stderr ---\n" + tail(err());
}

}  // namespace e2e
