// The llama-server backend: every loaded model runs in a `llama-server` child of its own, bound to
// 127.0.0.1 on a free port, and is spoken to over HTTP. Thread-safe: the backend's only state is the list of
// models it has handed out (loading ones too), under a lock of its own; a model's Chat and Generate may run
// at once, and Close is serialised with other Closes and with the readiness wait by the model's own lock.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "language_model/backend.h"
#include "util/process.h"

namespace language_model {

// How long a new child may take to answer "/health" with 200: the whole wait, each probe, and the pause
// after a probe that was not ready.
struct ReadyLimits {
  std::chrono::milliseconds total{120000};
  std::chrono::milliseconds probe{500};
  std::chrono::milliseconds retry{250};
};

// The child's most recent standard error, at most kLimit bytes.
class lockedBuffer {
 public:
  static constexpr std::size_t kLimit = 8192;

  // Appends `bytes`, then keeps only the last kLimit bytes (the cut may split a character). Returns the
  // full count given.
  std::size_t Write(std::string_view bytes);
  std::string String() const;

 private:
  mutable std::mutex mu_;
  std::string bytes_;
};

// Whether the socket listening on 127.0.0.1:`port` belongs to process `pid` or to a process below it (true
// when there is no /proc to tell).
bool listenerOwnedBy(int port, pid_t pid);

class llamaCppBackend : public ConfigurableBackend {
 public:
  llamaCppBackend() = default;
  // Tests shorten the readiness limits.
  explicit llamaCppBackend(ReadyLimits limits) : limits_(limits) {}

  util::Result<std::shared_ptr<Model>> Load(const std::string& path) const override;
  util::Result<std::shared_ptr<Model>> LoadWithOptions(const std::string& path,
                                                       const LoadOptions& options) const override;
  std::string Name() const override { return "llamacpp"; }

  // The arguments after the program name for a model at `path` served on `port`.
  static std::vector<std::string> arguments(const std::string& path, int port, const LoadOptions& options);

 private:
  ReadyLimits limits_;
};

// Closes every model this process's llamacpp backends have handed out or are still loading and that still
// exists, whoever holds it: for the end of the process, when a holder may be stuck in a request to its
// llama-server (the request then fails at once). A load still waiting for readiness fails at once ("exited
// while loading ...: model is closed"); one whose child has not started yet starts none.
void closeAllServers();

class llamaCppModel : public Model {
 public:
  // Use llamaCppBackend::LoadWithOptions; public only for std::make_shared.
  llamaCppModel(std::string modelPath, int port);
  ~llamaCppModel() override;
  llamaCppModel(const llamaCppModel&) = delete;
  llamaCppModel& operator=(const llamaCppModel&) = delete;

  util::Result<std::string> Chat(std::string_view prompt) override;
  void Close() override;
  util::Result<std::string> Generate(std::stop_token cancel, std::string_view prompt,
                                     const Options& options) override;

  const std::string& baseURL() const { return baseURL_; }

 private:
  friend class llamaCppBackend;

  // What the copying thread shares with the model.
  struct StderrCopy {
    lockedBuffer buffer;
    std::mutex mu;
    std::condition_variable changed;
    bool done = false;  // the child's standard error reached its end (or the copy was stopped)
  };

  util::Status start(const std::string& program, const LoadOptions& options, int port);
  util::Status waitReady(const ReadyLimits& limits);
  // The standard-error tail, trimmed.
  std::string tail() const;
  void copyStderr(int fd, int stopFd);

  const std::string path_;
  const std::string baseURL_;
  const int port_;                   // reserved among our models until Close
  std::mutex mu_;                    // taken by start, the readiness wait and Close
  std::condition_variable closing_;  // with mu_: Close ends the readiness wait's pause
  std::atomic<bool> closed_{false};  // set under mu_
  bool portReleased_ = false;        // under mu_
  std::optional<util::process::Child> cmd_;
  StderrCopy stderrCopy_;
  std::thread copier_;
  int stopFd_ = -1;  // an eventfd that ends the copy once the child is gone
};

}  // namespace language_model
