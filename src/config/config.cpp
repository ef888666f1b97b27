/*
 * Reads, checks, writes and holds the daemon's JSON configuration. LoadConfig starts from
 * DefaultConfig, decodes the file over it, refills empty texts from the defaults, expands "~" and
 * validates the models and the agent's model names. SaveConfig encodes with configRecord and
 * replaces the file through a uniquely named temporary file and a rename, and refuses to overwrite
 * a file that does not load. FindAndLoadConfig tries three paths in a fixed order. The
 * configuration in effect and its path are shared state behind configMu; the detail functions let
 * a caller hold that lock across a read, change and save.
 */
#include "config/config.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <mutex>

#include "util/io.h"
#include "util/json.h"
#include "util/path.h"
#include "util/text.h"

namespace config {
namespace {

using util::json::Node;
using util::json::ObjectDecoder;
using util::json::Record;

// Binds each JSON key to the field it fills; decode then reads the node into those fields.
util::Status decodeLlamaCpp(const Node& node, LlamaCppConfig& out) {
  ObjectDecoder decoder;
  decoder.integer("context_size", out.ContextSize)
      .integer("gpu_layers", out.GPULayers)
      .integer("threads", out.Threads)
      .integer("batch_size", out.BatchSize)
      .boolean("flash_attention", out.FlashAttention);
  return decoder.decode(node);
}

util::Status decodeModel(const Node& node, ModelConfig& out) {
  ObjectDecoder decoder;
  decoder.text("name", out.Name)
      .text("backend", out.Backend)
      .text("path", out.Path)
      .boolean("auto_load", out.AutoLoad)
      .object("llamacpp", [&out](const Node& n) { return decodeLlamaCpp(n, out.LlamaCpp); });
  return decoder.decode(node);
}

util::Status decodeAgent(const Node& node, AgentConfig& out) {
  ObjectDecoder decoder;
  decoder.text("planner_model", out.PlannerModel)
      .text("worker_model", out.WorkerModel)
      .integer("max_steps", out.MaxSteps);
  return decoder.decode(node);
}

util::Status decodeConfig(const Node& node, Config& out) {
  ObjectDecoder decoder;
  decoder.text("socket_path", out.SocketPath)
      .text("models_dir", out.ModelsDir)
      .text("default_backend", out.DefaultBackend)
      .text("default_model", out.DefaultModel);
  // Each element of "models" is decoded into its own ModelConfig by decodeModel.
  util::json::listOf(decoder, "models", out.Models, decodeModel);
  decoder.object("agent", [&out](const Node& n) { return decodeAgent(n, out.Agent); })
      .number("max_model_size_gb", out.MaxModelSizeGB)
      .text("download_url", out.DownloadURL);
  return decoder.decode(node);
}

// Zero options and a false flash_attention are left out, so a model with no options is written
// with "llamacpp": {}.
Record llamaCppRecord(const LlamaCppConfig& c) {
  Record r = Record::object();
  if (c.ContextSize != 0) r["context_size"] = c.ContextSize;
  if (c.GPULayers != 0) r["gpu_layers"] = c.GPULayers;
  if (c.Threads != 0) r["threads"] = c.Threads;
  if (c.BatchSize != 0) r["batch_size"] = c.BatchSize;
  if (c.FlashAttention) r["flash_attention"] = true;
  return r;
}

// The five top-level texts and the size limit are always written; default_model and models only
// when non-empty; "agent" always, possibly as {}. A MaxSteps of 0 is omitted, and LoadConfig reads
// a missing or zero value back as 4.
Record configRecord(const Config& c) {
  Record r = Record::object();
  r["socket_path"] = c.SocketPath;
  r["models_dir"] = c.ModelsDir;
  r["default_backend"] = c.DefaultBackend;
  if (!c.DefaultModel.empty()) r["default_model"] = c.DefaultModel;
  if (!c.Models.empty()) {
    Record models = Record::array();
    for (const auto& m : c.Models) {
      Record model = Record::object();
      model["name"] = m.Name;
      if (!m.Backend.empty()) model["backend"] = m.Backend;
      model["path"] = m.Path;
      if (m.AutoLoad) model["auto_load"] = true;
      model["llamacpp"] = llamaCppRecord(m.LlamaCpp);
      models.push_back(std::move(model));
    }
    r["models"] = std::move(models);
  }
  Record agent = Record::object();
  if (!c.Agent.PlannerModel.empty()) agent["planner_model"] = c.Agent.PlannerModel;
  if (!c.Agent.WorkerModel.empty()) agent["worker_model"] = c.Agent.WorkerModel;
  if (c.Agent.MaxSteps != 0) agent["max_steps"] = c.Agent.MaxSteps;
  r["agent"] = std::move(agent);
  r["max_model_size_gb"] = c.MaxModelSizeGB;
  r["download_url"] = c.DownloadURL;
  return r;
}

// An exact, case-sensitive match, unlike findModel: default_model and the agent's names must spell
// a configured name exactly as it stands after trimming.
bool isConfiguredName(const Config& c, const std::string& name) {
  for (const auto& m : c.Models) {
    if (m.Name == name) return true;
  }
  return false;
}

// The file a save really replaces: a symbolic link is followed (also when its target does not exist yet),
// so the link itself survives the rename.
std::string saveTarget(const std::string& path) {
  std::string target = path;
  // At most 40 links are followed; readlink fails on a plain file or a missing path, which ends
  // the walk with that path as the target.
  for (int hops = 0; hops < 40; ++hops) {
    char buf[PATH_MAX];
    // readlink does not terminate the buffer, so only its returned length `n` is used.
    ssize_t n = ::readlink(target.c_str(), buf, sizeof buf - 1);
    if (n < 0) break;
    std::string link(buf, static_cast<std::size_t>(n));
    // A relative target is taken from the link's directory as the kernel does: ".." is left to the disk,
    // since the directory itself may be reached through a link.
    auto slash = target.rfind('/');
    // For example, "/etc/app/config.json" linking to "real.json" gives "/etc/app/real.json"; a
    // path with no slash takes the link text as it is.
    target =
        util::path::isAbs(link) || slash == std::string::npos ? link : target.substr(0, slash + 1) + link;
  }
  return target;
}

// Guards configInEffect and configPathInEffect together, so a reader never sees one without the
// other.
std::mutex configMu;
Config configInEffect = DefaultConfig();
std::string configPathInEffect;

}  // namespace

// The index of the first model whose name matches `name` ignoring case, or nothing.
std::optional<std::size_t> findModel(const Config& config, std::string_view name) {
  for (std::size_t i = 0; i < config.Models.size(); ++i) {
    if (util::text::equalFold(config.Models[i].Name, name)) return i;
  }
  return std::nullopt;
}

Config DefaultConfig() {
  Config c;
  c.SocketPath = "/tmp/kelv-ai.sock";
  c.ModelsDir =
      util::path::join(util::path::homeDir(), ".local", "share", util::path::join("kelv-ai", "models"));
  c.DefaultBackend = "llamacpp";
  c.Agent.MaxSteps = 4;
  c.MaxModelSizeGB = 0;
  c.DownloadURL = std::string(kDefaultDownloadURL);
  return c;
}

std::string expandHome(std::string_view path) {
  // Only "~" and "~/..." are expanded; "~user" and paths without a tilde come back unchanged, as
  // does everything when no home directory is known.
  if (path != "~" && !path.starts_with("~/")) return std::string(path);
  std::string home = util::path::homeDir();
  if (home.empty()) return std::string(path);
  if (path == "~") return home;
  // With home "/home/u", "~/models/../x" becomes "/home/u/x" after cleaning.
  return util::path::clean(home + "/" + std::string(path.substr(2)));
}

util::Result<Config> LoadConfig(const std::string& path) {
  Config c = DefaultConfig();
  // A FIFO or a device in the file's place would hold the caller, and with it the configuration lock
  // during a save, until some writer came along.
  auto data = util::io::readRegularFile(path);
  if (!data) {
    // A missing file is not an error: the defaults stand; any other read failure is returned.
    if (data.error().sys() == ENOENT) return c;
    return std::unexpected(data.error());
  }
  auto node = util::json::parseNode(*data);
  if (!node) return std::unexpected(node.error());
  if (auto status = decodeConfig(*node, c); !status) return std::unexpected(status.error());

  // An empty text in the file falls back to the default, just as a missing key does.
  const Config defaults = DefaultConfig();
  if (c.SocketPath.empty()) c.SocketPath = defaults.SocketPath;
  if (c.ModelsDir.empty()) c.ModelsDir = defaults.ModelsDir;
  if (c.DefaultBackend.empty()) c.DefaultBackend = defaults.DefaultBackend;
  if (c.DownloadURL.empty()) c.DownloadURL = defaults.DownloadURL;

  if (c.MaxModelSizeGB < 0) return util::fail("max_model_size_gb cannot be negative");
  c.SocketPath = expandHome(c.SocketPath);
  c.ModelsDir = expandHome(c.ModelsDir);

  for (std::size_t i = 0; i < c.Models.size(); ++i) {
    ModelConfig& m = c.Models[i];
    // Names are trimmed before the duplicate test, so "a" and " a" collide; the test itself is
    // case-sensitive.
    m.Name = std::string(util::text::trim(m.Name));
    m.Backend = std::string(util::text::trim(m.Backend));
    if (m.Name.empty() || m.Path.empty()) return util::fail("each configured model requires name and path");
    for (std::size_t j = 0; j < i; ++j) {
      if (c.Models[j].Name == m.Name) {
        return util::fail("configured model " + util::text::goQuote(m.Name) + " is duplicated");
      }
    }
    // DefaultBackend has already been refilled, so a model's backend is never left empty here.
    if (m.Backend.empty()) m.Backend = c.DefaultBackend;
    m.Path = expandHome(m.Path);
    const LlamaCppConfig& o = m.LlamaCpp;
    if (o.ContextSize < 0 || o.GPULayers < 0 || o.Threads < 0 || o.BatchSize < 0) {
      return util::fail("configured model " + util::text::goQuote(m.Name) +
                        " has a negative llama.cpp option");
    }
  }

  // default_model itself is not trimmed, so it must match a trimmed model name exactly.
  if (!c.DefaultModel.empty() && !isConfiguredName(c, c.DefaultModel)) {
    return util::fail("default_model " + util::text::goQuote(c.DefaultModel) + " is not configured");
  }
  if (c.Agent.MaxSteps < 0) return util::fail("agent.max_steps cannot be negative");
  // Zero means unset: the run is then limited to the default of 4 steps.
  if (c.Agent.MaxSteps == 0) c.Agent.MaxSteps = 4;
  const std::pair<const char*, const std::string*> agentModels[] = {{"planner_model", &c.Agent.PlannerModel},
                                                                    {"worker_model", &c.Agent.WorkerModel}};
  for (const auto& [key, value] : agentModels) {
    if (!value->empty() && !isConfiguredName(c, *value)) {
      return util::fail(std::string("agent.") + key + " " + util::text::goQuote(*value) +
                        " is not configured");
    }
  }
  return c;
}

std::string encodeConfig(const Config& config) {
  return util::json::encodeIndent(configRecord(config));
}

util::Status SaveConfig(const std::string& path, const Config& config) {
  // The existence test, the load check and the mode all concern the file the link resolves to, not
  // the link.
  const std::string target = saveTarget(path);
  const std::string data = encodeConfig(config);

  struct stat st {};
  const bool exists = ::stat(target.c_str(), &st) == 0;
  // A file that exists but does not load was skipped at start-up; overwriting it would lose it.
  if (exists) {
    if (auto loaded = LoadConfig(target); !loaded) {
      return util::fail("refusing to overwrite " + target +
                        ", which does not load: " + loaded.error().text());
    }
  }

  // A new file is created with 0644 so the kernel takes off the umask: reading the umask means setting it,
  // and that would race with every other thread creating a file. A replacement starts no wider than the
  // file it replaces and gets its exact mode before any byte is written, so a private file is never
  // readable by others, not even for a moment.
  static std::atomic<unsigned> saves{0};
  // Only the permission bits go into open; the kernel then applies the umask, which can only
  // narrow them.
  const mode_t createMode = exists ? (st.st_mode & 0777) : 0644;
  std::string tmp;
  int fd = -1;
  // The process id and a counter shared by all threads make each name distinct; on EEXIST the next
  // number is tried, up to 101 attempts, and O_EXCL keeps any existing file or link from being
  // reused.
  for (int attempt = 0; fd < 0; ++attempt) {
    tmp = target + ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(saves++);
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, createMode);
    if (fd < 0 && (errno != EEXIST || attempt == 100)) return util::sysFail("open", target, errno);
  }
  auto abandon = [&](std::string_view op, int err) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return util::sysFail(op, target, err);
  };
  // fchmod is not subject to the umask and also carries the setuid, setgid and sticky bits, so the
  // replacement gets the old file's exact mode.
  if (exists && ::fchmod(fd, st.st_mode & 07777) != 0) return abandon("chmod", errno);
  if (int err = util::io::writeAll(fd, data)) return abandon("write", err);
  // The data reaches the disk before the rename makes the new file visible under the target's
  // name.
  if (::fsync(fd) != 0) return abandon("sync", errno);
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return util::sysFail("close", target, err);
  }
  // The rename swaps the file in a single step: readers see either the whole old file or the whole
  // new one.
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return util::sysFail("rename", target, err);
  }
  // Syncing the directory makes the rename itself durable; its outcome does not change the result,
  // since the file has already been replaced.
  int dirfd = ::open(util::path::dir(target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirfd >= 0) {
    ::fsync(dirfd);
    ::close(dirfd);
  }
  return {};
}

std::string homeConfigPath() {
  return util::path::join(util::path::homeDir(), ".config", "kelv-ai", "config.json");
}

std::vector<std::string> configPaths() {
  // Tried in this order: the user's file, the system file, then "config.json" relative to the
  // working directory.
  return {homeConfigPath(), "/etc/kelv-ai/config.json", "config.json"};
}

std::pair<Config, std::string> FindAndLoadConfig() {
  for (const auto& path : configPaths()) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) continue;
    auto loaded = LoadConfig(path);
    // A file that exists but does not load is passed over for the next path; if none loads, the
    // defaults come back with an empty path.
    if (!loaded) continue;
    return {std::move(*loaded), path};
  }
  return {DefaultConfig(), ""};
}

// Returns a copy, so the caller can read it after the lock is released.
Config serverConfig() {
  std::lock_guard lock(configMu);
  return configInEffect;
}

std::string serverConfigPath() {
  std::lock_guard lock(configMu);
  return configPathInEffect;
}

void setServerConfig(Config config, std::string path) {
  std::lock_guard lock(configMu);
  configInEffect = std::move(config);
  configPathInEffect = std::move(path);
}

namespace detail {
// lockConfig and unlockConfig must be paired; configRef and configPathRef hand out the shared
// objects themselves and may only be used while the lock is held.
void lockConfig() {
  configMu.lock();
}
void unlockConfig() {
  configMu.unlock();
}
Config& configRef() {
  return configInEffect;
}
std::string& configPathRef() {
  return configPathInEffect;
}
}  // namespace detail

}  // namespace config
