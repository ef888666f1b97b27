// The daemon's process: command line, start-up, the accept loop and the graceful shutdown. Thread-safe: the
// connection count may be changed from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

namespace core {

// The count of open client connections, which the shutdown waits on.
class ConnectionCount {
 public:
  void raise();
  void lower();
  // Waits until the count is zero or `limit` has passed; true when it reached zero.
  bool waitZero(std::chrono::milliseconds limit);

 private:
  std::mutex mu_;
  std::condition_variable zero_;
  long count_ = 0;
};

extern ConnectionCount inflightConns;

// What the command line asks for.
struct CommandLine {
  enum class Action { Run, Help, Bad };
  Action action = Action::Run;
  std::string configPath;  // the "config" option's value ("" when absent or empty)
  std::string message;     // for Bad: the line printed before the usage text (with its newline)
};

CommandLine parseCommandLine(const std::vector<std::string>& args);  // args without the program name
std::string usageText(const std::string& program);

// Runs the daemon; returns only for a bad command line or -h (the exit status). Every other end of the
// process goes through exit statuses 0 and 1 directly.
int runServer(int argc, char** argv);

}  // namespace core
