#include "mcp/file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <deque>
#include <utility>

#include "util/io.h"
#include "util/path.h"
#include "util/text.h"
#include "util/value_text.h"

namespace mcp {

namespace {

// Set once at start-up; read by the sandbox only.
std::string homeDir;

// More than the kernel follows in one lookup (40), so whatever the kernel can reach is judged in full.
constexpr int kMaxLinks = 255;

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

std::vector<std::string> elements(std::string_view path) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  while (pos <= path.size()) {
    std::size_t next = path.find('/', pos);
    if (next == std::string_view::npos) next = path.size();
    std::string_view element = path.substr(pos, next - pos);
    if (!element.empty() && element != ".") out.emplace_back(element);
    pos = next + 1;
  }
  return out;
}

std::string workingDir() {
  // An unknown working directory counts as empty text.
  char* cwd = ::getcwd(nullptr, 0);
  if (cwd == nullptr) return "";
  std::string out(cwd);
  std::free(cwd);
  return out;
}

std::string tempDir() {
  const char* tmp = std::getenv("TMPDIR");
  return (tmp != nullptr && *tmp != '\0') ? tmp : "/tmp";
}

std::string appendRest(std::string resolved, const std::string& element,
                       const std::deque<std::string>& rest) {
  resolved += "/" + element;
  for (const auto& item : rest)
    resolved += "/" + item;
  return util::path::clean(resolved);
}

util::Result<std::string> readLinkAt(int dirFd, const std::string& name) {
  std::string buffer(256, '\0');
  for (;;) {
    ssize_t n = ::readlinkat(dirFd, name.c_str(), buffer.data(), buffer.size());
    if (n < 0) return util::sysFail("readlink", name, errno);
    if (static_cast<std::size_t>(n) < buffer.size()) {
      buffer.resize(static_cast<std::size_t>(n));
      return buffer;
    }
    buffer.resize(buffer.size() * 2);
  }
}

util::Result<std::string> readFile(const std::string& path) {
  // Non-blocking so that a FIFO cannot hold the caller's thread; only regular files are read.
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (fd.get() < 0) return util::sysFail("open", path, errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return util::sysFail("stat", path, errno);
  if (S_ISDIR(st.st_mode)) return util::sysFail("read", path, EISDIR);
  if (!S_ISREG(st.st_mode)) return util::fail("read " + path + ": not a regular file");
  std::string out;
  if (int err = util::io::readAll(fd.get(), out)) return util::sysFail("read", path, err);
  return out;
}

util::Status writeFile(const std::string& path, std::string_view content) {
  // An existing file (also reached through a link the sandbox resolved) is truncated in place and keeps its
  // mode; a new one is created without following a final link, so a dangling link can never be used to make
  // a file somewhere else. A name that appears between the two opens gets another try.
  Fd fd;
  int err = 0;
  for (int attempt = 0; attempt < 3 && fd.get() < 0; ++attempt) {
    fd.reset(::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (fd.get() >= 0) break;
    err = errno;
    if (err != ENOENT) break;
    fd.reset(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0644));
    if (fd.get() >= 0) break;
    err = errno;
    if (err != EEXIST) break;
  }
  if (fd.get() < 0) return util::sysFail("open", path, err);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return util::sysFail("stat", path, errno);
  if (!S_ISREG(st.st_mode)) return util::fail("write " + path + ": not a regular file");
  if ((err = util::io::writeAll(fd.get(), content)) != 0) return util::sysFail("write", path, err);
  if (::close(fd.release()) != 0) return util::sysFail("close", path, errno);
  return {};
}

util::Result<std::string> listDir(const std::string& path) {
  int raw = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (raw < 0) return util::sysFail("open", path, errno);
  DIR* dir = ::fdopendir(raw);
  if (dir == nullptr) {
    int err = errno;
    ::close(raw);
    return util::sysFail("open", path, err);
  }
  std::vector<std::string> names;
  errno = 0;
  while (dirent* entry = ::readdir(dir)) {
    std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  if (errno != 0) {
    int err = errno;
    ::closedir(dir);
    return util::sysFail("readdir", path, err);
  }
  std::sort(names.begin(), names.end());
  std::string out;
  for (const auto& name : names) {
    struct stat st {};
    // An entry removed since the directory was read has nothing left to show.
    if (::fstatat(::dirfd(dir), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      out += "  [DIR] " + name + "\n";
    } else {
      out += "  [FIL] " + name + " (" + std::to_string(st.st_size) + " bytes)\n";
    }
  }
  ::closedir(dir);
  return out;
}

enum class Walk { Resolved, Unknown };

// Resolves every link of a cleaned path, element by element through directory descriptors as the kernel
// walks (so a resolved form longer than PATH_MAX is still judged). A link is followed even when its target
// is missing, so a dangling link is judged by where it points. From the first element that does not exist
// (or cannot be reached) on, the rest is taken as written: any use of the path fails there as well. So it is
// for a link loop (or an endless chain): from the path's own element that led into it on, the rest is taken
// as written below the resolved form of what came before.
Walk walk(const std::string& cleaned, std::string& resolved) {
  std::vector<std::string> parts = elements(cleaned);
  std::deque<std::string> pending(parts.begin(), parts.end());
  resolved = util::path::isAbs(cleaned) ? "/" : ".";
  Fd dirFd(::open(resolved.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (dirFd.get() < 0) return Walk::Unknown;
  int links = 0;
  // Link targets go in front of the path's own elements, so those are always the last ones pending.
  std::size_t own = 0;
  std::string beforeOwn = resolved;

  while (!pending.empty()) {
    if (pending.size() == parts.size() - own) {
      beforeOwn = resolved;
      ++own;
    }
    std::string element = std::move(pending.front());
    pending.pop_front();
    if (element == ".") continue;
    if (element == "..") {
      int parent = ::openat(dirFd.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC);
      if (parent < 0) return Walk::Unknown;
      dirFd.reset(parent);
      resolved = util::path::clean(resolved + "/..");
      continue;
    }
    struct stat st {};
    if (::fstatat(dirFd.get(), element.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      int err = errno;
      if (err == ENOENT || err == ENOTDIR || err == EACCES || err == ENAMETOOLONG) {
        resolved = appendRest(resolved, element, pending);
        return Walk::Resolved;
      }
      return Walk::Unknown;
    }
    if (S_ISLNK(st.st_mode)) {
      if (++links > kMaxLinks) {
        resolved =
            appendRest(beforeOwn, parts[own - 1], std::deque<std::string>(parts.begin() + own, parts.end()));
        return Walk::Resolved;
      }
      auto target = readLinkAt(dirFd.get(), element);
      if (!target) return Walk::Unknown;
      if (target->empty()) {
        resolved = appendRest(resolved, element, pending);
        return Walk::Resolved;
      }
      if ((*target)[0] == '/') {
        Fd root(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (root.get() < 0) return Walk::Unknown;
        dirFd.reset(root.release());
        resolved = "/";
      }
      std::vector<std::string> targetParts = elements(*target);
      pending.insert(pending.begin(), targetParts.begin(), targetParts.end());
      continue;
    }
    if (pending.empty()) {
      resolved = util::path::clean(resolved + "/" + element);
      break;
    }
    if (!S_ISDIR(st.st_mode)) {
      resolved = appendRest(resolved, element, pending);
      return Walk::Resolved;
    }
    int next = ::openat(dirFd.get(), element.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (next < 0) return Walk::Unknown;
    dirFd.reset(next);
    resolved = util::path::clean(resolved + "/" + element);
  }
  return Walk::Resolved;
}

util::Status removePath(const std::string& path) {
  if (::unlink(path.c_str()) == 0) return {};
  int err = errno;
  if (::rmdir(path.c_str()) == 0) return {};
  // rmdir of a non-directory says ENOTDIR; then unlink's answer is the real one.
  if (errno != ENOTDIR) err = errno;
  return util::sysFail("remove", path, err);
}

Tool pathTool(std::string name, std::string description) {
  return Tool{std::move(name),
              std::move(description),
              {{"path", ParamSchema{"string", "File path", true, std::nullopt}}}};
}

}  // namespace

void recordHomeDir() {
  homeDir = util::path::homeDir();
}

const std::string& recordedHomeDir() {
  return homeDir;
}

bool isWithin(std::string_view path, std::string_view root) {
  std::string cleanPath = util::path::clean(path);
  std::string cleanRoot = util::path::clean(root);
  if (util::path::isAbs(cleanPath) != util::path::isAbs(cleanRoot)) return false;
  std::vector<std::string> pathElements = elements(cleanPath);
  std::vector<std::string> rootElements = elements(cleanRoot);
  // Every root element must be matched; what is left of the path must not climb out again.
  if (rootElements.size() > pathElements.size()) return false;
  if (!std::equal(rootElements.begin(), rootElements.end(), pathElements.begin())) return false;
  return pathElements.size() == rootElements.size() || pathElements[rootElements.size()] != "..";
}

std::optional<std::string> resolveForCheck(std::string_view path) {
  std::string resolved;
  if (walk(util::path::clean(path), resolved) == Walk::Unknown) return std::nullopt;
  return resolved;
}

util::Result<std::string> sanitizePath(std::string_view path) {
  // The system calls would silently cut the path at a NUL byte and act on another file.
  if (path.find('\0') != std::string_view::npos) {
    return util::fail("invalid path " + util::text::goQuote(path) + ": NUL byte not allowed");
  }
  std::string candidate = util::path::clean(path);
  if (!util::path::isAbs(candidate)) {
    std::string cwd = workingDir();
    candidate = util::path::clean(cwd.empty() ? candidate : cwd + "/" + candidate);
  }
  auto denied = [&] {
    return util::fail("access denied: " + candidate + " (only home, cwd and tmp directories are allowed)");
  };
  std::optional<std::string> resolved = resolveForCheck(candidate);
  if (!resolved) return denied();
  if (!homeDir.empty() && isWithin(*resolved, homeDir)) return candidate;
  if (isWithin(*resolved, workingDir())) return candidate;
  if (isWithin(*resolved, tempDir())) return candidate;
  return denied();
}

std::string filePlugin::Description() const {
  return "File read, write and listing operations";
}

std::string filePlugin::Name() const {
  return "file";
}

std::vector<Tool> filePlugin::Tools() const {
  return {
      pathTool("file.read", "Reads the contents of a file"),
      Tool{"file.write",
           "Writes text content to a file",
           {{"path", ParamSchema{"string", "File path", true, std::nullopt}},
            {"content", ParamSchema{"string", "Content to write", true, std::nullopt}}}},
      Tool{"file.list",
           "Lists files in a directory",
           {{"dir", ParamSchema{"string", "Directory path (default: .)", false, util::json::Value(".")}}}},
      pathTool("file.delete", "Deletes a file"),
  };
}

util::Result<std::string> filePlugin::Execute(const std::string& name, const Params& params) const {
  if (name != "file.read" && name != "file.write" && name != "file.list" && name != "file.delete") {
    return util::fail("unknown tool: " + name);
  }
  std::string requested;
  if (name == "file.list") {
    const util::json::Value& dir = param(params, "dir");
    requested = dir.is_null() ? "." : util::text::defaultText(dir);
  } else {
    requested = util::text::defaultText(param(params, "path"));
  }
  auto path = sanitizePath(requested);
  if (!path) return std::unexpected(path.error());

  if (name == "file.read") {
    auto content = readFile(*path);
    if (!content) return util::wrap("cannot read file", content.error());
    return content;
  }
  if (name == "file.write") {
    std::string content = util::text::defaultText(param(params, "content"));
    // A failure here shows up in the write that follows.
    (void)util::path::mkdirAll(util::path::dir(*path), 0755);
    if (auto status = writeFile(*path, content); !status)
      return util::wrap("cannot write file", status.error());
    return "File written: " + *path + " (" + std::to_string(content.size()) + " bytes)";
  }
  if (name == "file.list") {
    auto listing = listDir(*path);
    if (!listing) return util::wrap("cannot read directory", listing.error());
    return listing;
  }
  if (auto status = removePath(*path); !status) return util::wrap("cannot delete file", status.error());
  return "Deleted: " + *path;
}

}  // namespace mcp
