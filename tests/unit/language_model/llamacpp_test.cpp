#include "language_model/llamacpp.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "util/http.h"
#include "util/json.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using language_model::llamaCppBackend;
using language_model::LoadOptions;
using language_model::Options;
using language_model::ReadyLimits;

namespace {

// True when some child of this process has ended but was not reaped. Looks without reaping.
bool unreapedChild() {
  // WNOWAIT leaves the child waitable, so this peek does not take the reaping away from the code
  // under test.
  siginfo_t info{};
  // With no children at all, waitid fails (ECHILD), and that counts as "none unreaped".
  if (::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) != 0) return false;
  // With WNOHANG and nothing ended yet, waitid succeeds but leaves si_pid at zero.
  return info.si_pid != 0;
}

// Signal 0 only checks that the process exists. A zombie still exists, so for our own children
// this is true only once they have been reaped.
bool processGone(pid_t pid) {
  return ::kill(pid, 0) != 0 && errno == ESRCH;
}

// The iterator holds a descriptor of its own while it lists the directory. Each count therefore
// includes it, and comparing two counts cancels it out.
std::size_t openDescriptorCount() {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/fd"))
    ++count;
  return count;
}

// Every test runs the stand-in llama-server, found through PATH, with short readiness limits.
class LlamaCppTest : public ::testing::Test {
 protected:
  void SetUp() override {
    util::http::globalInit();
    std::string tmpl = (fs::temp_directory_path() / "llamacpp-test-XXXXXX").string();
    dir_ = ::mkdtemp(tmpl.data());
    const char* path = std::getenv("PATH");
    // An unset PATH is saved as an empty string, and TearDown sets it back to that.
    savedPath_ = path ? path : "";
    ::setenv("PATH", KELV_FAKES_BIN_DIR, 1);
    // The log sits inside the scratch directory, so every test starts with no events.
    logPath_ = dir_ / "llama.log";
    ::setenv("KELV_FAKE_LLAMA_LOG", logPath_.c_str(), 1);
  }
  void TearDown() override {
    ::setenv("PATH", savedPath_.c_str(), 1);
    ::unsetenv("KELV_FAKE_LLAMA_LOG");
    fs::remove_all(dir_);
    // Every test must leave its children reaped. An unreaped child here means a Close or failed
    // load skipped the wait.
    EXPECT_FALSE(unreapedChild());
  }

  // A model file whose content tells the stand-in how to behave.
  std::string model(const std::string& name, const std::string& behaviour = "") {
    fs::path file = dir_ / name;
    std::ofstream(file) << behaviour;
    return file.string();
  }

  // Lines that do not parse as JSON are skipped. Events come back in the order they were logged.
  std::vector<util::json::Value> events(const std::string& kind) {
    std::vector<util::json::Value> found;
    std::ifstream in(logPath_);
    std::string line;
    while (std::getline(in, line)) {
      auto event = util::json::parse(line);
      if (event && (*event)["event"] == kind) found.push_back(*event);
    }
    return found;
  }
  std::vector<pid_t> startedPids() {
    std::vector<pid_t> pids;
    for (const auto& event : events("start"))
      pids.push_back(event["pid"].get<pid_t>());
    return pids;
  }
  // The requests that the most recently started stand-in received on `path`.
  std::vector<util::json::Value> requests(const std::string& path) {
    std::vector<util::json::Value> found;
    auto pids = startedPids();
    for (auto& event : events("request")) {
      if (event["path"] == path && !pids.empty() && event["pid"] == pids.back()) found.push_back(event);
    }
    return found;
  }

  // Another program may take the port between its release and the child's bind, and the child then cannot
  // bind it. That race is accepted by design; a load that lost it is simply made again here, so that tests
  // running side by side do not fail each other.
  util::Result<std::shared_ptr<language_model::Model>> load(const std::string& path,
                                                            ReadyLimits limits = kPatient,
                                                            const LoadOptions& options = {}) {
    // There are at most five attempts. Success, or any error other than a lost bind, is returned
    // at once.
    for (int attempt = 1;; ++attempt) {
      auto loaded = llamaCppBackend(limits).LoadWithOptions(path, options);
      if (loaded || attempt == 5 || loaded.error().text().find("couldn't bind") == std::string::npos) {
        return loaded;
      }
    }
  }

  // Loads that should succeed get plenty of time (a busy machine starts the stand-in slowly); loads that
  // should time out get little.
  static constexpr ReadyLimits kPatient{60s, 500ms, 50ms};
  static constexpr ReadyLimits kShort{1500ms, 500ms, 50ms};
  fs::path dir_;
  fs::path logPath_;
  std::string savedPath_;
};

// The fields map to n_predict, temperature and top_p, as RequestBodiesAreExactJson shows in the
// request body.
const Options kOptions{512, 0.7, 0.9};

// One answer of a stand-in that answers its requests in turn, and what the caller should make of it.
struct ScriptedAnswer {
  int status;
  std::string body;
  // For a failing answer, result holds only the start of the error text, because decode errors
  // carry a parser message after it.
  std::string result;  // or the error's start when `fails`
  bool fails = false;
};

// The model-file behaviour that makes the stand-in give these answers in this order.
std::string scripted(const std::vector<ScriptedAnswer>& answers) {
  util::json::Value statuses = util::json::Value::array();
  util::json::Value bodies = util::json::Value::array();
  for (const auto& answer : answers) {
    statuses.push_back(answer.status);
    bodies.push_back(answer.body);
  }
  return util::json::encode(util::json::Value{{"statuses", statuses}, {"bodies", bodies}});
}

}  // namespace

// LoadOptions lists, in order, context, GPU layers, threads, batch and flash-attention. A number
// becomes a flag only when it is positive. So {0, 0, -2, 64, false} yields just "-b 64", and -1 or
// 0 drop their flag. The path with a space stays one argument.
TEST(LlamaCppArguments, OptionalFlagsInOrderOnlyWhenSet) {
  struct Case {
    LoadOptions options;
    std::vector<std::string> tail;  // after --no-webui
  };
  const std::vector<Case> cases = {
      {{}, {}},
      {{4096, -1, 0, 0, true}, {"-c", "4096", "--flash-attn", "on"}},
      {{2048, 33, 8, 512, true}, {"-c", "2048", "-ngl", "33", "-t", "8", "-b", "512", "--flash-attn", "on"}},
      {{0, 0, -2, 64, false}, {"-b", "64"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> want = {"-m",   "models/a b.gguf", "--host", "127.0.0.1", "--port",
                                     "8080", "--no-webui"};
    want.insert(want.end(), c.tail.begin(), c.tail.end());
    EXPECT_EQ(llamaCppBackend::arguments("models/a b.gguf", 8080, c.options), want);
  }
}

// Write reports the full length even when it keeps less. 5000 + 5000 bytes overflow 8192 by 1808,
// so 3192 'a's remain. A single 20003-byte write keeps only its last 8192 bytes: 8189 'c's and
// "end".
TEST(LockedBuffer, KeepsTheLast8192Bytes) {
  language_model::lockedBuffer buffer;
  EXPECT_EQ(buffer.Write(std::string(5000, 'a')), 5000u);
  EXPECT_EQ(buffer.Write(std::string(5000, 'b')), 5000u);
  EXPECT_EQ(buffer.String(), std::string(3192, 'a') + std::string(5000, 'b'));
  EXPECT_EQ(buffer.Write(std::string(20000, 'c') + "end"), 20003u);
  EXPECT_EQ(buffer.String(), std::string(8189, 'c') + "end");
}

TEST_F(LlamaCppTest, AWrapperThatStartsTheServerAsItsOwnChildLoads) {
  // The listener then belongs to the wrapper's child, which still counts as ours.
  fs::path bin = dir_ / "bin";
  fs::create_directory(bin);
  std::ofstream(bin / "llama-server") << "#!/bin/sh\n" << KELV_FAKES_BIN_DIR << "/llama-server \"$@\"\n";
  // owner_all includes the execute bit, without which the lookup through PATH would skip the
  // wrapper.
  fs::permissions(bin / "llama-server", fs::perms::owner_all);
  ::setenv("PATH", bin.c_str(), 1);

  auto loaded = load(model("wrapped.gguf"), ReadyLimits{60s, 500ms, 50ms});
  ASSERT_TRUE(loaded) << loaded.error().text();
  auto reply = (*loaded)->Chat("hello");
  ASSERT_TRUE(reply) << reply.error().text();
  EXPECT_EQ(*reply, "echo: hello");
  pid_t server = startedPids().back();
  (*loaded)->Close();
  // This polls for up to 6000 × 10 ms = 60 s, because the grandchild is not reaped by Close and
  // ends on its own time.
  for (int i = 0; i < 6000 && !processGone(server); ++i)
    std::this_thread::sleep_for(10ms);  // the server notices that its parent is gone
  EXPECT_TRUE(processGone(server));
}

TEST_F(LlamaCppTest, LoadsAndServesThenCloseStopsTheChild) {
  std::string path = model("plain.gguf");
  auto loaded = load(path);
  ASSERT_TRUE(loaded) << loaded.error().text();

  auto starts = events("start");
  std::vector<std::string> args = starts.back()["args"];
  // The seven arguments are exactly those from LlamaCppArguments with no optional flags. The port
  // at index 5 is chosen by the backend, so it is read back rather than fixed.
  ASSERT_EQ(args.size(), 7u);
  EXPECT_EQ(args,
            (std::vector<std::string>{"-m", path, "--host", "127.0.0.1", "--port", args[5], "--no-webui"}));
  auto* model = dynamic_cast<language_model::llamaCppModel*>(loaded->get());
  ASSERT_NE(model, nullptr);
  EXPECT_EQ(model->baseURL(), "http://127.0.0.1:" + args[5]);

  auto completion = (*loaded)->Generate(std::stop_token(), "2+2", kOptions);
  ASSERT_TRUE(completion) << completion.error().text();
  EXPECT_EQ(*completion, "echo: 2+2");
  auto reply = (*loaded)->Chat("hello");
  ASSERT_TRUE(reply) << reply.error().text();
  EXPECT_EQ(*reply, "echo: hello");

  pid_t pid = starts.back()["pid"];
  (*loaded)->Close();
  // This is checked straight after Close, with no polling, so Close must both stop and reap the
  // child before it returns.
  EXPECT_TRUE(processGone(pid));
  (*loaded)->Close();  // a second close does nothing

  // Whoever listens on the port later never hears from the closed model.
  httplib::Server stranger;
  std::atomic<int> heard{0};
  // This handler runs before routing for every incoming request, so any request the closed model
  // sent to this port would be counted.
  stranger.set_pre_routing_handler([&heard](const httplib::Request&, httplib::Response&) {
    ++heard;
    return httplib::Server::HandlerResponse::Unhandled;
  });
  // Binding the same port succeeds only because Close released it.
  ASSERT_TRUE(stranger.bind_to_port("127.0.0.1", std::stoi(args[5])));
  std::thread serving([&stranger] { stranger.listen_after_bind(); });
  while (!stranger.is_running())
    std::this_thread::sleep_for(1ms);

  auto afterClose = (*loaded)->Generate(std::stop_token(), "x", kOptions);
  ASSERT_FALSE(afterClose);
  EXPECT_TRUE(afterClose.error().text().starts_with("llamacpp: generate request: "))
      << afterClose.error().text();
  auto chatAfterClose = (*loaded)->Chat("x");
  ASSERT_FALSE(chatAfterClose);
  EXPECT_TRUE(chatAfterClose.error().text().starts_with("llamacpp: chat request: "))
      << chatAfterClose.error().text();
  stranger.stop();
  serving.join();
  // Both calls after Close fail with their request error, and none of them reached the new
  // listener.
  EXPECT_EQ(heard.load(), 0);
}

TEST_F(LlamaCppTest, LaunchOptionsAndRelativePathReachTheChild) {
  std::string path = model("opts.gguf");
  // The relative path must reach the child exactly as given, without being resolved to an absolute
  // path.
  std::string relative = fs::relative(path, fs::current_path()).string();
  auto loaded = load(relative, kPatient, LoadOptions{4096, -1, 0, 0, true});
  ASSERT_TRUE(loaded) << loaded.error().text();
  std::vector<std::string> args = events("start").back()["args"];
  EXPECT_EQ(args, (std::vector<std::string>{"-m", relative, "--host", "127.0.0.1", "--port", args[5],
                                            "--no-webui", "-c", "4096", "--flash-attn", "on"}));
  (*loaded)->Close();
}

TEST_F(LlamaCppTest, WaitsThroughNotReadyAnswers) {
  std::string path = model("slow.gguf", R"({"health_503_count":4})");
  auto start = std::chrono::steady_clock::now();
  auto loaded = load(path, ReadyLimits{30s, 500ms, 100ms});
  auto elapsed = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(loaded) << loaded.error().text();
  EXPECT_EQ(requests("/health").size(), 5u);
  EXPECT_GE(elapsed, 400ms);  // a pause after each of the four answers that were not ready
  (*loaded)->Close();
}

TEST_F(LlamaCppTest, FailedLoadsReportAndLeaveNoChild) {
  const std::string bigTail = std::string(20000, 'x') + " last words ";
  struct Case {
    std::string name;
    std::string behaviour;
    // Leading and trailing whitespace of the child's stderr is dropped. When nothing is left, the
    // hint in parentheses is used instead.
    std::string errorAfterPath;  // the error is "llamacpp: <kind> \"<path>\"" followed by this
    std::string kind;
  };
  const std::vector<Case> cases = {
      {"exit-text", R"({"stderr":"\n  error: unknown model architecture\n","exit_status":1})",
       ": error: unknown model architecture", "llama-server exited while loading"},
      {"exit-silent", R"({"exit_status":3})", " (the model may not fit in available RAM/VRAM)",
       "llama-server exited while loading"},
      {"never-ready", R"({"never_ready":true,"stderr":"loading tensors\n"})", ": loading tensors",
       "timed out loading"},
      {"no-answer", R"({"no_listen":true})", " (the model may not fit in available RAM/VRAM)",
       "timed out loading"},
      // Ended by a signal, before listening or while answering 503: the wait ends at once all the same.
      {"killed", R"({"die_signal":15,"stderr":"bye"})", ": bye", "llama-server exited while loading"},
      {"crashed", R"({"die_signal":9,"exit_after_ms":300,"never_ready":true})",
       " (the model may not fit in available RAM/VRAM)", "llama-server exited while loading"},
      {"big-tail", util::json::encode(util::json::Value{{"stderr", bigTail}, {"never_ready", true}}),
       ": " + std::string(8192 - 12, 'x') + " last words", "timed out loading"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = model(c.name + ".gguf", c.behaviour);
    std::size_t before = startedPids().size();
    auto start = std::chrono::steady_clock::now();
    // The exits must end the wait long before this limit.
    ReadyLimits limits = c.kind == "timed out loading" ? kShort : kPatient;
    auto loaded = load(path, limits);
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().text(), "llamacpp: " + c.kind + " \"" + path + "\"" + c.errorAfterPath);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
    auto pids = startedPids();
    // Retries after a lost bind can add more than one start. Every one of them must be gone.
    ASSERT_GT(pids.size(), before);
    for (std::size_t i = before; i < pids.size(); ++i)
      EXPECT_TRUE(processGone(pids[i]));
  }
}

TEST_F(LlamaCppTest, NothingStartsWithoutFileOrProgram) {
  std::string missing = (dir_ / "missing.gguf").string();
  auto loaded = load(missing);
  ASSERT_FALSE(loaded);
  // A missing file is reported from the stat call, before any search for the program.
  EXPECT_EQ(loaded.error().text(),
            "llamacpp: model \"" + missing + "\": stat " + missing + ": no such file or directory");

  std::string path = model("fine.gguf");
  std::string relativeFakes = fs::relative(KELV_FAKES_BIN_DIR, fs::current_path()).string();
  for (const std::string& searchPath : {dir_.string(), std::string(), relativeFakes}) {
    ::setenv("PATH", searchPath.c_str(), 1);
    loaded = load(path);
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().text(), "llamacpp: llama-server not found (install llama-cpp)") << searchPath;
  }
  EXPECT_TRUE(events("start").empty());

  // Found, but not something the system can run.
  fs::path broken = dir_ / "llama-server";
  std::ofstream(broken) << "not a program";
  fs::permissions(broken, fs::perms::owner_all);
  ::setenv("PATH", dir_.c_str(), 1);
  loaded = load(path);
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().text(),
            "llamacpp: start llama-server: fork/exec " + broken.string() + ": exec format error");
}

TEST_F(LlamaCppTest, RequestBodiesAreExactJson) {
  auto loaded = load(model("bodies.gguf"));
  ASSERT_TRUE(loaded) << loaded.error().text();
  // The prompt holds HTML-sensitive characters, a quote, a backslash, a newline and the invalid
  // UTF-8 byte 0xFF.
  const std::string prompt = "a<b> & \"q\" \\ \n\xff end";

  auto completion = (*loaded)->Generate(std::stop_token(), prompt, Options{64, 0.7, 0.9});
  ASSERT_TRUE(completion) << completion.error().text();
  // The echo carries EF BF BD, the UTF-8 form of U+FFFD, in place of 0xFF. The invalid byte was
  // replaced before sending.
  EXPECT_EQ(*completion, "echo: a<b> & \"q\" \\ \n\xEF\xBF\xBD end");
  auto sent = requests("/completion");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["method"], "POST");
  EXPECT_EQ(sent[0]["content_type"], "application/json");
  EXPECT_EQ(sent[0]["body"],
            R"({"n_predict":64,"prompt":"a\u003cb\u003e \u0026 \"q\" \\ \n\ufffd end","stream":false,)"
            R"("temperature":0.7,"top_p":0.9})");

  auto reply = (*loaded)->Chat(prompt);
  ASSERT_TRUE(reply) << reply.error().text();
  sent = requests("/v1/chat/completions");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["content_type"], "application/json");
  // The chat body has no n_predict. The prompt goes in as a single user message.
  EXPECT_EQ(sent[0]["body"],
            R"({"messages":[{"content":"a\u003cb\u003e \u0026 \"q\" \\ \n\ufffd end","role":"user"}],)"
            R"("stream":false,"temperature":0.7,"top_p":0.9})");
  (*loaded)->Close();
}

// A key that differs only in case is used when there is no exact match, and an exact match wins. A
// missing or null content yields "". Only the first of two concatenated JSON values is read. A
// content that is not a string, or a body that is not an object, is a decode error.
TEST_F(LlamaCppTest, CompletionAnswers) {
  using Case = ScriptedAnswer;
  const std::vector<Case> cases = {
      {200, R"({"content":"4","stop":true})", "4"},
      {200, R"({"Content":"x"})", "x"},
      {200, R"({"CONTENT":"upper","content":"exact"})", "exact"},
      {200, R"({})", ""},
      {200, R"({"content":null})", ""},
      {200, R"({"content":"first"} {"content":"second"})", "first"},
      {200, R"(null)", ""},
      {200, R"({"content":5})", "llamacpp: decode response: ", true},
      {200, R"([1,2])", "llamacpp: decode response: ", true},
      {200, R"(not json)", "llamacpp: decode response: ", true},
      {500, R"({"content":"ignored"})", "llamacpp: generate returned HTTP 500 Internal Server Error", true},
      {503, R"({})", "llamacpp: generate returned HTTP 503 Service Unavailable", true},
  };
  const std::string behaviour = scripted(cases);
  auto loaded = load(model("answers.gguf", behaviour));
  ASSERT_TRUE(loaded) << loaded.error().text();
  for (const auto& c : cases) {
    auto result = (*loaded)->Generate(std::stop_token(), "p", kOptions);
    if (c.fails) {
      ASSERT_FALSE(result) << c.body;
      EXPECT_TRUE(result.error().text().starts_with(c.result)) << c.body << ": " << result.error().text();
      // For non-200 answers the whole error is fixed. The body is never read, and the status text
      // is added to the code.
      if (c.status != 200) {
        EXPECT_EQ(result.error().text(), c.result);
      }
    } else {
      ASSERT_TRUE(result) << c.body << ": " << result.error().text();
      EXPECT_EQ(*result, c.result) << c.body;
    }
  }
  (*loaded)->Close();
}

// Only the first choice is used, and keys match without regard to case. A missing or null message
// gives "", while no choices at all is a separate error.
TEST_F(LlamaCppTest, ChatAnswers) {
  using Case = ScriptedAnswer;
  const std::vector<Case> cases = {
      {200, R"({"choices":[{"message":{"content":"hi","role":"assistant"}},{"message":{"content":"2nd"}}]})",
       "hi"},
      {200, R"({"Choices":[{"MESSAGE":{"Content":"case"}}]})", "case"},
      {200, R"({"choices":[{"message":{}}]})", ""},
      {200, R"({"choices":[{"message":null}]})", ""},
      {200, R"({"choices":[]})", "llamacpp: chat response has no choices", true},
      {200, R"({"choices":null})", "llamacpp: chat response has no choices", true},
      {200, R"({})", "llamacpp: chat response has no choices", true},
      {200, R"({"choices":[{"message":{"content":7}}]})", "llamacpp: decode chat response: ", true},
      {200, R"({"choices":"x"})", "llamacpp: decode chat response: ", true},
      {200, R"(<html>)", "llamacpp: decode chat response: ", true},
      {500, R"({})", "llamacpp: chat returned HTTP 500 Internal Server Error", true},
  };
  const std::string behaviour = scripted(cases);
  auto loaded = load(model("chat.gguf", behaviour));
  ASSERT_TRUE(loaded) << loaded.error().text();
  for (const auto& c : cases) {
    auto result = (*loaded)->Chat("p");
    if (c.fails) {
      ASSERT_FALSE(result) << c.body;
      EXPECT_TRUE(result.error().text().starts_with(c.result)) << c.body << ": " << result.error().text();
    } else {
      ASSERT_TRUE(result) << c.body << ": " << result.error().text();
      EXPECT_EQ(*result, c.result) << c.body;
    }
  }
  (*loaded)->Close();
}

TEST_F(LlamaCppTest, ChildThatDiesIsNoticedByTheNextRequestAndReapedByClose) {
  auto loaded = load(model("dies.gguf"));
  ASSERT_TRUE(loaded) << loaded.error().text();
  pid_t pid = startedPids().back();
  // The child is killed behind the backend's back, so only the next request can find out.
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  // The request must meet a dead child, so wait for the death (a zombie) before sending it.
  for (int i = 0; i < 6000 && !unreapedChild(); ++i)
    std::this_thread::sleep_for(10ms);
  // Zombies are not accepted by the connection, so the request below fails instead of reaching a
  // half-dead server.
  ASSERT_TRUE(unreapedChild());
  auto result = (*loaded)->Generate(std::stop_token(), "x", kOptions);
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().text().starts_with("llamacpp: generate request: ")) << result.error().text();
  (*loaded)->Close();
  // Close must reap a child that had already died on its own.
  EXPECT_FALSE(unreapedChild());
}

TEST_F(LlamaCppTest, ChildInheritsNoDescriptorOfOurs) {
  // A descriptor a careless library left without close-on-exec must not reach the child either.
  fs::path marker = dir_ / "marker";
  // The descriptor is opened without O_CLOEXEC and kept open across the load.
  int leaky = ::open(marker.c_str(), O_WRONLY | O_CREAT, 0600);
  ASSERT_GE(leaky, 0);
  auto loaded = load(model("fds.gguf"));
  ::close(leaky);
  ASSERT_TRUE(loaded) << loaded.error().text();
  pid_t pid = startedPids().back();
  fs::path fdDir = "/proc/" + std::to_string(pid) + "/fd";
  EXPECT_EQ(fs::read_symlink(fdDir / "0"), "/dev/null");
  EXPECT_EQ(fs::read_symlink(fdDir / "1"), "/dev/null");
  // stderr is a pipe, which is where the load errors' stderr tails come from. stdin and stdout go
  // to /dev/null.
  EXPECT_TRUE(fs::read_symlink(fdDir / "2").string().starts_with("pipe:"));
  for (const auto& entry : fs::directory_iterator(fdDir)) {
    std::error_code ec;
    // Entries can vanish while the directory is being listed, so errors are collected instead of
    // thrown.
    auto target = fs::read_symlink(entry.path(), ec);
    EXPECT_NE(target, marker) << entry.path();
    EXPECT_NE(target, logPath_) << entry.path();  // the log is opened and closed per line
  }
  (*loaded)->Close();
}

TEST_F(LlamaCppTest, ConcurrentLoadsAndClosesLeakNothing) {
  std::string healthy = model("healthy.gguf");
  std::string failing = model("failing.gguf", R"({"stderr":"no","exit_status":1})");
  std::size_t descriptorsBefore = openDescriptorCount();
  std::mutex mu;
  std::vector<std::string> problems;
  auto problem = [&](std::string text) {
    std::lock_guard lock(mu);
    problems.push_back(std::move(text));
  };
  std::vector<std::thread> threads;
  // There are 8 threads × 3 rounds = 24 loads. Threads 3 and 7 (t % 4 == 3) load the model that
  // exits, and the other six load, generate and close.
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 3; ++round) {
        auto loaded = load(t % 4 == 3 ? failing : healthy);
        if (t % 4 == 3) {
          if (loaded) problem("the failing model loaded");
          if (!loaded && !loaded.error().text().ends_with("\": no")) problem(loaded.error().text());
          continue;
        }
        if (!loaded) {
          problem(loaded.error().text());
          continue;
        }
        std::string prompt = "t" + std::to_string(t);
        auto completion = (*loaded)->Generate(std::stop_token(), prompt, kOptions);
        if (!completion) problem(completion.error().text());
        if (completion && *completion != "echo: " + prompt) problem("wrong completion " + *completion);
        // Several holders closing the same model at once.
        std::thread other([model = *loaded] { model->Close(); });
        (*loaded)->Close();
        other.join();
      }
    });
  }
  for (auto& thread : threads)
    thread.join();
  EXPECT_EQ(problems, std::vector<std::string>{});
  // Every pipe and socket opened by the 24 loads is closed again.
  EXPECT_EQ(openDescriptorCount(), descriptorsBefore);
  auto pids = startedPids();
  EXPECT_GE(pids.size(), 24u);
  for (pid_t pid : pids)
    EXPECT_TRUE(processGone(pid)) << pid;
}

TEST_F(LlamaCppTest, ClosingAllServersEndsALoadStillWaitingForReadiness) {
  // Ready never, and with a limit far beyond the wait below: only closing the model can end this load.
  const std::string path = model("loading.gguf", R"({"never_ready":true})");
  auto startLoad = [&] {
    // This runs on its own thread, so the test can call closeAllServers while LoadWithOptions is
    // still waiting.
    return std::async(std::launch::async, [&] {
      return llamaCppBackend(ReadyLimits{600s, 500ms, 50ms}).LoadWithOptions(path, {});
    });
  };
  auto loading = startLoad();
  // Until the child is listening and the load is probing it. A load that lost its port (see load()) is made
  // again.
  for (int i = 0; i < 6000 && requests("/health").empty(); ++i) {
    // A load that finishes before the first health probe can only have lost its port. Any other
    // early result fails the test.
    if (loading.wait_for(0s) == std::future_status::ready) {
      auto lost = loading.get();
      ASSERT_FALSE(lost);
      ASSERT_NE(lost.error().text().find("couldn't bind"), std::string::npos) << lost.error().text();
      loading = startLoad();
    }
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_FALSE(requests("/health").empty()) << "the stand-in never got a readiness probe";
  const pid_t pid = startedPids().back();

  // The expected error text below shows what this does to the waiting load: it reports the child
  // as exited, with the reason "model is closed".
  language_model::closeAllServers();
  if (loading.wait_for(60s) != std::future_status::ready) {
    ADD_FAILURE() << "the load went on waiting after its server was closed";
    ::kill(pid, SIGKILL);  // still our unreaped child: ending it ends the load
  }
  auto loaded = loading.get();
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().text(),
            "llamacpp: llama-server exited while loading \"" + path + "\": model is closed");
  // The child was stopped and reaped as part of ending the load.
  EXPECT_TRUE(processGone(pid));
}

TEST_F(LlamaCppTest, LastHolderReleasingAnUnclosedModelStopsItsChild) {
  {
    auto loaded = load(model("dropped.gguf"));
    ASSERT_TRUE(loaded) << loaded.error().text();
  }
  // Dropping the last shared_ptr without Close is enough to stop and reap the child.
  EXPECT_TRUE(processGone(startedPids().back()));
}

TEST(ListenerOwner, OnlyTheProcessHoldingTheListenerOwnsIt) {
  httplib::Server server;
  // The port is held by this test process itself, so getpid() must own it.
  int port = server.bind_to_any_port("127.0.0.1");
  ASSERT_GT(port, 0);
  util::process::SpawnOptions options;
  options.argv = {"/bin/sleep", "30"};
  auto other = util::process::Child::spawn(options);
  ASSERT_TRUE(other) << other.error().text();

  EXPECT_TRUE(language_model::listenerOwnedBy(port, ::getpid()));
  // A live process that merely exists, without holding the socket, does not own the listener.
  EXPECT_FALSE(language_model::listenerOwnedBy(port, other->pid()));
  server.stop();
  other->kill();
  // The sleep child is reaped here, because this test has no fixture TearDown to check for it.
  other->wait();
  // Once the listener is stopped and the other process is reaped, it still does not own the port.
  EXPECT_FALSE(language_model::listenerOwnedBy(port, other->pid()));
}
