// The stand-in model hub with its request log, for one black-box test.
#pragma once

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "e2e/harness/harness.h"
#include "util/process.h"

namespace e2e {

class FakeHub {
 public:
  FakeHub() : log_(dir_ / "requests.log") {
    util::process::SpawnOptions options;
    options.argv = {std::string(KELV_FAKES_BIN_DIR) + "/fake-hub", "--log", log_};
    options.captureStdout = true;
    auto child = util::process::Child::spawn(options);
    if (!child) throw Failure("cannot start fake-hub: " + child.error().text());
    child_ = std::move(*child);
    std::string line;
    char c;
    while (::read(child_.stdoutFd(), &c, 1) == 1 && c != '\n')
      line += c;
    if (std::atoi(line.c_str()) <= 0) throw Failure("fake-hub gave no port: " + line);
    base_ = "http://127.0.0.1:" + line;
  }
  ~FakeHub() {
    child_.kill();
    child_.wait();
  }
  FakeHub(const FakeHub&) = delete;
  FakeHub& operator=(const FakeHub&) = delete;

  const std::string& base() const { return base_; }
  // Every request so far, one "METHOD target" line each.
  std::string requests() const { return readFile(log_); }
  // Waits until the hub has logged `line` (without its newline); throws Failure when it never comes.
  void waitForRequest(const std::string& line, Duration patience = kPatience) const {
    const auto end = std::chrono::steady_clock::now() + patience;
    while (requests().find(line + "\n") == std::string::npos) {
      if (std::chrono::steady_clock::now() > end)
        throw Failure("the hub never saw " + line + ":\n" + requests());
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

 private:
  TempDir dir_;
  std::string log_;
  util::process::Child child_;
  std::string base_;
};

}  // namespace e2e
