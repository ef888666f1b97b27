#include "language_model/llamacpp.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <vector>

#include "util/http.h"
#include "util/json.h"
#include "util/text.h"

namespace language_model {

namespace {

constexpr std::string_view kNoFitHint = " (the model may not fit in available RAM/VRAM)";

// Ports handed to children of ours that are still running. The kernel may give a port that was released a
// moment ago to the next bind, and a second child on the same port would fail while its readiness probe got
// the first child's answer; so a port in use by one of our models is never handed out twice.
std::mutex portsMu;
std::set<int> portsInUse;

util::Result<int> bindLoopback(int& fd) {
  fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return util::fail("listen tcp 127.0.0.1:0: socket: " + util::errnoText(errno), errno);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  const char* step = nullptr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    step = "bind";
  } else if (::listen(fd, 1) != 0) {
    step = "listen";
  } else if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    step = "getsockname";
  }
  if (step)
    return util::fail("listen tcp 127.0.0.1:0: " + std::string(step) + ": " + util::errnoText(errno), errno);
  return static_cast<int>(ntohs(addr.sin_port));
}

// Binds 127.0.0.1 port 0 and releases the port at once; the child binds it next. The port stays reserved
// among our own models until releasePort.
util::Result<int> reserveLocalPort() {
  std::lock_guard lock(portsMu);
  std::vector<int> held;  // listeners kept open so that the kernel offers another port
  util::Result<int> port = util::fail("listen tcp 127.0.0.1:0: no free port");
  for (int attempt = 0; attempt < 64; ++attempt) {
    int fd = -1;
    port = bindLoopback(fd);
    if (fd >= 0) held.push_back(fd);
    if (!port || !portsInUse.contains(*port)) break;
    port = util::fail("listen tcp 127.0.0.1:0: no free port");
  }
  for (int fd : held)
    ::close(fd);
  if (port) portsInUse.insert(*port);
  return port;
}

void releasePort(int port) {
  std::lock_guard lock(portsMu);
  portsInUse.erase(port);
}

}  // namespace

namespace {

// `pid` and every process below it. A launcher that does not replace itself with the server (a shell wrapper,
// say) leaves the listener to one of its own children.
std::vector<pid_t> processTree(pid_t pid) {
  std::multimap<pid_t, pid_t> children;
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream statFile(it->path() / "stat");
    std::string stat;
    if (!std::getline(statFile, stat)) continue;  // gone meanwhile
    // The command name in parentheses may hold anything; the fields after it are plain.
    auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 1));
    std::string state;
    pid_t parent = 0;
    if (rest >> state >> parent) children.emplace(parent, static_cast<pid_t>(std::stol(name)));
  }
  std::vector<pid_t> tree{pid};
  for (std::size_t i = 0; i < tree.size(); ++i) {
    auto [first, last] = children.equal_range(tree[i]);
    for (auto it = first; it != last; ++it)
      tree.push_back(it->second);
  }
  return tree;
}

}  // namespace

bool listenerOwnedBy(int port, pid_t pid) {
  std::ifstream table("/proc/net/tcp");
  if (!table) return true;  // no /proc: nothing to check with
  char local[16];
  std::snprintf(local, sizeof local, "0100007F:%04X", static_cast<unsigned>(port));
  std::string line;
  std::getline(table, line);  // the heading
  std::set<std::string> inodes;
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, localAddress, remoteAddress, state, queues, timer, retransmits, uid, timeout, inode;
    if (!(fields >> slot >> localAddress >> remoteAddress >> state >> queues >> timer >> retransmits >> uid >>
          timeout >> inode)) {
      continue;
    }
    if (localAddress == local && state == "0A") inodes.insert("socket:[" + inode + "]");
  }
  if (inodes.empty()) return false;
  for (pid_t member : processTree(pid)) {
    std::error_code ec;
    // A process that is gone does not own it. One whose descriptors we may not see (a program with file
    // capabilities is not dumpable) cannot be checked: take its answer, as without /proc.
    std::filesystem::directory_iterator fds("/proc/" + std::to_string(member) + "/fd", ec);
    if (ec == std::errc::permission_denied || ec == std::errc::operation_not_permitted) return true;
    for (std::filesystem::directory_iterator end; !ec && fds != end; fds.increment(ec)) {
      std::error_code linkError;
      auto target = std::filesystem::read_symlink(fds->path(), linkError);
      if (!linkError && inodes.contains(target.string())) return true;
    }
  }
  return false;
}

namespace {

util::http::Request jsonPost(const std::string& url, std::string body) {
  util::http::Request request;
  request.method = "POST";
  request.url = url;
  request.headers = {"Content-Type: application/json"};
  request.body = std::move(body);
  return request;
}

}  // namespace

// ---- The models handed out ----

namespace {

// Registered before the child starts, removed by the destructor; closeAllServers closes them under this
// lock, so none is destroyed meanwhile. A load still waiting for readiness is among them: its child must not
// outlive the process either, nor its 120 s wait hold up the end.
std::mutex handedOutMu;
std::vector<llamaCppModel*> handedOut;

}  // namespace

void closeAllServers() {
  std::lock_guard lock(handedOutMu);
  for (llamaCppModel* model : handedOut)
    model->Close();
}

// ---- lockedBuffer ----

std::size_t lockedBuffer::Write(std::string_view bytes) {
  std::lock_guard lock(mu_);
  bytes_.append(bytes);
  if (bytes_.size() > kLimit) bytes_.erase(0, bytes_.size() - kLimit);
  return bytes.size();
}

std::string lockedBuffer::String() const {
  std::lock_guard lock(mu_);
  return bytes_;
}

// ---- llamaCppBackend ----

std::vector<std::string> llamaCppBackend::arguments(const std::string& path, int port,
                                                    const LoadOptions& options) {
  std::vector<std::string> args = {"-m",        path, "--host", "127.0.0.1", "--port", std::to_string(port),
                                   "--no-webui"};
  auto optional = [&args](const char* flag, std::int64_t value) {
    if (value > 0) {
      args.emplace_back(flag);
      args.push_back(std::to_string(value));
    }
  };
  optional("-c", options.ContextSize);
  optional("-ngl", options.GPULayers);
  optional("-t", options.Threads);
  optional("-b", options.BatchSize);
  if (options.FlashAttention) {
    args.emplace_back("--flash-attn");
    args.emplace_back("on");
  }
  return args;
}

util::Result<std::shared_ptr<Model>> llamaCppBackend::Load(const std::string& path) const {
  return LoadWithOptions(path, LoadOptions{});
}

util::Result<std::shared_ptr<Model>> llamaCppBackend::LoadWithOptions(const std::string& path,
                                                                      const LoadOptions& options) const {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    return util::wrap("llamacpp: model " + util::text::goQuote(path),
                      util::sysFail("stat", path, errno).error());
  }
  // Only absolute PATH entries: a relative one would run whatever the working directory holds.
  auto program = util::process::lookPath("llama-server", true);
  if (!program) return util::fail("llamacpp: llama-server not found (install llama-cpp)");
  auto port = reserveLocalPort();
  if (!port) return util::wrap("llamacpp: allocate server port", port.error());

  auto model = std::make_shared<llamaCppModel>(path, *port);
  {
    std::lock_guard lock(handedOutMu);
    handedOut.push_back(model.get());
  }
  if (auto started = model->start(*program, options, *port); !started) {
    return util::wrap("llamacpp: start llama-server", started.error());
  }
  if (auto ready = model->waitReady(limits_); !ready) {
    // Kills and reaps the child before the error goes back.
    model->Close();
    return std::unexpected(ready.error());
  }
  return std::shared_ptr<Model>(std::move(model));
}

// ---- llamaCppModel ----

llamaCppModel::llamaCppModel(std::string modelPath, int port)
    : path_(std::move(modelPath)), baseURL_("http://127.0.0.1:" + std::to_string(port)), port_(port) {}

llamaCppModel::~llamaCppModel() {
  {
    std::lock_guard lock(handedOutMu);
    std::erase(handedOut, this);
  }
  Close();
}

util::Status llamaCppModel::start(const std::string& program, const LoadOptions& options, int port) {
  util::process::SpawnOptions spawn;
  spawn.program = program;
  spawn.argv = llamaCppBackend::arguments(path_, port, options);
  spawn.argv.insert(spawn.argv.begin(), "llama-server");
  spawn.captureStderr = true;

  // Under the lock, so that a Close (at shutdown) either comes first and no child starts, or finds the child.
  std::lock_guard lock(mu_);
  if (closed_) return util::fail("model is closed");
  int stop = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (stop < 0) return util::fail("eventfd: " + util::errnoText(errno), errno);
  auto child = util::process::Child::spawn(spawn);
  if (!child) {
    ::close(stop);
    return std::unexpected(child.error());
  }
  stopFd_ = stop;
  cmd_ = std::move(*child);
  copier_ = std::thread(&llamaCppModel::copyStderr, this, cmd_->stderrFd(), stopFd_);
  return {};
}

void llamaCppModel::copyStderr(int fd, int stop) {
  char buf[4096];
  bool stopping = false;
  for (;;) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {stop, POLLIN, 0}};
    // Once asked to stop, only what is already in the pipe is taken.
    int ready = ::poll(fds, stopping ? 1 : 2, stopping ? 0 : -1);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) break;
    if (fds[0].revents != 0) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      stderrCopy_.buffer.Write(std::string_view(buf, static_cast<std::size_t>(n)));
    } else if (fds[1].revents != 0) {
      stopping = true;
    }
  }
  std::lock_guard lock(stderrCopy_.mu);
  stderrCopy_.done = true;
  stderrCopy_.changed.notify_all();
}

std::string llamaCppModel::tail() const {
  return std::string(util::text::trim(stderrCopy_.buffer.String()));
}

util::Status llamaCppModel::waitReady(const ReadyLimits& limits) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + limits.total;
  util::http::Request probe;
  probe.url = baseURL_ + "/health";
  probe.timeout = limits.probe;
  // A Close may come from another thread (closeAllServers at shutdown): the child is looked at only under
  // mu_, so it is reaped once, by whichever side comes first, and never probed or killed after that. The
  // lock is let go only in the pause, which a Close cuts short.
  std::unique_lock lock(mu_);
  for (;;) {
    if (closed_) {
      return util::fail("llamacpp: llama-server exited while loading " + util::text::goQuote(path_) +
                        ": model is closed");
    }
    if (Clock::now() >= deadline) {
      std::string text = tail();
      std::string quoted = util::text::goQuote(path_);
      if (text.empty()) return util::fail("llamacpp: timed out loading " + quoted + std::string(kNoFitHint));
      return util::fail("llamacpp: timed out loading " + quoted + ": " + text);
    }
    auto answer = util::http::perform(probe);
    // The port was free for a moment before the child bound it; an answer from whoever took it instead is
    // not our child's (ours then fails to bind and exits).
    if (answer && answer->status == 200 && listenerOwnedBy(port_, cmd_->pid())) return {};

    // A child that is gone in any way (a crash too) can never become ready: waiting on would only hold the
    // caller up.
    if (cmd_->tryWait()) {
      lock.unlock();
      // What the child wrote last is still in the pipe or on its way: let the copy reach its end.
      {
        std::unique_lock copyLock(stderrCopy_.mu);
        stderrCopy_.changed.wait_for(copyLock, std::chrono::seconds(2), [this] { return stderrCopy_.done; });
      }
      std::string text = tail();
      std::string quoted = util::text::goQuote(path_);
      if (text.empty()) {
        return util::fail("llamacpp: llama-server exited while loading " + quoted + std::string(kNoFitHint));
      }
      return util::fail("llamacpp: llama-server exited while loading " + quoted + ": " + text);
    }
    closing_.wait_for(lock, limits.retry, [this] { return closed_.load(); });
  }
}

util::Result<std::string> llamaCppModel::Generate(std::stop_token cancel, std::string_view prompt,
                                                  const Options& options) {
  util::json::Record body;
  body["n_predict"] = options.MaxTokens;
  body["prompt"] = std::string(prompt);
  body["stream"] = false;
  body["temperature"] = options.Temperature;
  body["top_p"] = options.TopP;
  auto request = jsonPost(baseURL_ + "/completion", util::json::encode(body));
  request.stop = std::move(cancel);

  // After Close the port may belong to anyone: nothing is sent there.
  if (closed_) return util::fail("llamacpp: generate request: Post \"" + request.url + "\": model is closed");
  auto response = util::http::perform(request);
  if (!response) return util::wrap("llamacpp: generate request", response.error());
  if (response->status != 200) return util::fail("llamacpp: generate returned HTTP " + response->statusText);

  auto document = util::json::parseFirstNode(response->body);  // what follows it is not read
  if (!document) return util::wrap("llamacpp: decode response", document.error());
  std::string content;
  if (auto decoded = util::json::ObjectDecoder().text("content", content).decode(*document); !decoded) {
    return util::wrap("llamacpp: decode response", decoded.error());
  }
  return content;
}

util::Result<std::string> llamaCppModel::Chat(std::string_view prompt) {
  util::json::Record message;
  message["content"] = std::string(prompt);
  message["role"] = "user";
  util::json::Record body;
  body["messages"] = util::json::Record::array({message});
  body["stream"] = false;
  body["temperature"] = 0.7;
  body["top_p"] = 0.9;

  auto request = jsonPost(baseURL_ + "/v1/chat/completions", util::json::encode(body));
  if (closed_) return util::fail("llamacpp: chat request: Post \"" + request.url + "\": model is closed");
  auto response = util::http::perform(request);
  if (!response) return util::wrap("llamacpp: chat request", response.error());
  if (response->status != 200) return util::fail("llamacpp: chat returned HTTP " + response->statusText);

  auto document = util::json::parseNode(response->body);
  if (!document) return util::wrap("llamacpp: decode chat response", document.error());
  std::vector<std::string> contents;
  auto decodeChoice = [&contents](const util::json::Node& choice) -> util::Status {
    std::string content;
    auto decodeMessage = [&content](const util::json::Node& node) {
      return util::json::ObjectDecoder().text("content", content).decode(node);
    };
    if (auto decoded = util::json::ObjectDecoder().object("message", decodeMessage).decode(choice);
        !decoded) {
      return decoded;
    }
    contents.push_back(std::move(content));
    return {};
  };
  auto decoded = util::json::ObjectDecoder()
                     .list(
                         "choices", [&contents] { contents.clear(); }, decodeChoice)
                     .decode(*document);
  if (!decoded) return util::wrap("llamacpp: decode chat response", decoded.error());
  if (contents.empty()) return util::fail("llamacpp: chat response has no choices");
  return contents.front();
}

void llamaCppModel::Close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  if (cmd_) {
    cmd_->kill();
    cmd_->wait();
    // The child is gone; whatever still holds its standard error open (something it started) must not keep
    // us here, so the copy takes what is buffered and ends.
    std::uint64_t one = 1;
    [[maybe_unused]] auto written = ::write(stopFd_, &one, sizeof one);
    if (copier_.joinable()) copier_.join();
    ::close(stopFd_);
    stopFd_ = -1;
    cmd_.reset();
  }
  if (!portReleased_) {
    releasePort(port_);
    portReleased_ = true;
  }
  closing_.notify_all();
}

}  // namespace language_model
