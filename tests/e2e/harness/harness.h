// Black-box test harness: runs the built daemon in a private temporary HOME and talks to it over its socket.
// Thread-safety: a Daemon belongs to one test thread; a Client to one thread at a time.
//
// Typical use:
//
//   e2e::Daemon daemon;                 // temp HOME, config file, socket path; nothing started yet
//   daemon.start();                     // spawns with -config <file>, waits for "IPC Server ready"
//   e2e::Client client = daemon.connect();
//   EXPECT_EQ(client.request("ping"), "pong");              // text reply, without "\n[DONE]\n"
//   EXPECT_EQ(client.requestJson(R"({"type":"ping"})"), R"({"id":0,"pong":true})");
//   e2e::Outcome end = daemon.stop();   // SIGTERM, wait, collect stdout, stderr and the status
//   EXPECT_EQ(end.status, 0);
//
// Harness failures (a daemon that never gets ready, a reply that never comes, a connect that fails) throw
// e2e::Failure, which fails the running test with the daemon's output attached instead of hanging it.
// Every test configuration points "download_url" at a closed local port, so nothing leaves the machine.
#pragma once

#include <sys/types.h>
#include <chrono>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace e2e {

using namespace std::chrono_literals;
using Duration = std::chrono::milliseconds;

// Long enough for a sanitizer build on a busy machine; a test only waits this long when something is wrong.
inline constexpr Duration kPatience = 60s;

// Thrown when the harness cannot do what a test asked; the message says what and shows what was seen.
struct Failure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// A directory under /tmp (mode 0700), removed with everything in it when the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // `rel` joined to the directory.
  std::string operator/(std::string_view rel) const;
  // Writes `content` to `rel` (parents made as needed) and returns the full path.
  std::string write(std::string_view rel, std::string_view content, mode_t mode = 0644) const;

 private:
  std::string path_;
};

// How the daemon ended.
struct Outcome {
  int status = -1;  // its exit status, or -1 when a signal ended it
  int signal = 0;   // the signal that ended it, or 0
  std::string out;  // all of its standard output
  std::string err;  // all of its standard error
};

// The connection of one client. Reads wait at most `patience` and then throw Failure.
class Client {
 public:
  // Connects to the socket at `socketPath`; throws Failure when that fails.
  explicit Client(const std::string& socketPath);
  ~Client();
  Client(Client&& other) noexcept;
  Client& operator=(Client&& other) noexcept;
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Writes the bytes as they are / followed by "\n". A peer that has gone is ignored (the next read sees it).
  void send(std::string_view bytes);
  void sendLine(std::string_view line) { send(std::string(line) + "\n"); }

  // The next text reply: everything up to "\n[DONE]\n", returned without that terminator.
  std::string readText(Duration patience = kPatience);
  // The next JSON reply: one line, returned without its "\n".
  std::string readJson(Duration patience = kPatience);
  // sendLine + readText / readJson.
  std::string request(std::string_view line, Duration patience = kPatience);
  std::string requestJson(std::string_view line, Duration patience = kPatience);

  // Everything the daemon still sends until it closes the connection.
  std::string readToEnd(Duration patience = kPatience);
  // Stops writing (the daemon sees the end of input) but keeps reading.
  void shutdownWrite();
  void close();
  int fd() const { return fd_; }

 private:
  // Reads more bytes into buffer_; false at the end of input.
  bool fill(Duration patience, std::string_view waitingFor);

  int fd_ = -1;
  std::string buffer_;
};

struct Options {
  // Members laid over the test defaults ("socket_path" in the home, "models_dir" in the home, "download_url"
  // a closed local port) to make the configuration file.
  nlohmann::json config = nlohmann::json::object();
  // The configuration file's exact text instead (for broken files).
  std::optional<std::string> configText;
  // The arguments instead of "-config <file>" (the program path is added in front).
  std::optional<std::vector<std::string>> args;
  // Directory put in front of PATH, e.g. KELV_FAKES_BIN_DIR for the stand-in programs.
  std::string pathPrefix;
  // Extra environment variables (HOME is always the temporary home).
  std::vector<std::pair<std::string, std::string>> env;
  // Working directory; the temporary home when empty.
  std::string cwd;
  // The daemon's umask (the socket mode test sets a strict one).
  mode_t umask = 022;
};

// One daemon process in its own temporary HOME. The destructor kills it (and its process group) if it is
// still running, then removes the home.
class Daemon {
 public:
  explicit Daemon(Options options = {});
  ~Daemon();
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;

  const std::string& home() const { return home_.path(); }
  const TempDir& homeDir() const { return home_; }
  const std::string& socketPath() const { return socketPath_; }
  const std::string& configPath() const { return configPath_; }
  // Rewrites the configuration file: the test defaults with `members` laid over them (as Options::config).
  // For members that depend on the home, e.g. {{"socket_path", daemon.home() + "/run/kelv.sock"}}.
  void writeConfig(const nlohmann::json& members);

  // What start() will use; args, pathPrefix, env, cwd and umask may still be changed before it (the
  // configuration file is already written).
  Options& options() { return options_; }

  // Starts the daemon and waits for "IPC Server ready" on its standard output.
  void start(Duration patience = kPatience);
  // Starts it without waiting (for start-ups that are meant to fail).
  void spawn();
  // spawn(), then wait for the process to end by itself.
  Outcome runToExit(Duration patience = kPatience);

  Client connect() const { return Client(socketPath_); }
  void signal(int sig) const;
  // SIGTERM, then wait for the end.
  Outcome stop(Duration patience = kPatience);
  // Waits for the process to end; on time-out it is killed and Failure is thrown.
  Outcome wait(Duration patience = kPatience);
  // True while the process has not ended.
  bool running();

  // What the daemon has written so far.
  std::string out() const;
  std::string err() const;
  // Waits until standard output / error holds `text`; throws Failure on time-out.
  void waitForOut(std::string_view text, Duration patience = kPatience) const;
  void waitForErr(std::string_view text, Duration patience = kPatience) const;

  pid_t pid() const { return pid_; }

 private:
  void waitFor(const std::string& file, std::string_view text, Duration patience) const;
  std::string describe() const;  // the output so far, for failure messages

  Options options_;
  TempDir home_;
  TempDir logs_;
  std::string socketPath_;
  std::string configPath_;
  pid_t pid_ = -1;
  bool reaped_ = false;
  Outcome outcome_;
};

// The text written to a file, or "" when it cannot be read.
std::string readFile(const std::string& path);

// Polls `done` until it holds; throws Failure naming `what` once `patience` has passed.
void waitUntil(const std::function<bool()>& done, std::string_view what, Duration patience = kPatience);

// How often `needle` occurs in `haystack` (overlaps counted).
std::size_t count(const std::string& haystack, const std::string& needle);

// What the daemon prints on standard output once start-up is done: the ready line and the command banner.
std::string readyText(const std::string& socketPath);

}  // namespace e2e
