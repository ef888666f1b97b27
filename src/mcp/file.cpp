#include "mcp/file.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <climits>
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

// The kernel gives up on one look-up after following this many links.
constexpr int kKernelMaxLinks = 40;
// Judging goes on further, so that whatever the kernel could reach is judged in full.
constexpr int kMaxLinks = 255;
// A tool whose path changed between the look-up and the operation looks it up again, this often in all.
constexpr int kAttempts = 3;

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(other.release()) {}
  Fd& operator=(Fd&& other) noexcept {
    reset(other.release());
    return *this;
  }
  ~Fd() { reset(); }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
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

util::Result<std::string> readLinkAt(int dirFd, const char* name) {
  std::string buffer(256, '\0');
  for (;;) {
    ssize_t n = ::readlinkat(dirFd, name, buffer.data(), buffer.size());
    if (n < 0) return util::fail("readlink", errno);
    if (static_cast<std::size_t>(n) < buffer.size()) {
      buffer.resize(static_cast<std::size_t>(n));
      return buffer;
    }
    buffer.resize(buffer.size() * 2);
  }
}

// A file system object: its device and inode.
using Identity = std::pair<dev_t, ino_t>;

Identity identityOf(const struct stat& st) {
  return {st.st_dev, st.st_ino};
}

// One step still to walk: a name from the path itself or from a link's text; or a check on where the walk
// stands: that a link's text ending in "/" led to a directory, or that a link under /proc, walked by its
// text, led to the object the kernel reaches through it.
struct Step {
  enum Kind { Name, MustBeDir, MustBe };
  Kind kind = Name;
  std::string name;
  bool own = false;
  dev_t dev = 0;  // MustBe
  ino_t ino = 0;
};

// Where a path leads, found by one look-up through descriptors. The sandbox judges `resolved`, and the tools
// then act on the descriptors of the same look-up, never on the path's text again.
struct Reach {
  std::string resolved;  // the path with every link resolved; what follows a missing element, as written
  bool judged = true;    // false when where it leads cannot be told: refused
  int err = 0;           // what the kernel would answer a use of the path (0: its end exists)
  // err == 0: the end (an O_PATH descriptor), its status, and the directory and name it was found by; the
  // name is empty when the end was reached as "/" or "..".
  Fd end, dir;
  struct stat st {};
  std::string name;
  // err == ENOENT: the directory that lacks an element and, when that element is the path's own, it and
  // the path's elements after it (what a write creates).
  std::vector<std::string> missing;
  bool finalIsLink = false;  // the path's own last element is a link
  // Asked for by deletion, which acts on the path's own last element itself: the directory it lies in.
  Fd ownDir;
  std::string ownName;
  // What the elements of `resolved` were when walked, from where it starts ("/" or "."), as far as the walk
  // got: the sandbox knows the working directory by its identity too.
  std::vector<Identity> chain;
};

std::string appendRest(std::string resolved, const std::string& element, const std::deque<Step>& rest) {
  resolved += "/" + element;
  for (const auto& step : rest) {
    if (step.kind == Step::Name) resolved += "/" + step.name;
  }
  return util::path::clean(resolved);
}

bool onProc(int fd, bool& proc) {
  struct statfs fs {};
  if (::fstatfs(fd, &fs) != 0) return false;
  proc = fs.f_type == PROC_SUPER_MAGIC;
  return true;
}

// Walks a cleaned path element by element through directory descriptors, as the kernel would, opening each
// element without following it. A link is read and its text walked in its place, also when its target is
// missing, so a dangling link is judged by where it points. From the first element that does not exist
// (or cannot be reached) on, the rest is taken as written: any use of the path fails there as well. So it
// is for a link loop (or an endless chain): from the path's own element that led into it on, the rest is
// taken as written below the resolved form of what came before.
//
// A link under /proc (a process's cwd, root or fd entries) may read as a path that leads elsewhere than the
// object the kernel reaches through it, for instance into a mount that only another namespace sees. Its
// text is walked like any other link's, and the walk must then arrive at that very object (device and
// inode); otherwise the path cannot be judged.
Reach lookUp(const std::string& cleaned, bool wantOwnDir) {
  Reach r;
  const std::vector<std::string> parts = elements(cleaned);
  std::deque<Step> pending;
  for (const auto& part : parts)
    pending.push_back(Step{Step::Name, part, true});
  r.resolved = util::path::isAbs(cleaned) ? "/" : ".";

  Fd parent, cur(::open(r.resolved.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  struct stat curSt {};
  std::string name;
  auto refuse = [&r] {
    r.judged = false;
    return std::move(r);
  };
  if (!cur.valid() || ::fstat(cur.get(), &curSt) != 0) return refuse();

  // The directories that the resolved text names, "/" (or where a relative walk began) first. A ".." must
  // climb to the one the walk came through: a directory moved meanwhile would otherwise take the walk
  // somewhere its text does not say.
  std::vector<Identity> chain{identityOf(curSt)};
  int links = 0;
  std::size_t ownTaken = 0;
  std::string beforeOwn = r.resolved;
  std::vector<Identity> chainBeforeOwn;
  // Once the kernel would have given up (too many links), the walk goes on only to judge.
  bool acting = true;

  // The walk ends at `step`, which cannot be looked up (`err`); the rest is taken as written.
  auto stop = [&](int err, const Step& step) {
    const bool checksLeft =
        std::any_of(pending.begin(), pending.end(), [](const Step& s) { return s.kind == Step::MustBe; });
    r.resolved = appendRest(r.resolved, step.name, pending);
    r.chain = std::move(chain);
    if (checksLeft) return refuse();
    if (acting) {
      r.err = err;
      if (err == ENOENT && step.own) {
        r.missing.push_back(step.name);
        for (const auto& rest : pending)
          r.missing.push_back(rest.name);
      }
      r.dir = std::move(cur);
    }
    return std::move(r);
  };

  while (!pending.empty()) {
    Step step = std::move(pending.front());
    pending.pop_front();
    if (step.kind == Step::MustBe) {
      if (curSt.st_dev != step.dev || curSt.st_ino != step.ino) return refuse();
      continue;
    }
    if (step.kind == Step::MustBeDir) {
      if (!S_ISDIR(curSt.st_mode)) return stop(ENOTDIR, step);
      // A final "." is looked up in the directory, which needs the right to search it.
      if (step.name == "." && !Fd(::openat(cur.get(), ".", O_PATH | O_CLOEXEC)).valid()) {
        return stop(errno, step);
      }
      continue;
    }
    const bool ownLast = step.own && ++ownTaken == parts.size();
    if (!S_ISDIR(curSt.st_mode)) return stop(ENOTDIR, step);
    if (step.name == "..") {
      Fd up(::openat(cur.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
      if (!up.valid() || ::fstat(up.get(), &curSt) != 0) return refuse();
      if (chain.size() > 1) {
        chain.pop_back();
        if (chain.back() != identityOf(curSt)) return refuse();
      } else if (r.resolved != "/") {
        return refuse();  // above where a relative walk began: within no root anyway
      }
      parent.reset();
      cur = std::move(up);
      name.clear();
      // The text is clean: its last element goes ("/" stays "/").
      if (const std::size_t slash = r.resolved.rfind('/'); slash != std::string::npos) {
        r.resolved.resize(slash == 0 ? 1 : slash);
      } else if (r.resolved != "/") {
        r.resolved = ".";
      }
      continue;
    }
    if (ownLast && wantOwnDir && acting) {
      r.ownDir.reset(::fcntl(cur.get(), F_DUPFD_CLOEXEC, 0));
      if (!r.ownDir.valid()) return refuse();
      r.ownName = step.name;
    }
    Fd next(::openat(cur.get(), step.name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    if (!next.valid()) {
      const int err = errno;
      if (err == ENOENT || err == ENOTDIR || err == EACCES || err == ENAMETOOLONG) return stop(err, step);
      return refuse();
    }
    if (::fstat(next.get(), &st) != 0) return refuse();
    if (!S_ISLNK(st.st_mode)) {
      parent = std::move(cur);
      cur = std::move(next);
      curSt = st;
      chain.push_back(identityOf(st));
      name = step.name;
      // A plain name after a clean text keeps it clean: appended without cleaning it all again, so a deep
      // path costs its length, not its square.
      if (r.resolved == ".") {
        r.resolved.clear();
      } else if (r.resolved != "/") {
        r.resolved += '/';
      }
      r.resolved += step.name;
      continue;
    }

    if (step.own) {
      beforeOwn = r.resolved;
      chainBeforeOwn = chain;
    }
    if (ownLast) r.finalIsLink = true;
    if (++links > kMaxLinks) {
      std::string rest = beforeOwn + "/" + parts[ownTaken - 1];
      for (std::size_t i = ownTaken; i < parts.size(); ++i)
        rest += "/" + parts[i];
      r.resolved = util::path::clean(rest);
      r.chain = std::move(chainBeforeOwn);
      return r;
    }
    if (links > kKernelMaxLinks && acting) {
      acting = false;
      r.err = ELOOP;
    }
    auto target = readLinkAt(next.get(), "");
    if (!target) return refuse();
    if (target->empty()) return stop(ENOENT, step);
    bool proc = false;
    if (!onProc(next.get(), proc)) return refuse();
    if (proc) {
      Fd reached(::openat(cur.get(), step.name.c_str(), O_PATH | O_CLOEXEC));
      struct stat reachedSt {};
      if (!reached.valid() || ::fstat(reached.get(), &reachedSt) != 0) return refuse();
      pending.push_front(Step{Step::MustBe, "", false, reachedSt.st_dev, reachedSt.st_ino});
    }
    // A text ending in "/" (or "/.") names a directory; anything else there fails as it would for the kernel.
    if (target->size() > 1 && (target->ends_with('/') || target->ends_with("/."))) {
      std::string_view text = *target;
      while (text.size() > 1 && text.ends_with('/'))
        text.remove_suffix(1);
      pending.push_front(Step{Step::MustBeDir, text.ends_with("/.") ? "." : ""});
    }
    if ((*target)[0] == '/') {
      Fd root(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
      if (!root.valid() || ::fstat(root.get(), &curSt) != 0) return refuse();
      chain.assign(1, identityOf(curSt));
      parent.reset();
      cur = std::move(root);
      name.clear();
      r.resolved = "/";
    }
    std::vector<std::string> targetParts = elements(*target);
    for (auto it = targetParts.rbegin(); it != targetParts.rend(); ++it)
      pending.push_front(Step{Step::Name, std::move(*it)});
  }
  if (acting) {
    r.end = std::move(cur);
    r.dir = std::move(parent);
    r.st = curSt;
    r.name = std::move(name);
  }
  r.chain = std::move(chain);
  return r;
}

// The path as the user gave it, cleaned and made absolute against the working directory: the text every
// reply and error names.
util::Result<std::string> candidateOf(std::string_view path) {
  // The system calls would silently cut the path at a NUL byte and act on another file.
  if (path.find('\0') != std::string_view::npos) {
    return util::fail("invalid path " + util::text::goQuote(path) + ": NUL byte not allowed");
  }
  std::string candidate = util::path::clean(path);
  if (!util::path::isAbs(candidate)) {
    std::string cwd = workingDir();
    candidate = util::path::clean(cwd.empty() ? candidate : cwd + "/" + candidate);
  }
  return candidate;
}

util::Result<Reach> admit(const std::string& candidate, bool wantOwnDir) {
  // The working directory counts by its text and by the directory itself: one swapped in under its name (in
  // a parent that others may write to) is not it.
  const std::string cwd = workingDir();
  struct stat here {};
  const bool hereKnown = ::stat(".", &here) == 0;
  Reach r = lookUp(candidate, wantOwnDir);
  auto inWorkingDir = [&] {
    if (!hereKnown || !isWithin(r.resolved, cwd)) return false;
    const std::size_t depth = elements(util::path::clean(cwd)).size();
    return r.chain.size() > depth && r.chain[depth] == identityOf(here);
  };
  const bool admitted = r.judged && ((!homeDir.empty() && isWithin(r.resolved, homeDir)) || inWorkingDir() ||
                                     isWithin(r.resolved, tempDir()));
  if (!admitted) {
    return util::fail("access denied: " + candidate + " (only home, cwd and tmp directories are allowed)");
  }
  // The kernel refuses so long a path before looking at any of it.
  if (candidate.size() >= PATH_MAX) {
    r.err = ENAMETOOLONG;
    r.ownDir.reset();
  }
  return r;
}

// Opens the end of a look-up by its name in the directory it was found in, never following a link that may
// have taken its place since (whatever is there now lies in that judged directory). An end reached as "/"
// or ".." has no name and is opened through its own descriptor.
Fd openEnd(const Reach& r, int flags) {
  if (r.name.empty()) return Fd(::openat(r.end.get(), ".", flags));
  return Fd(::openat(r.dir.get(), r.name.c_str(), flags | O_NOFOLLOW));
}

// A name that turned into a link, or went away, between the look-up and the operation: look again.
bool changedMeanwhile(int err) {
  return err == ELOOP || err == ENOENT;
}

// Opens the end of a look-up to read it and makes sure it is the object that was judged: under the judged
// name there may be another one by now (for a root's own listing, whose judged directory is the root's
// parent, one outside). `changed` tells the caller to look again. Being that object, it is also of the kind
// that was judged: the look-up's descriptor keeps its inode from being reused meanwhile.
util::Result<Fd> openJudged(const std::string& path, const Reach& r, int flags, std::string_view op,
                            bool& changed) {
  Fd fd = openEnd(r, flags);
  if (!fd.valid()) {
    const int err = errno;
    // A directory swapped for a link is not opened as one either (ENOTDIR, with O_NOFOLLOW).
    changed = changedMeanwhile(err) || err == ENOTDIR;
    return util::sysFail("open", path, err);
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return util::sysFail("stat", path, errno);
  if (identityOf(st) != identityOf(r.st)) {
    changed = true;
    return util::fail(std::string(op) + " " + path + ": changed while it was opened");
  }
  return fd;
}

util::Result<std::string> readFile(const std::string& path, const Reach& r, bool& changed) {
  if (r.err != 0) return util::sysFail("open", path, r.err);
  // Only regular files are read, and anything else is refused without being opened (a device's open may do
  // something of its own). The open is non-blocking all the same, so that a FIFO swapped in since cannot hold
  // the caller's thread.
  if (S_ISDIR(r.st.st_mode)) return util::sysFail("read", path, EISDIR);
  if (!S_ISREG(r.st.st_mode)) return util::fail("read " + path + ": not a regular file");
  auto fd = openJudged(path, r, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, "read", changed);
  if (!fd) return std::unexpected(fd.error());
  std::string out;
  if (int err = util::io::readAll(fd->get(), out)) return util::sysFail("read", path, err);
  return out;
}

// Makes the missing directory `name` below `dir` (one made meanwhile is fine) and steps `dir` into it.
// Returns 0, or the errno that the write's open would meet there.
int makeDir(Fd& dir, const std::string& name, bool& changed) {
  if (::mkdirat(dir.get(), name.c_str(), 0755) != 0 && errno != EEXIST) {
    // Not made: a look-up there answers what the write's own open would (a missing directory, a name too
    // long).
    const int err = errno;
    Fd probe(::openat(dir.get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    return probe.valid() ? err : errno;
  }
  Fd next(::openat(dir.get(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!next.valid()) {
    // Something other than a directory is there now: a link (judged by the next look-up) or a file.
    changed = true;
    return errno;
  }
  dir = std::move(next);
  return 0;
}

util::Status writeFile(const std::string& path, std::string_view content, Reach& r, bool& changed) {
  // An existing file (also reached through links the look-up resolved) is truncated in place and keeps its
  // mode. A new one is created in the directory the look-up judged, with any missing parents, never through
  // a final link: as for O_EXCL, a dangling link is not written through, so it cannot make a file elsewhere.
  Fd fd;
  if (r.err == 0) {
    // A device is refused unopened, as for reading; a FIFO or socket (refused by a non-blocking open without
    // a reader) and a directory fail in the open.
    if (S_ISCHR(r.st.st_mode) || S_ISBLK(r.st.st_mode)) {
      return util::fail("write " + path + ": not a regular file");
    }
    fd = openEnd(r, O_WRONLY | O_TRUNC | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (!fd.valid()) {
      changed = changedMeanwhile(errno);
      return util::sysFail("open", path, errno);
    }
  } else if (r.err == ENOENT && r.finalIsLink) {
    return util::sysFail("open", path, EEXIST);
  } else if (r.err == ENOENT && !r.missing.empty()) {
    Fd dir = std::move(r.dir);
    for (std::size_t i = 0; i + 1 < r.missing.size(); ++i) {
      if (int err = makeDir(dir, r.missing[i], changed); err != 0) return util::sysFail("open", path, err);
    }
    fd.reset(::openat(dir.get(), r.missing.back().c_str(),
                      O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0644));
    if (!fd.valid()) {
      changed = errno == EEXIST;
      return util::sysFail("open", path, errno);
    }
  } else {
    return util::sysFail("open", path, r.err);
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return util::sysFail("stat", path, errno);
  if (!S_ISREG(st.st_mode)) return util::fail("write " + path + ": not a regular file");
  if (int err = util::io::writeAll(fd.get(), content); err != 0) return util::sysFail("write", path, err);
  if (::close(fd.release()) != 0) return util::sysFail("close", path, errno);
  return {};
}

util::Result<std::string> listDir(const std::string& path, const Reach& r, bool& changed) {
  if (r.err != 0) return util::sysFail("open", path, r.err);
  if (!S_ISDIR(r.st.st_mode)) return util::sysFail("open", path, ENOTDIR);
  auto fd = openJudged(path, r, O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, "open", changed);
  if (!fd) return std::unexpected(fd.error());
  DIR* dir = ::fdopendir(fd->get());
  if (dir == nullptr) return util::sysFail("open", path, errno);
  fd->release();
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

// Removes the path's own last element itself (a link is not followed), by its name in the directory the
// look-up found it in: a file of any kind, or an empty directory.
util::Status removePath(const std::string& path, const Reach& r) {
  int dirFd = r.ownDir.get();
  const char* name = r.ownName.c_str();
  if (!r.ownDir.valid()) {
    if (r.err != 0) return util::sysFail("remove", path, r.err);
    // Only a path without elements of its own ("/", or "." while the working directory is unknown) gets
    // here; nothing in it can be swapped for a link.
    dirFd = AT_FDCWD;
    name = path.c_str();
  }
  if (::unlinkat(dirFd, name, 0) == 0) return {};
  int err = errno;
  if (::unlinkat(dirFd, name, AT_REMOVEDIR) == 0) return {};
  // Removing a non-directory as a directory says ENOTDIR; then unlink's answer is the real one.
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
  Reach r = lookUp(util::path::clean(path), false);
  if (!r.judged) return std::nullopt;
  return std::move(r.resolved);
}

util::Result<std::string> sanitizePath(std::string_view path) {
  auto candidate = candidateOf(path);
  if (!candidate) return candidate;
  if (auto reach = admit(*candidate, false); !reach) return std::unexpected(reach.error());
  return candidate;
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
  auto path = candidateOf(requested);
  if (!path) return std::unexpected(path.error());
  const std::string content = name == "file.write" ? util::text::defaultText(param(params, "content")) : "";

  // The path is looked up and judged once per attempt, and the tool acts on what that look-up reached. Only
  // when the path changed in between (a name turned into a link, went away or appeared) is it looked up and
  // judged again.
  for (int attempt = 1;; ++attempt) {
    auto reach = admit(*path, name == "file.delete");
    if (!reach) return std::unexpected(reach.error());
    bool changed = false;
    util::Result<std::string> result;
    if (name == "file.read") {
      result = readFile(*path, *reach, changed);
      if (!result) result = util::wrap("cannot read file", result.error());
    } else if (name == "file.write") {
      if (auto status = writeFile(*path, content, *reach, changed); status) {
        result = "File written: " + *path + " (" + std::to_string(content.size()) + " bytes)";
      } else {
        result = util::wrap("cannot write file", status.error());
      }
    } else if (name == "file.list") {
      result = listDir(*path, *reach, changed);
      if (!result) result = util::wrap("cannot read directory", result.error());
    } else if (auto status = removePath(*path, *reach); status) {
      result = "Deleted: " + *path;
    } else {
      result = util::wrap("cannot delete file", status.error());
    }
    if (!changed || attempt == kAttempts) return result;
  }
}

}  // namespace mcp
