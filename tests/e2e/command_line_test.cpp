// The command line and the choice of configuration file, seen from outside the process.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "e2e/harness/harness.h"

namespace {

using e2e::Daemon;
using e2e::Options;

// The usage text the daemon prints to standard error after a rejected flag or a help request,
// starting with the binary's path from KELV_SERVER_BIN; every RejectedOrHelpLines case expects it
// appended to the case's own message.
std::string usage() {
  return std::string("Usage of ") + KELV_SERVER_BIN +
         ":\n  -config string\n    \tpath to the server JSON configuration file\n";
}

// The ConfigSearch tests skip when this file exists, because their expected "Config: " lines
// assume the search never finds a system-wide file.
bool etcConfigExists() {
  struct stat st {};
  return ::stat("/etc/kelv-ai/config.json", &st) == 0;
}

// A configuration file's text that puts the socket at `socketPath`.
std::string configFor(const std::string& socketPath, const std::string& modelsDir) {
  // Written as compact JSON; the socket path decides where the ready text says the daemon listens,
  // which is how the tests tell which file was loaded.
  return nlohmann::json{
      {"socket_path", socketPath}, {"models_dir", modelsDir}, {"download_url", "http://127.0.0.1:9"}}
      .dump();
}

// Each case runs the daemon to exit with only these arguments; stdout must be empty. Arguments are
// read in order, so {"-h","-x"} exits 0 with the bare usage, while {"-x","-h"} exits 2 on -x
// before -h is reached.
TEST(CommandLine, RejectedOrHelpLines) {
  struct Case {
    std::vector<std::string> args;
    std::string message;  // printed before the usage text
    int status;
  };
  // Errors exit 2 and help exits 0. "--x=1" is reported as "-x": the second dash and the "=value"
  // drop out of the name. Three dashes, or nothing between the dashes and '=', is bad syntax
  // instead.
  const std::vector<Case> cases = {
      {{"-x"}, "flag provided but not defined: -x\n", 2},
      {{"--x=1"}, "flag provided but not defined: -x\n", 2},
      {{"-x", "-h"}, "flag provided but not defined: -x\n", 2},
      {{"-Config", "/c.json"}, "flag provided but not defined: -Config\n", 2},
      {{"-h"}, "", 0},
      {{"--help"}, "", 0},
      {{"-h", "-x"}, "", 0},
      {{"-config"}, "flag needs an argument: -config\n", 2},
      {{"--config"}, "flag needs an argument: -config\n", 2},
      {{"---config"}, "bad flag syntax: ---config\n", 2},
      {{"---config=/c.json"}, "bad flag syntax: ---config=/c.json\n", 2},
      {{"-=x"}, "bad flag syntax: -=x\n", 2},
      {{"--=x"}, "bad flag syntax: --=x\n", 2},
      // The command line is read before any configuration, so a good -config does not save a bad flag.
      {{"-config", "/nonexistent/c.json", "-y"}, "flag provided but not defined: -y\n", 2},
  };
  for (const auto& c : cases) {
    std::string shown;
    for (const auto& a : c.args)
      shown += a + " ";
    // The arguments are joined with a trailing space after each, so a failing case shows its whole
    // command line.
    SCOPED_TRACE("args: " + shown);
    Daemon daemon({.args = c.args});
    auto end = daemon.runToExit();
    EXPECT_EQ(end.status, c.status);
    EXPECT_EQ(end.err, c.message + usage());
    EXPECT_EQ(end.out, "");
  }
}

// Each case must start the daemon on the named file, which shows up as the "Config: " line just
// before the ready text for the test socket.
TEST(CommandLine, EveryFormOfTheConfigOptionNamesTheFile) {
  struct Case {
    std::vector<std::string> args;  // "CFG" stands for the configuration file
    std::string shown;              // the path in the "Config: " line ("CFG" likewise)
  };
  const std::vector<Case> cases = {
      {{"-config=CFG"}, "CFG"},
      {{"--config=CFG"}, "CFG"},
      {{"-config", "CFG"}, "CFG"},
      {{"--config", "CFG"}, "CFG"},
      {{"-config", "/nonexistent/first.json", "-config", "CFG"}, "CFG"},  // the last one counts
      {{"-config", "CFG", "--", "-x"}, "CFG"},                            // "--" ends the options
      {{"-config", "CFG", "-", "-x"}, "CFG"},                             // so does a lone dash
      {{"-config", "CFG", "serve", "-x"}, "CFG"},                         // and a plain word
      {{"-config", "-dash.json"}, "-dash.json"},  // the next argument is the value, dash or not
  };
  for (const auto& c : cases) {
    Daemon daemon;
    // The dash-named file is written in every case, though only the last case names it; it uses
    // this daemon's socket so the same ready text applies.
    daemon.homeDir().write("-dash.json", configFor(daemon.socketPath(), daemon.home() + "/models"));
    std::vector<std::string> args;
    for (auto a : c.args) {
      // Only the first "CFG" in a word is replaced, which is enough here: "-config=CFG" becomes
      // "-config=" followed by the config path, and "CFG" alone becomes the path.
      if (auto at = a.find("CFG"); at != std::string::npos) a.replace(at, 3, daemon.configPath());
      args.push_back(a);
    }
    const std::string shown = c.shown == "CFG" ? daemon.configPath() : c.shown;
    // The trace gives the first word and the word count, for example "-config ... (4 words)" for
    // the case with two -config options.
    SCOPED_TRACE("args: " + args.front() + " ... (" + std::to_string(args.size()) + " words)");
    daemon.options().args = args;
    daemon.start();
    auto end = daemon.stop();
    EXPECT_EQ(end.status, 0);
    EXPECT_TRUE(end.out.starts_with("Config: " + shown + "\n" + e2e::readyText(daemon.socketPath())))
        << end.out;
    EXPECT_EQ(end.err, "");
  }
}

// An empty -config value counts as no value, and option reading stops at a plain word. In either
// case the daemon searches for a file and must settle on the one written to the home directory.
TEST(CommandLine, EmptyOptionOrStoppedParsingFallsBackToTheSearch) {
  const std::vector<std::vector<std::string>> cases = {
      {"-config="},
      {"--config", ""},
      {"serve", "-config", "/nonexistent/c.json"},  // reading stops at "serve": the -config is never seen
  };
  for (const auto& args : cases) {
    SCOPED_TRACE("first arg: \"" + args.front() + "\"");
    Daemon daemon({.args = args});
    // write returns the full path of the file, which is the exact path expected after "Config: ".
    const std::string homeConfig = daemon.homeDir().write(
        ".config/kelv-ai/config.json", configFor(daemon.socketPath(), daemon.home() + "/m"));
    daemon.start();
    auto end = daemon.stop();
    EXPECT_EQ(end.status, 0);
    EXPECT_TRUE(end.out.starts_with("Config: " + homeConfig + "\n" + e2e::readyText(daemon.socketPath())))
        << end.out;
    EXPECT_EQ(end.err, "");
  }
}

// Both files exist but name different sockets, so the ready text on this daemon's socket shows
// that the home file was chosen.
TEST(ConfigSearch, HomeFileComesBeforeTheWorkingDirectory) {
  if (etcConfigExists()) GTEST_SKIP() << "/etc/kelv-ai/config.json exists on this machine";
  Daemon daemon({.args = std::vector<std::string>{}});
  const std::string homeConfig = daemon.homeDir().write(".config/kelv-ai/config.json",
                                                        configFor(daemon.socketPath(), daemon.home() + "/m"));
  daemon.homeDir().write("work/config.json", configFor(daemon.home() + "/other.sock", daemon.home() + "/m"));
  // With the working directory set to home/work, the relative "config.json" in the search resolves
  // to the file just written there.
  daemon.options().cwd = daemon.homeDir() / "work";
  daemon.start();
  auto end = daemon.stop();
  EXPECT_TRUE(end.out.starts_with("Config: " + homeConfig + "\n" + e2e::readyText(daemon.socketPath())))
      << end.out;
}

// Each text fails to load for a different reason: it is empty, truncated, not an object, has
// trailing data, a wrong type, a negative size or a duplicate name. The search must move on to the
// working directory's file without a word on stderr.
TEST(ConfigSearch, AHomeFileThatDoesNotLoadIsPassedOverSilently) {
  if (etcConfigExists()) GTEST_SKIP() << "/etc/kelv-ai/config.json exists on this machine";
  const std::vector<std::string> broken = {
      "",
      "{",
      "[]",
      "{} {}",
      R"({"socket_path": 5})",
      R"({"max_model_size_gb": -1})",
      R"({"models": [{"name": "m", "path": "/a"}, {"name": "m", "path": "/b"}]})",
  };
  for (const auto& text : broken) {
    SCOPED_TRACE("home file: " + text);
    Daemon daemon({.args = std::vector<std::string>{}});
    daemon.homeDir().write(".config/kelv-ai/config.json", text);
    daemon.homeDir().write("work/config.json", configFor(daemon.socketPath(), daemon.home() + "/m"));
    daemon.options().cwd = daemon.homeDir() / "work";
    daemon.start();
    auto end = daemon.stop();
    // The working directory's file is found as the relative path it is searched under.
    EXPECT_TRUE(end.out.starts_with("Config: config.json\n" + e2e::readyText(daemon.socketPath())))
        << end.out;
    EXPECT_EQ(end.err, "");
  }
}

TEST(ConfigFailures, ANamedFileThatDoesNotExistStopsStartUp) {
  Daemon daemon({.args = std::vector<std::string>{"-config", "/nonexistent/kelv/c.json"}});
  auto end = daemon.runToExit();
  EXPECT_EQ(end.status, 1);
  EXPECT_EQ(end.out, "");
  EXPECT_TRUE(end.err.starts_with("Cannot inspect config /nonexistent/kelv/c.json: ")) << end.err;
  EXPECT_NE(end.err.find("no such file or directory"), std::string::npos) << end.err;
  // The first newline being the last character means the message is exactly one line.
  EXPECT_EQ(end.err.find('\n'), end.err.size() - 1) << "one line expected: " << end.err;
}

// Files named with -config that exist but fail to load stop start-up with exit 1 and one stderr
// line giving the path and a reason.
TEST(ConfigFailures, ANamedFileThatDoesNotLoadStopsStartUp) {
  struct Case {
    std::string text;
    std::string reason;  // after "Cannot load config <path>: "; empty when the JSON reader words it
  };
  const std::vector<Case> cases = {
      {"", ""},
      {"{", ""},
      {"[1]", ""},
      {R"({"socket_path": 5})", ""},
      {R"({"agent": {"max_steps": 1.5}})", ""},
      {R"({"max_model_size_gb": -1})", "max_model_size_gb cannot be negative"},
      {R"({"models": [{"name": " ", "path": "/a"}]})", "each configured model requires name and path"},
      {R"({"models": [{"name": "m", "path": "/a"}, {"name": "m", "path": "/b"}]})",
       "configured model \"m\" is duplicated"},
      {R"({"models": [{"name": "m", "path": "/a", "llamacpp": {"threads": -2}}]})",
       "configured model \"m\" has a negative llama.cpp option"},
      {R"({"default_model": "M", "models": [{"name": "m", "path": "/a"}]})",
       "default_model \"M\" is not configured"},
      {R"({"agent": {"max_steps": -1}})", "agent.max_steps cannot be negative"},
      {R"({"agent": {"worker_model": "w"}})", "agent.worker_model \"w\" is not configured"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("file: " + c.text);
    Daemon daemon({.configText = c.text});
    auto end = daemon.runToExit();
    EXPECT_EQ(end.status, 1);
    EXPECT_EQ(end.out, "");
    const std::string prefix = "Cannot load config " + daemon.configPath() + ": ";
    // When the JSON reader words the reason, the test checks only three things. The prefix must be
    // present, at least one character must follow it besides the newline, and the message must be
    // a single line.
    if (c.reason.empty()) {
      EXPECT_TRUE(end.err.starts_with(prefix) && end.err.size() > prefix.size() + 1) << end.err;
      EXPECT_EQ(end.err.find('\n'), end.err.size() - 1) << "one line expected: " << end.err;
    } else {
      EXPECT_EQ(end.err, prefix + c.reason + "\n");
    }
  }
}

// The path exists, so the inspection step passes and the failure comes at loading, reported with
// the "Cannot load config" prefix.
TEST(ConfigFailures, ANamedDirectoryCannotBeLoaded) {
  Daemon daemon;
  daemon.options().args = std::vector<std::string>{"-config", daemon.home()};
  auto end = daemon.runToExit();
  EXPECT_EQ(end.status, 1);
  EXPECT_TRUE(end.err.starts_with("Cannot load config " + daemon.home() + ": ")) << end.err;
}

}  // namespace
