#include "model/store.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <map>
#include <mutex>
#include <stop_token>

#include "config/config.h"
#include "util/http.h"
#include "util/io.h"
#include "util/json.h"
#include "util/path.h"
#include "util/text.h"

namespace model {

namespace {

constexpr std::string_view kExtension = ".gguf";
constexpr std::string_view kBackend = "llamacpp";
constexpr double kGiB = 1024.0 * 1024.0 * 1024.0;

DownloadedModel modelRecord(const std::string& fileName, const std::string& path, double bytes) {
  DownloadedModel m;
  m.Name = fileName.substr(0, fileName.size() - kExtension.size());
  m.Path = path;
  m.SizeGB = bytes / kGiB;
  m.Backend = std::string(kBackend);
  return m;
}

// ---- URL reading ----

bool isAlpha(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool isDigit(char c) {
  return c >= '0' && c <= '9';
}
int hexValue(char c) {
  if (isDigit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes %XX escapes; a "%" without two hexadecimal digits after it makes the text unreadable.
std::optional<std::string> percentDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    if (i + 2 >= s.size()) return std::nullopt;
    int hi = hexValue(s[i + 1]);
    int lo = hexValue(s[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

bool validRegName(std::string_view host) {
  for (std::size_t i = 0; i < host.size(); ++i) {
    char c = host[i];
    if (isAlpha(c) || isDigit(c)) continue;
    if (std::string_view("-._~!$&'()*+,;=").find(c) != std::string_view::npos) continue;
    if (c == '%' && i + 2 < host.size() && hexValue(host[i + 1]) >= 0 && hexValue(host[i + 2]) >= 0) {
      i += 2;
      continue;
    }
    return false;
  }
  return true;
}

struct URLParts {
  std::string scheme;  // lower-cased
  std::string host;
  std::string path;  // percent-decoded
};

// Reads an absolute URL after RFC 3986: scheme, authority (user information, host, port), path; query and
// fragment are cut off. Control characters, a bad escape or a malformed authority make it unreadable.
std::optional<URLParts> parseURL(std::string_view raw) {
  for (char c : raw) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return std::nullopt;
  }
  URLParts parts;
  auto colon = raw.find(':');
  if (colon == std::string_view::npos || colon == 0 || !isAlpha(raw[0])) return std::nullopt;
  for (std::size_t i = 0; i < colon; ++i) {
    char c = raw[i];
    if (!isAlpha(c) && !isDigit(c) && c != '+' && c != '-' && c != '.') return std::nullopt;
    parts.scheme += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  }
  std::string_view rest = raw.substr(colon + 1);
  rest = rest.substr(0, rest.find('#'));
  rest = rest.substr(0, rest.find('?'));
  if (!rest.starts_with("//")) {
    // No authority, so no host; the path still has to read.
    auto path = percentDecode(rest);
    if (!path) return std::nullopt;
    parts.path = *path;
    return parts;
  }
  rest.remove_prefix(2);
  auto slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  std::string_view pathPart = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  auto at = authority.rfind('@');
  std::string_view hostPort = at == std::string_view::npos ? authority : authority.substr(at + 1);
  std::string_view host;
  std::string_view port;
  if (hostPort.starts_with("[")) {
    auto close = hostPort.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = hostPort.substr(0, close + 1);
    std::string_view after = hostPort.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return std::nullopt;
      port = after.substr(1);
    }
    for (char c : host.substr(1, host.size() - 2)) {
      if (!isAlpha(c) && !isDigit(c) && c != ':' && c != '.' && c != '%' && c != '-' && c != '_' &&
          c != '~') {
        return std::nullopt;
      }
    }
  } else {
    auto portColon = hostPort.find(':');
    host = hostPort.substr(0, portColon);
    if (portColon != std::string_view::npos) port = hostPort.substr(portColon + 1);
    if (!validRegName(host)) return std::nullopt;
  }
  for (char c : port) {
    if (!isDigit(c)) return std::nullopt;
  }
  auto path = percentDecode(pathPart);
  if (!path) return std::nullopt;
  parts.host = std::string(host);
  parts.path = *path;
  return parts;
}

// ---- Pulls in progress ----

// Two pulls of one file would share its ".tmp" file and could rename each other's half; the second is
// refused while the first runs. The table also lets the shutdown stop every pull and remove its ".tmp" file.
struct InFlight {
  std::string tmp;  // empty until the temporary file exists
  std::stop_source stop;
};

std::mutex pullsMu;
std::map<std::string, InFlight> pullsInProgress;  // by destination
bool pullsCancelled = false;                      // set once, by the shutdown

class PullClaim {
 public:
  explicit PullClaim(std::string dest) : dest_(std::move(dest)) {
    std::lock_guard lock(pullsMu);
    claimed_ = pullsInProgress.try_emplace(dest_).second;
    if (claimed_) stop_ = pullsInProgress[dest_].stop.get_token();
  }
  ~PullClaim() {
    if (!claimed_) return;
    std::lock_guard lock(pullsMu);
    pullsInProgress.erase(dest_);
  }
  PullClaim(const PullClaim&) = delete;
  PullClaim& operator=(const PullClaim&) = delete;
  bool claimed() const { return claimed_; }
  std::stop_token stopToken() const { return stop_; }

  // Creates (or truncates) the temporary file. Done under the table's lock, so that once the shutdown has
  // cancelled the pulls no new temporary file can appear behind its back.
  util::Result<int> openTemp(const std::string& tmp) {
    std::lock_guard lock(pullsMu);
    if (pullsCancelled) return util::fail("download cancelled: the server is shutting down");
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return util::wrap("cannot create temp file", util::sysFail("open", tmp, errno).error());
    pullsInProgress[dest_].tmp = tmp;
    return fd;
  }

 private:
  std::string dest_;
  bool claimed_ = false;
  std::stop_token stop_;
};

std::optional<DownloadedModel> existingModel(const std::string& dest, const std::string& fileName) {
  struct stat st {};
  if (::stat(dest.c_str(), &st) != 0) return std::nullopt;
  return modelRecord(fileName, dest, static_cast<double>(st.st_size));
}

// Moves the finished download into place without ever replacing a model file that appeared meanwhile.
int renameNoReplace(const std::string& from, const std::string& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  int err = errno;
  if (err != EINVAL && err != ENOSYS) return err;
  // A file system without the flag: a hard link never replaces either.
  if (::link(from.c_str(), to.c_str()) != 0) {
    err = errno;
    if (err != EPERM && err != ENOTSUP) return err;
    return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
  }
  ::unlink(from.c_str());
  return 0;
}

// ---- Hub answers ----

util::Status decodeSibling(const util::json::Node& node, RemoteSibling& out) {
  util::json::ObjectDecoder decoder;
  decoder.text("rfilename", out.Filename).integer("size", out.Size);
  return decoder.decode(node);
}

util::Status decodeRemoteModel(const util::json::Node& node, remoteModel& out) {
  util::json::ObjectDecoder decoder;
  decoder.text("id", out.ID).integer("downloads", out.Downloads).integer("likes", out.Likes);
  util::json::listOf(decoder, "siblings", out.Sibling, decodeSibling);
  return decoder.decode(node);
}

util::Result<std::vector<remoteModel>> decodeSearchAnswer(std::string_view body) {
  auto node = util::json::parseFirstNode(body);  // what follows the first value is not read
  if (!node) return std::unexpected(node.error());
  std::vector<remoteModel> models;
  if (node->isNull()) return models;
  if (node->kind != util::json::Node::Kind::Array) {
    return util::fail("json: cannot decode a non-array into the list of models");
  }
  for (const auto& item : node->items) {
    remoteModel m;
    if (auto status = decodeRemoteModel(item, m); !status) return std::unexpected(status.error());
    models.push_back(std::move(m));
  }
  return models;
}

std::string percentEscape(std::string_view s, std::string_view keep, bool blankAsPlus) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (isAlpha(c) || isDigit(c) || keep.find(c) != std::string_view::npos) {
      out += c;
    } else if (c == ' ' && blankAsPlus) {
      out += '+';
    } else {
      auto b = static_cast<unsigned char>(c);
      out += '%';
      out += kHex[b >> 4];
      out += kHex[b & 0xf];
    }
  }
  return out;
}

std::string sizeLimitMessage(double maxSizeGB) {
  return "model exceeds configured maximum size of " + util::text::fixed(maxSizeGB, 1) + " GB";
}

}  // namespace

// ---- ModelManager ----

ModelManager::ModelManager(std::string dir, double maxSizeGB) : dir_(std::move(dir)), maxSizeGB_(maxSizeGB) {}

std::shared_ptr<ModelManager> NewModelManager(const std::string& dir, double maxSizeGB) {
  // A directory that cannot be made shows up later as a failed listing or download.
  (void)util::path::mkdirAll(dir, 0755);
  return std::make_shared<ModelManager>(dir, maxSizeGB);
}

ModelManager& modelManager() {
  // Made once, by whichever caller comes first; later configuration changes take effect after a restart.
  static ModelManager* const sharedModelManager = [] {
    config::Config config = config::serverConfig();
    // Kept for the life of the process: connection threads may still use it while the process ends.
    return new ModelManager(*NewModelManager(config.ModelsDir, config.MaxModelSizeGB));
  }();
  return *sharedModelManager;
}

std::optional<std::int64_t> downloadLimitBytes(double maxSizeGB) {
  if (!(maxSizeGB > 0)) return std::nullopt;
  double bytes = maxSizeGB * 1024 * 1024 * 1024;
  // 2^63: a limit no 64-bit count can reach is no limit at all.
  if (!(bytes < 9223372036854775808.0)) return std::nullopt;
  return static_cast<std::int64_t>(bytes);
}

util::Result<std::vector<DownloadedModel>> ModelManager::List() const {
  std::vector<DownloadedModel> models;
  DIR* d = ::opendir(dir_.c_str());
  if (!d) return util::sysFail("open", dir_, errno);
  std::vector<std::string> names;
  while (dirent* entry = ::readdir(d)) {
    std::string name = entry->d_name;
    if (!name.ends_with(kExtension)) continue;
    unsigned char type = entry->d_type;
    if (type == DT_UNKNOWN) {
      struct stat st {};
      if (::lstat(util::path::join(dir_, name).c_str(), &st) == 0 && S_ISDIR(st.st_mode)) type = DT_DIR;
    }
    if (type == DT_DIR) continue;
    names.push_back(std::move(name));
  }
  ::closedir(d);
  for (const auto& name : names) {
    std::string path = util::path::join(dir_, name);
    struct stat st {};
    double size = ::stat(path.c_str(), &st) == 0 ? static_cast<double>(st.st_size) : 0;
    models.push_back(modelRecord(name, path, size));
  }
  std::sort(models.begin(), models.end(),
            [](const DownloadedModel& a, const DownloadedModel& b) { return a.Name < b.Name; });
  return models;
}

util::Result<DownloadedModel> ModelManager::Pull(const std::string& url) const {
  auto parts = parseURL(url);
  if (!parts || (parts->scheme != "http" && parts->scheme != "https") || parts->host.empty() ||
      parts->path.find('\0') != std::string::npos) {
    return util::fail("invalid model URL: " + util::text::goQuote(url));
  }
  std::string fileName = util::path::base(parts->path);
  if (fileName == "." || fileName == "/") return util::fail("model URL has no filename");
  // The name is shown in text replies, where a line feed would end the reply early and forge the next one;
  // the one a hub picks for "model download" comes this way too.
  if (util::text::hasControl(fileName)) return util::fail("invalid model URL: " + util::text::goQuote(url));
  if (!fileName.ends_with(kExtension)) fileName += kExtension;
  const std::string dest = util::path::join(dir_, fileName);
  if (auto existing = existingModel(dest, fileName)) return *existing;

  PullClaim claim(dest);
  if (!claim.claimed())
    return util::fail("a download of " + util::text::goQuote(fileName) + " is already running");
  // Another pull may have finished between the look above and the claim.
  if (auto existing = existingModel(dest, fileName)) return *existing;

  const std::string tmp = dest + ".tmp";
  auto opened = claim.openTemp(tmp);
  if (!opened) return std::unexpected(opened.error());
  const int fd = *opened;

  const std::optional<std::int64_t> limit = downloadLimitBytes(maxSizeGB_);
  bool headSeen = false;
  std::int64_t received = 0;
  std::optional<util::Error> reason;  // why our side stopped the transfer
  // The file gets writes of exactly kWriteBlock, the last one excepted, whatever the size of the pieces
  // (small ones from a slow link or TLS records; large ones from a fast link): whole blocks go out of the
  // piece itself, only the remainders are copied. Not larger: writing 4 GiB in 64-256 KiB blocks took up to
  // twice the CPU time of 32 KiB blocks and varied widely from run to run (likely because a write sizes the
  // page-cache folios it fills, and the kernel keeps no per-CPU free lists for folios above 32 KiB).
  constexpr std::size_t kWriteBlock = 32 * 1024;
  std::string gathered;  // fewer than kWriteBlock bytes, waiting for the rest of their block
  gathered.reserve(kWriteBlock);
  auto writeOut = [&](std::string_view data) {
    if (int err = util::io::writeAll(fd, data)) {
      reason = util::Error{"download interrupted: " + util::sysFail("write", tmp, err).error().text()};
      return false;
    }
    return true;
  };

  util::http::StreamRequest request;
  request.url = url;
  request.timeout = downloadTimeout;
  request.followRedirects = true;
  request.stop = claim.stopToken();
  request.onHead = [&](const util::http::StreamHead& head) {
    headSeen = true;
    if (head.status != 200) {
      reason = util::Error{"download failed: HTTP " + std::to_string(head.status)};
      return false;
    }
    // Without a length it can read, the body would count as complete wherever the connection closed.
    if (head.badContentLength) {
      reason = util::Error{"download failed: invalid Content-Length " +
                           util::text::goQuote(*head.badContentLength)};
      return false;
    }
    if (limit && head.contentLength > *limit) {
      reason = util::Error{sizeLimitMessage(maxSizeGB_)};
      return false;
    }
    return true;
  };
  request.onChunk = [&](std::string_view chunk) {
    // Going past the limit by one byte is enough to know the body is too large.
    if (limit && static_cast<std::int64_t>(chunk.size()) > *limit - received) {
      reason = util::Error{sizeLimitMessage(maxSizeGB_)};
      return false;
    }
    received += static_cast<std::int64_t>(chunk.size());
    if (!gathered.empty()) {
      std::size_t take = std::min(chunk.size(), kWriteBlock - gathered.size());
      gathered.append(chunk.substr(0, take));
      chunk.remove_prefix(take);
      if (gathered.size() < kWriteBlock) return true;
      if (!writeOut(gathered)) return false;
      gathered.clear();
    }
    for (; chunk.size() >= kWriteBlock; chunk.remove_prefix(kWriteBlock)) {
      if (!writeOut(chunk.substr(0, kWriteBlock))) return false;
    }
    gathered.append(chunk);
    return true;
  };
  auto result = util::http::stream(request);
  if (!reason && result && !gathered.empty()) writeOut(gathered);
  ::close(fd);  // the data is complete or discarded either way
  if (reason || !result) {
    ::unlink(tmp.c_str());
    if (reason) return std::unexpected(*reason);
    return util::wrap(headSeen ? "download interrupted" : "download failed", result.error());
  }

  if (int err = renameNoReplace(tmp, dest); err != 0) {
    // A failed download leaves nothing behind, not even a complete ".tmp" file.
    ::unlink(tmp.c_str());
    return util::wrap("cannot finalize download",
                      util::Error{"rename " + tmp + " " + dest + ": " + util::errnoText(err), err});
  }
  return modelRecord(fileName, dest, static_cast<double>(received));
}

void cancelDownloads() {
  std::lock_guard lock(pullsMu);
  pullsCancelled = true;
  for (auto& [dest, pull] : pullsInProgress) {
    pull.stop.request_stop();
    // Removed here rather than left to the pull: the process may end before that thread runs again. A pull
    // that still writes then writes into a file without a name, and its rename finds nothing to move.
    if (!pull.tmp.empty()) ::unlink(pull.tmp.c_str());
  }
}

util::Status ModelManager::Remove(const std::string& name) const {
  auto notFound = [&] { return util::fail("model " + util::text::goQuote(name) + " not found"); };
  // Only a plain file name stays inside the directory.
  if (name.find('/') != std::string::npos || name.find('\0') != std::string::npos) return notFound();
  std::string path = util::path::join(dir_, name + std::string(kExtension));
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR)) return notFound();
  if (::unlink(path.c_str()) == 0) return {};
  int err = errno;
  if (err == EISDIR && ::rmdir(path.c_str()) == 0) return {};
  if (err == EISDIR) err = errno;
  return util::sysFail("remove", path, err);
}

// ---- Hub client ----

std::string queryEscape(std::string_view s) {
  return percentEscape(s, "-._~", true);
}

std::string pathSegmentEscape(std::string_view s) {
  return percentEscape(s, "-._~$&+:=@", false);
}

util::Result<std::vector<remoteModel>> searchHuggingFaceModels(const std::string& query) {
  return searchHuggingFaceModels(query, kSearchTimeout);
}

util::Result<std::vector<remoteModel>> searchHuggingFaceModels(const std::string& query,
                                                               std::chrono::milliseconds timeout) {
  std::string_view text = util::text::trim(query);
  if (text.empty()) return util::fail("model search requires a name");
  util::http::Request request;
  request.url = searchURL(config::serverConfig().DownloadURL, text);
  request.timeout = timeout;
  request.followRedirects = true;
  auto response = util::http::perform(request);
  if (!response) return util::wrap("model search failed", response.error());
  if (response->status != 200) {
    return util::fail("model search failed: HTTP " + std::to_string(response->status));
  }
  auto models = decodeSearchAnswer(response->body);
  if (!models) return util::wrap("invalid model search response", models.error());
  return models;
}

std::string searchURL(std::string_view downloadURL, std::string_view query) {
  while (downloadURL.ends_with('/'))
    downloadURL.remove_suffix(1);
  std::string base =
      downloadURL.empty() ? std::string(config::kDefaultDownloadURL) : std::string(downloadURL);
  return base + "/api/models?search=" + queryEscape(query) +
         "&filter=gguf&sort=downloads&direction=-1&limit=10&full=true";
}

std::string ggufURL(std::string_view id, std::string_view file) {
  return ggufURLAt(config::kDefaultDownloadURL, id, file);
}

std::string ggufURLAt(std::string_view base, std::string_view id, std::string_view file) {
  while (id.starts_with('/'))
    id.remove_prefix(1);
  while (id.ends_with('/'))
    id.remove_suffix(1);
  return std::string(base) + "/" + std::string(id) + "/resolve/main/" + pathSegmentEscape(file) +
         "?download=true";
}

const RemoteSibling* ggufFile(const remoteModel& model) {
  for (const auto& sibling : model.Sibling) {
    if (util::text::toLower(sibling.Filename).ends_with(kExtension)) return &sibling;
  }
  return nullptr;
}

}  // namespace model
