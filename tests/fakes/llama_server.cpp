// A stand-in for `llama-server`, for tests only. Put its directory first on PATH.
//
// Command line, checked strictly (anything else: a message on standard error and exit status 1):
//   llama-server -m <path> --host 127.0.0.1 --port <n> --no-webui [-c <n>] [-ngl <n>] [-t <n>] [-b <n>]
//                [--flash-attn on]
// It serves GET /health, POST /completion and POST /v1/chat/completions on 127.0.0.1:<n>.
//
// Behaviour comes from the model file given with -m. An empty file, one that cannot be read, or one that
// does not hold a JSON object gives a healthy server that echoes: a completion answers
//   {"content":"echo: <prompt>","stop":true,"tokens_predicted":<n_predict>}
// and a chat answers with one choice whose message content is "echo: <content of the last user message>".
// A JSON object in the file may hold (all optional):
//   "stderr": text           written to standard error at start
//   "exit_status": n         exit with status n, "exit_after_ms" after start
//   "die_signal": n          kill itself with signal n, "exit_after_ms" after start
//   "exit_after_ms": n       (default 0: at once, before the port is opened)
//   "no_listen": true        never open the port: no answer at all
//   "never_ready": true      /health always answers 503
//   "ready_after_ms": n      /health answers 503 until n ms after start
//   "health_503_count": n    the first n /health requests answer 503
//   "ready_when_exists": p   /health answers 503 until a file exists at path p (the test's signal)
//   "status": n              status of every completion and chat answer (default 200)
//   "statuses": [n, ...]     statuses of the first answers of each endpoint, then "status"
//   "content": text          the completion content and chat reply, in place of the echo
//   "replies": [text, ...]   successive contents of each endpoint; the last one repeats
//   "body": text             the raw body of every completion and chat answer, in place of the JSON
//   "bodies": [text, ...]    raw bodies of the first answers of each endpoint, then "body" (or the JSON)
//   "delay_ms": n            pause before every completion and chat answer
//   "delays_ms": [n, ...]    pauses before the first answers of each endpoint, then "delay_ms"
//   "answer_when_exists": p  every completion and chat answer waits until a file exists at path p (at most
//                            60 s)
// Lists are indexed by the endpoint's own count of requests (completions and chats counted apart).
//
// Log: when the environment variable KELV_FAKE_LLAMA_LOG names a file, one JSON object per line is appended
// (each line in a single write, so several instances can share the file):
//   {"args":[...],"event":"start","pid":n}          the arguments after the program name
//   {"body":"...","content_type":"...","event":"request","method":"POST","path":"/completion","pid":n}
// Every request is logged, including unknown paths, before it is answered.
//
// It exits when its parent is gone, so a test that dies leaves no server behind.
#include <httplib.h>

#include <fcntl.h>
#include <unistd.h>
#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "util/json.h"

namespace {

using Clock = std::chrono::steady_clock;
using util::json::Value;

const Clock::time_point started = Clock::now();

[[noreturn]] void usage(const std::string& message) {
  std::cerr << "error: " << message << "\n" << std::flush;
  std::_Exit(1);
}

void logEvent(Value event);

void logRequest(const httplib::Request& req) {
  logEvent(Value{{"event", "request"},
                 {"method", req.method},
                 {"path", req.path},
                 {"content_type", req.get_header_value("Content-Type")},
                 {"body", req.body}});
}

void logEvent(Value event) {
  const char* path = std::getenv("KELV_FAKE_LLAMA_LOG");
  if (!path || !*path) return;
  event["pid"] = static_cast<std::int64_t>(::getpid());
  std::string line = util::json::encode(event) + "\n";
  int fd = ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return;
  [[maybe_unused]] auto written = ::write(fd, line.data(), line.size());
  ::close(fd);
}

struct Flags {
  std::string model;
  int port = 0;
};

bool positive(const std::string& text) {
  if (text.empty() || text.size() > 9) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return std::stol(text) > 0;
}

Flags parseFlags(const std::vector<std::string>& args) {
  Flags flags;
  bool host = false;
  bool noWebui = false;
  std::vector<std::string> seen;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& flag = args[i];
    static const std::vector<std::string> known = {"-m",   "--host", "--port", "--no-webui",  "-c",
                                                   "-ngl", "-t",     "-b",     "--flash-attn"};
    if (std::find(known.begin(), known.end(), flag) == known.end()) usage("unknown argument: " + flag);
    for (const auto& earlier : seen) {
      if (earlier == flag) usage("repeated argument " + flag);
    }
    seen.push_back(flag);
    if (flag == "--no-webui") {
      noWebui = true;
      continue;
    }
    if (i + 1 >= args.size()) usage("missing value for " + flag);
    const std::string& value = args[++i];
    if (flag == "-m") {
      flags.model = value;
    } else if (flag == "--host") {
      if (value != "127.0.0.1") usage("unexpected host " + value);
      host = true;
    } else if (flag == "--port") {
      if (!positive(value) || std::stol(value) > 65535) usage("invalid port " + value);
      flags.port = std::stoi(value);
    } else if (flag == "-c" || flag == "-ngl" || flag == "-t" || flag == "-b") {
      if (!positive(value)) usage("invalid value for " + flag + ": " + value);
    } else if (flag == "--flash-attn") {
      if (value != "on") usage("invalid value for --flash-attn: " + value);
    }
  }
  if (flags.model.empty() || !host || flags.port == 0 || !noWebui) {
    usage("-m, --host, --port and --no-webui are required");
  }
  return flags;
}

// What the model file asks for.
struct Behaviour {
  Value config = Value::object();

  std::int64_t integer(const char* key, std::int64_t fallback) const {
    auto it = config.find(key);
    return it != config.end() && it->is_number() ? it->get<std::int64_t>() : fallback;
  }
  bool flag(const char* key) const {
    auto it = config.find(key);
    return it != config.end() && it->is_boolean() && it->get<bool>();
  }
  std::optional<std::string> text(const char* key) const {
    auto it = config.find(key);
    if (it == config.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  }
  // Element `index` of the list `key`, if it has one.
  std::optional<Value> item(const char* key, std::size_t index) const {
    auto it = config.find(key);
    if (it == config.end() || !it->is_array() || it->empty()) return std::nullopt;
    if (index < it->size()) return (*it)[index];
    return std::nullopt;
  }
};

Behaviour readBehaviour(const std::string& path) {
  Behaviour behaviour;
  // Only the head of the file: tests also hand over large sparse "models", which hold no behaviour.
  std::ifstream in(path, std::ios::binary);
  std::string content(1 << 20, '\0');
  in.read(content.data(), static_cast<std::streamsize>(content.size()));
  content.resize(static_cast<std::size_t>(in.gcount()));
  auto parsed = util::json::parse(content);
  if (parsed && parsed->is_object()) behaviour.config = *parsed;
  return behaviour;
}

void watchParent() {
  std::thread([] {
    pid_t parent = ::getppid();
    for (;;) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      if (::getppid() != parent) std::_Exit(0);
    }
  }).detach();
}

void scheduleEnd(const Behaviour& behaviour) {
  bool exits = behaviour.config.contains("exit_status");
  bool dies = behaviour.config.contains("die_signal");
  if (!exits && !dies) return;
  auto after = std::chrono::milliseconds(behaviour.integer("exit_after_ms", 0));
  int status = static_cast<int>(behaviour.integer("exit_status", 0));
  int signal = static_cast<int>(behaviour.integer("die_signal", 0));
  auto end = [=] {
    if (dies) {
      std::signal(signal, SIG_DFL);
      ::kill(::getpid(), signal);
      std::this_thread::sleep_for(std::chrono::seconds(5));
    }
    std::_Exit(status);
  };
  // Without a delay it ends before it ever listens, as a program that fails while loading does.
  if (after.count() == 0) end();
  std::thread([=] {
    std::this_thread::sleep_for(after);
    end();
  }).detach();
}

// True when `key` names a path at which no file exists yet.
bool awaited(const Behaviour& behaviour, const char* key) {
  auto path = behaviour.text(key);
  return path && ::access(path->c_str(), F_OK) != 0;
}

// The answer of the index-th request to one inference endpoint.
struct Answer {
  int status = 200;
  std::chrono::milliseconds delay{0};
  std::optional<std::string> content;
  std::optional<std::string> body;
};

Answer answerFor(const Behaviour& behaviour, std::size_t index) {
  Answer answer;
  answer.status = static_cast<int>(behaviour.integer("status", 200));
  if (auto status = behaviour.item("statuses", index); status && status->is_number()) {
    answer.status = status->get<int>();
  }
  answer.delay = std::chrono::milliseconds(behaviour.integer("delay_ms", 0));
  if (auto delay = behaviour.item("delays_ms", index); delay && delay->is_number()) {
    answer.delay = std::chrono::milliseconds(delay->get<std::int64_t>());
  }
  answer.content = behaviour.text("content");
  if (behaviour.config.contains("replies") && behaviour.config["replies"].is_array() &&
      !behaviour.config["replies"].empty()) {
    const Value& replies = behaviour.config["replies"];
    const Value& reply = replies[std::min(index, replies.size() - 1)];
    if (reply.is_string()) answer.content = reply.get<std::string>();
  }
  answer.body = behaviour.text("body");
  if (auto body = behaviour.item("bodies", index); body && body->is_string())
    answer.body = body->get<std::string>();
  return answer;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  logEvent(Value{{"event", "start"}, {"args", args}});
  Flags flags = parseFlags(args);
  watchParent();

  Behaviour behaviour = readBehaviour(flags.model);
  if (auto text = behaviour.text("stderr")) {
    std::cerr << *text << std::flush;
  }
  scheduleEnd(behaviour);
  if (behaviour.flag("no_listen")) {
    for (;;)
      ::pause();
  }

  std::mutex mu;
  std::size_t healthCount = 0;
  std::size_t completionCount = 0;
  std::size_t chatCount = 0;

  // Logs the request, waits and sets the status of the answer with this endpoint's next index. A raw body
  // is sent at once (nothing returned); otherwise the caller builds the JSON answer.
  auto beginAnswer = [&](const httplib::Request& req, httplib::Response& res,
                         std::size_t& counter) -> std::optional<Answer> {
    logRequest(req);
    std::size_t index;
    {
      std::lock_guard lock(mu);
      index = counter++;
    }
    Answer answer = answerFor(behaviour, index);
    std::this_thread::sleep_for(answer.delay);
    for (int i = 0; i < 6000 && awaited(behaviour, "answer_when_exists"); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    res.status = answer.status;
    if (answer.body) {
      res.set_content(*answer.body, "application/json");
      return std::nullopt;
    }
    return answer;
  };

  httplib::Server server;
  server.Get("/health", [&](const httplib::Request& req, httplib::Response& res) {
    logRequest(req);
    std::size_t index;
    {
      std::lock_guard lock(mu);
      index = healthCount++;
    }
    bool loading = behaviour.flag("never_ready") || awaited(behaviour, "ready_when_exists") ||
                   static_cast<std::int64_t>(index) < behaviour.integer("health_503_count", 0) ||
                   Clock::now() - started < std::chrono::milliseconds(behaviour.integer("ready_after_ms", 0));
    if (loading) {
      res.status = 503;
      res.set_content(R"({"error":{"code":503,"message":"Loading model","type":"unavailable_error"}})",
                      "application/json");
    } else {
      res.set_content(R"({"status":"ok"})", "application/json");
    }
  });

  server.Post("/completion", [&](const httplib::Request& req, httplib::Response& res) {
    std::optional<Answer> answer = beginAnswer(req, res, completionCount);
    if (!answer) return;
    auto request = util::json::parse(req.body);
    if (!request || !request->is_object() || !request->contains("prompt") ||
        !(*request)["prompt"].is_string()) {
      res.status = 400;
      res.set_content(R"({"error":{"code":400,"message":"bad request"}})", "application/json");
      return;
    }
    std::string content =
        answer->content ? *answer->content : "echo: " + (*request)["prompt"].get<std::string>();
    Value reply{{"content", content}, {"stop", true}};
    if (request->contains("n_predict") && (*request)["n_predict"].is_number()) {
      reply["tokens_predicted"] = (*request)["n_predict"];
    }
    res.set_content(util::json::encode(reply), "application/json");
  });

  server.Post("/v1/chat/completions", [&](const httplib::Request& req, httplib::Response& res) {
    std::optional<Answer> answer = beginAnswer(req, res, chatCount);
    if (!answer) return;
    auto request = util::json::parse(req.body);
    std::optional<std::string> last;
    if (request && request->is_object() && request->contains("messages") &&
        (*request)["messages"].is_array()) {
      for (const auto& message : (*request)["messages"]) {
        if (message.is_object() && message.value("role", "") == "user" && message.contains("content") &&
            message["content"].is_string()) {
          last = message["content"].get<std::string>();
        }
      }
    }
    if (!last) {
      res.status = 400;
      res.set_content(R"({"error":{"code":400,"message":"bad request"}})", "application/json");
      return;
    }
    std::string content = answer->content ? *answer->content : "echo: " + *last;
    Value message{{"content", content}, {"role", "assistant"}};
    Value choice{{"finish_reason", "stop"}, {"index", 0}, {"message", message}};
    Value reply{{"choices", Value::array({choice})}, {"object", "chat.completion"}};
    res.set_content(util::json::encode(reply), "application/json");
  });

  auto unknown = [](const httplib::Request& req, httplib::Response& res) {
    logRequest(req);
    res.status = 404;
    res.set_content(R"({"error":{"code":404,"message":"File Not Found"}})", "application/json");
  };
  server.Get(".*", unknown);
  server.Post(".*", unknown);
  server.Put(".*", unknown);
  server.Delete(".*", unknown);

  if (!server.listen("127.0.0.1", flags.port)) {
    std::cerr << "error: couldn't bind HTTP server socket, hostname: 127.0.0.1, port: " << flags.port << "\n"
              << std::flush;
    return 1;
  }
  return 0;
}
