#include "util/process.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <atomic>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using util::process::Child;
using util::process::SpawnOptions;

namespace {

struct TempDir {
  fs::path path;
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "process-test-XXXXXX").string();
    path = ::mkdtemp(tmpl.data());
  }
  ~TempDir() { fs::remove_all(path); }
};

void writeFile(const fs::path& path, const std::string& content, mode_t mode) {
  std::ofstream(path) << content;
  ::chmod(path.c_str(), mode);
}

std::set<std::string> openFds(pid_t pid) {
  std::set<std::string> fds;
  for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
    fds.insert(entry.path().filename().string());
  }
  return fds;
}

// A shell that reports on its standard output once it has started, then idles in itself (the program
// loader's own short-lived descriptors are gone by then).
const std::vector<std::string> kSettledChild = {"/bin/sh", "-c", "echo ready; while :; do sleep 1; done"};

bool settled(Child& child) {
  char buf[6] = {};
  std::size_t got = 0;
  while (got < sizeof buf) {
    ssize_t n = ::read(child.stdoutFd(), buf + got, sizeof buf - got);
    if (n <= 0) return false;
    got += static_cast<std::size_t>(n);
  }
  return std::string(buf, got) == "ready\n";
}

// True when some child of this process has ended but was not reaped. Looks without reaping.
bool unreapedChild() {
  siginfo_t info{};
  if (::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) != 0) return false;
  return info.si_pid != 0;
}

// True while this process has any child at all, running or ended and not yet reaped.
bool anyChild() {
  siginfo_t info{};
  return ::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) == 0;
}

}  // namespace

TEST(LookPath, FindsOnlyExecutableRegularFiles) {
  TempDir a;
  TempDir b;
  writeFile(a.path / "plain", "data", 0644);
  fs::create_directory(a.path / "tool");  // a directory does not count
  writeFile(b.path / "tool", "#!/bin/sh\n", 0755);
  writeFile(b.path / "plain", "data", 0644);
  std::string relative = fs::relative(b.path, fs::current_path()).string();
  ASSERT_NE(relative.front(), '/');

  struct Case {
    std::string name;
    std::string path;
    bool absoluteOnly;
    std::optional<std::string> want;
  };
  const std::vector<Case> cases = {
      {"tool", a.path.string() + ":" + b.path.string(), true, (b.path / "tool").string()},
      {"tool", "::" + b.path.string() + "/:", true, (b.path / "tool").string()},
      {"plain", a.path.string() + ":" + b.path.string(), false, std::nullopt},
      {"missing", b.path.string(), false, std::nullopt},
      {"tool", relative, false, relative + "/tool"},
      {"tool", relative, true, std::nullopt},
      {"tool", "", false, std::nullopt},
      {b.path.string() + "/tool", "/usr/bin", false, std::nullopt},  // a name with "/" is not searched
  };
  for (const auto& c : cases) {
    EXPECT_EQ(util::process::lookPath(c.name, c.path, c.absoluteOnly), c.want) << c.name << " in " << c.path;
  }
}

TEST(Child, CapturesStreamsAndReportsHowItEnded) {
  SpawnOptions options;
  options.argv = {"/bin/sh", "-c", "echo out; echo err >&2; read x; echo \"in=$x\"; exit 3"};
  options.captureStdout = true;
  options.captureStderr = true;
  auto child = Child::spawn(options);
  ASSERT_TRUE(child) << child.error().text();
  EXPECT_EQ(util::process::readAll(child->stdoutFd()), "out\nin=\n");  // standard input is /dev/null
  EXPECT_EQ(util::process::readAll(child->stderrFd()), "err\n");
  auto status = child->wait();
  EXPECT_TRUE(status.exited);
  EXPECT_EQ(status.code, 3);
  EXPECT_EQ(status.text(), "exit status 3");
  EXPECT_TRUE(child->reaped());
  EXPECT_EQ(child->tryWait()->code, 3);  // the status stays available
  child->kill();                         // nothing to kill any more
}

TEST(Child, SeparateProgramAndArgvZero) {
  SpawnOptions options;
  options.program = "/bin/sh";
  options.argv = {"custom-name", "-c", "echo $0"};
  options.captureStdout = true;
  auto child = Child::spawn(options);
  ASSERT_TRUE(child) << child.error().text();
  EXPECT_EQ(util::process::readAll(child->stdoutFd()), "custom-name\n");
  EXPECT_EQ(child->wait().code, 0);
}

TEST(Child, InheritsNoDescriptorAndCleanSignalState) {
  // A descriptor without close-on-exec, a blocked and an ignored signal: none may reach the child.
  int leaky = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaky, 3);
  sigset_t block;
  sigset_t old;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR1);
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &block, &old), 0);
  struct sigaction ignore {};
  struct sigaction previous {};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGUSR2, &ignore, &previous);

  SpawnOptions options;
  options.argv = kSettledChild;
  options.captureStdout = true;
  auto child = Child::spawn(options);
  // The program's own view of its signal state, read before it could change anything.
  SpawnOptions report;
  report.argv = {"/bin/grep", "-E", "^Sig(Blk|Ign)", "/proc/self/status"};
  report.captureStdout = true;
  auto reporter = Child::spawn(report);

  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  sigaction(SIGUSR2, &previous, nullptr);
  ::close(leaky);
  ASSERT_TRUE(child) << child.error().text();
  ASSERT_TRUE(settled(*child));

  EXPECT_EQ(openFds(child->pid()), (std::set<std::string>{"0", "1", "2"}));
  EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(child->pid()) + "/fd/0"), "/dev/null");
  EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(child->pid()) + "/fd/2"), "/dev/null");
  ASSERT_TRUE(reporter) << reporter.error().text();
  EXPECT_EQ(util::process::readAll(reporter->stdoutFd()),
            "SigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\n");
  EXPECT_EQ(reporter->wait().code, 0);
  EXPECT_FALSE(child->tryWait());

  child->kill();
  auto status = child->wait();
  EXPECT_FALSE(status.exited);
  EXPECT_EQ(status.text(), "signal: killed");
  EXPECT_FALSE(unreapedChild());
}

TEST(Child, TryWaitSeesTheEndWithoutBlocking) {
  SpawnOptions options;
  options.argv = {"/bin/sh", "-c", "kill -TERM $$"};
  auto child = Child::spawn(options);
  ASSERT_TRUE(child) << child.error().text();
  std::optional<util::process::ExitStatus> status;
  for (int i = 0; i < 6000 && !status; ++i) {
    status = child->tryWait();
    if (!status) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(status);
  EXPECT_EQ(status->text(), "signal: terminated");
  EXPECT_FALSE(unreapedChild());
}

TEST(Child, StartFailureNamesTheProgram) {
  SpawnOptions options;
  options.argv = {"/nonexistent/program"};
  auto child = Child::spawn(options);
  ASSERT_FALSE(child);
  EXPECT_EQ(child.error().text(), "fork/exec /nonexistent/program: no such file or directory");
  EXPECT_FALSE(unreapedChild());
}

TEST(Child, DestructorAndMoveKillAndReap) {
  pid_t first = -1;
  {
    SpawnOptions options;
    options.argv = {"/bin/sleep", "30"};
    auto a = Child::spawn(options);
    auto b = Child::spawn(options);
    ASSERT_TRUE(a && b);
    first = a->pid();
    Child holder = std::move(*a);
    EXPECT_EQ(a->pid(), -1);
    holder = std::move(*b);  // the first child is killed and reaped here
    EXPECT_NE(::kill(first, 0), 0);
  }
  EXPECT_FALSE(unreapedChild());
}

TEST(Child, ConcurrentSpawnsLeakNoPipes) {
  // Pipes made by one thread must not end up in a child started by another at the same moment.
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&failures] {
      for (int i = 0; i < 10; ++i) {
        SpawnOptions options;
        options.argv = kSettledChild;
        options.captureStdout = true;
        options.captureStderr = true;
        auto child = Child::spawn(options);
        if (!child || !settled(*child) || openFds(child->pid()) != std::set<std::string>{"0", "1", "2"}) {
          ++failures;
        }
        if (child) {
          child->kill();
          child->wait();
        }
      }
    });
  }
  for (auto& thread : threads)
    thread.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_FALSE(unreapedChild());
}

TEST(Run, CollectsOutputAndStatus) {
  auto result = util::process::run({"/bin/sh", "-c", "echo hello; echo noise >&2; exit 2"},
                                   std::chrono::milliseconds(5000));
  ASSERT_TRUE(result) << result.error().text();
  EXPECT_EQ(result->out, "hello\n");
  EXPECT_EQ(result->status.code, 2);

  auto missing = util::process::run({"/nonexistent/probe"}, std::chrono::milliseconds(5000));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "fork/exec /nonexistent/probe: no such file or directory");
}

TEST(Run, TimeOutKillsAndReaps) {
  auto start = std::chrono::steady_clock::now();
  auto result = util::process::run({"/bin/sleep", "30"}, std::chrono::milliseconds(200));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text(), "/bin/sleep: timed out");
  // The killed child is reaped on the side, so a child stuck in the kernel cannot hold the caller up. It may
  // still be dying when run returns, so wait until it is gone altogether, not merely not yet a zombie.
  for (int i = 0; i < 6000 && anyChild(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_FALSE(anyChild());
}

// The child ends at once but leaves something behind that holds its output open until the test lets it go:
// at the time limit the run ends, and the child that ended counts as done, not as timed out. That shows only
// when the child has ended before the limit, so the limit grows until it has.
TEST(Run, AChildThatEndedIsNotTimedOutByWhatHoldsItsOutput) {
  for (auto limit = std::chrono::milliseconds(250); limit <= std::chrono::seconds(16); limit *= 4) {
    // A child killed by an earlier attempt may still be on its way out.
    for (int i = 0; i < 6000 && anyChild(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    TempDir dir;
    const std::string hold = (dir.path / "hold").string();
    writeFile(hold, "", 0644);
    const std::vector<std::string> argv = {
        "/bin/sh", "-c", "while [ -e \"$0\" ]; do sleep 0.05; done 2>/dev/null & echo quick", hold};
    const auto start = std::chrono::steady_clock::now();
    auto running = std::async(std::launch::async, [&] { return util::process::run(argv, limit); });
    // The shell is this process's only child: once it has ended it waits, unreaped, for the run.
    bool endedInTime = false;
    while (running.wait_for(std::chrono::milliseconds(2)) == std::future_status::timeout) {
      if (unreapedChild()) {
        endedInTime = std::chrono::steady_clock::now() < start + limit;
        break;
      }
    }
    auto result = running.get();
    fs::remove(hold);  // lets go of the output
    if (!endedInTime) continue;
    ASSERT_TRUE(result) << result.error().text();
    EXPECT_EQ(result->out, "quick\n");
    EXPECT_TRUE(result->status.exited);
    EXPECT_EQ(result->status.code, 0);
    return;
  }
  FAIL() << "the shell never ended within its time limit";
}
