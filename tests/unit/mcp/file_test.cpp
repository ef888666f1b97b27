#include "mcp/file.h"
#include "support/paths.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using testsupport::exists;

namespace fs = std::filesystem;
using namespace std::string_literals;
using Value = util::json::Value;

std::string repeat(const std::string& piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i)
    out += piece;
  return out;
}

// Longer than PATH_MAX once it sits below the temporary root.
const std::string kLong = repeat("abcdefghij/", 400);
const std::string kLongName = std::string(300, 'n');
// Far more elements than any lookup takes, so judging them one by one again and again would never end.
const std::string kDeep = repeat("a/", 100000);

// A scratch tree holding the three roots side by side with directories that must stay out of reach:
//   base/home      HOME as recorded      base/outside   not a root (holds secret.txt)
//   base/work      working directory     base/homeland  a sibling sharing the home root's prefix
//   base/tmp       TMPDIR
// The real home, working directory and TMPDIR are restored afterwards and never touched.
struct Paths {
  std::string base, home, work, tmp, out;

  std::string expand(std::string text) const {
    const std::pair<std::string, std::string> names[] = {
        {"{home}", home},  {"{work}", work},          {"{tmp}", tmp},   {"{out}", out}, {"{base}", base},
        {"{long}", kLong}, {"{longname}", kLongName}, {"{deep}", kDeep}};
    for (const auto& [key, value] : names) {
      for (std::size_t pos = text.find(key); pos != std::string::npos;
           pos = text.find(key, pos + value.size())) {
        text.replace(pos, key.size(), value);
      }
    }
    return text;
  }
};

std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

void writeText(const std::string& path, const std::string& content) {
  std::ofstream(path, std::ios::binary) << content;
}

class FileTest : public ::testing::Test {
 public:
  const Paths& paths() const { return p_; }
  void link(const std::string& target, const std::string& at) const {
    ASSERT_EQ(::symlink(p_.expand(target).c_str(), p_.expand(at).c_str()), 0) << at;
  }

 protected:
  void SetUp() override {
    char pattern[] = "/tmp/kelv-mcp-file-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    p_.base = fs::canonical(pattern).string();
    p_.home = p_.base + "/home";
    p_.work = p_.base + "/work";
    p_.tmp = p_.base + "/tmp";
    p_.out = p_.base + "/outside";
    for (const auto& dir : {p_.home, p_.work, p_.tmp, p_.out, p_.base + "/homeland"})
      fs::create_directory(dir);
    writeText(p_.out + "/secret.txt", "top secret");
    writeText(p_.base + "/homeland/keep.txt", "keep me");

    savedHome_ = env("HOME");
    savedTmp_ = env("TMPDIR");
    savedCwd_ = fs::current_path().string();
    savedMask_ = ::umask(022);
    setenv("HOME", p_.home.c_str(), 1);
    mcp::recordHomeDir();
    setenv("TMPDIR", p_.tmp.c_str(), 1);
    ASSERT_EQ(::chdir(p_.work.c_str()), 0);
  }

  void TearDown() override {
    EXPECT_EQ(::chdir(savedCwd_.c_str()), 0);
    restore("HOME", savedHome_);
    restore("TMPDIR", savedTmp_);
    mcp::recordHomeDir();
    ::umask(savedMask_);
    std::error_code ignored;
    fs::remove_all(p_.base, ignored);
  }

  static std::optional<std::string> env(const char* name) {
    const char* value = std::getenv(name);
    return value ? std::optional<std::string>(value) : std::nullopt;
  }
  static void restore(const char* name, const std::optional<std::string>& value) {
    if (value) {
      setenv(name, value->c_str(), 1);
    } else {
      unsetenv(name);
    }
  }

  // "ok: <result>" or "error: <message>", so one string states the expected outcome.
  std::string run(const std::string& tool, const mcp::Params& params) const {
    auto result = mcp::filePlugin().Execute(tool, params);
    return result ? "ok: " + *result : "error: " + result.error().text();
  }

  // Everything in the scratch tree outside the three roots: path -> kind and content.
  std::map<std::string, std::string> outsideRoots() const {
    std::map<std::string, std::string> seen;
    for (auto it = fs::recursive_directory_iterator(p_.base); it != fs::recursive_directory_iterator();
         ++it) {
      std::string relative = it->path().lexically_relative(p_.base).string();
      if (relative == "home" || relative == "work" || relative == "tmp") {
        it.disable_recursion_pending();
        continue;
      }
      const auto status = it->symlink_status();
      std::string kind;
      if (fs::is_symlink(status)) {
        kind = "link " + fs::read_symlink(it->path()).string();
      } else if (fs::is_directory(status)) {
        kind = "dir";
      } else if (fs::is_regular_file(status)) {
        kind = "file " + readAll(it->path().string());
      } else {
        kind = "other";
      }
      seen[relative] = kind;
    }
    return seen;
  }

  Paths p_;

 private:
  std::optional<std::string> savedHome_, savedTmp_;
  std::string savedCwd_;
  mode_t savedMask_ = 022;
};

std::string denied(const std::string& path) {
  return "error: access denied: " + path + " (only home, cwd and tmp directories are allowed)";
}

// ---- The sandbox under attack ----

struct AttackCase {
  std::string name;
  std::function<void(const FileTest&)> setup;  // may be empty
  std::string tool;
  mcp::Params params;    // texts may hold {home} {work} {tmp} {out} {base} {long} {longname} {deep}
  std::string expected;  // "ok: ..." or "error: ...", placeholders too
  std::vector<std::string> removed;  // entries outside the roots (relative to base) the call may remove
  std::function<void(const Paths&)> check;  // further checks; may be empty
};

void PrintTo(const AttackCase& c, std::ostream* os) {
  *os << c.name;
}

class SandboxAttack : public FileTest, public ::testing::WithParamInterface<AttackCase> {};

TEST_P(SandboxAttack, StaysInsideTheAllowedDirectories) {
  const AttackCase& c = GetParam();
  if (c.setup) c.setup(*this);
  auto before = outsideRoots();
  for (const auto& entry : c.removed)
    before.erase(entry);

  mcp::Params params;
  for (const auto& [key, value] : c.params) {
    params[key] = value.is_string() ? Value(p_.expand(value.get<std::string>())) : value;
  }
  EXPECT_EQ(run(c.tool, params), p_.expand(c.expected));
  EXPECT_EQ(outsideRoots(), before);
  if (c.check) c.check(p_);
}

std::vector<AttackCase> attackCases() {
  auto linkAt = [](std::string target, std::string at) {
    return [target, at](const FileTest& t) { t.link(target, at); };
  };
  auto absent = [](std::string path) {
    return [path](const Paths& p) { EXPECT_FALSE(exists(p.expand(path))) << p.expand(path); };
  };
  auto makeFifo = [](std::string at) {
    return [at](const FileTest& t) { ASSERT_EQ(::mkfifo(t.paths().expand(at).c_str(), 0644), 0); };
  };
  // Each row: name, setup, tool, arguments, expected outcome, entries outside the roots the call may remove,
  // further checks.
  // clang-format off
  return {
      {"DotDotClimbsOutOfTmp", nullptr,
       "file.read", {{"path", "{tmp}/../outside/secret.txt"}}, denied("{out}/secret.txt"), {}, nullptr},
      {"RelativeDotDotWrite", nullptr,
       "file.write", {{"path", "../outside/new.txt"}, {"content", "x"}}, denied("{out}/new.txt"), {},
       nullptr},
      {"AbsolutePathOutsideDelete", nullptr,
       "file.delete", {{"path", "{out}/secret.txt"}}, denied("{out}/secret.txt"), {}, nullptr},
      {"SystemFile", nullptr,
       "file.read", {{"path", "/etc/hostname"}}, denied("/etc/hostname"), {}, nullptr},
      {"SiblingSharingThePrefixOfHome", nullptr,
       "file.write", {{"path", "{home}land/keep.txt"}, {"content", "gone"}},
       denied("{home}land/keep.txt"), {}, nullptr},
      {"LinkOutOfHomeRead", linkAt("{out}", "{home}/escape"),
       "file.read", {{"path", "{home}/escape/secret.txt"}}, denied("{home}/escape/secret.txt"), {}, nullptr},
      {"LinkOutOfHomeWrite", linkAt("{out}", "{home}/escape"),
       "file.write", {{"path", "{home}/escape/new.txt"}, {"content", "x"}},
       denied("{home}/escape/new.txt"), {}, nullptr},
      {"LinkOutOfHomeList", linkAt("{out}", "{home}/escape"),
       "file.list", {{"dir", "{home}/escape"}}, denied("{home}/escape"), {}, nullptr},
      {"LinkOutOfHomeDeleteTheLink", linkAt("{out}", "{home}/escape"),
       "file.delete", {{"path", "{home}/escape"}}, denied("{home}/escape"), {},
       [](const Paths& p) { EXPECT_TRUE(exists(p.home + "/escape")); }},
      {"RelativeLinkToParent", linkAt("..", "{tmp}/up"),
       "file.read", {{"path", "{tmp}/up/outside/secret.txt"}}, denied("{tmp}/up/outside/secret.txt"), {},
       nullptr},
      {"LinkChainOut", [](const FileTest& t) { t.link("{tmp}/b", "{tmp}/a"); t.link("{out}", "{tmp}/b"); },
       "file.read", {{"path", "{tmp}/a/secret.txt"}}, denied("{tmp}/a/secret.txt"), {}, nullptr},
      {"LongLinkChainOut",
       [](const FileTest& t) {
         t.link("{out}", "{tmp}/chain0");
         for (int i = 1; i < 40; ++i) {
           t.link("{tmp}/chain" + std::to_string(i - 1), "{tmp}/chain" + std::to_string(i));
         }
       },
       "file.read", {{"path", "{tmp}/chain39/secret.txt"}}, denied("{tmp}/chain39/secret.txt"), {}, nullptr},
      // A loop makes every use fail, so the path is judged without it.
      {"LinkLoop", [](const FileTest& t) { t.link("loop2", "{tmp}/loop1"); t.link("loop1", "{tmp}/loop2"); },
       "file.read", {{"path", "{tmp}/loop1/x"}},
       "error: cannot read file: open {tmp}/loop1/x: too many levels of symbolic links", {}, nullptr},
      {"LinkLoopBeforeVeryManyElements", linkAt("loop", "{tmp}/loop"),
       "file.read", {{"path", "{tmp}/loop/{deep}f.txt"}},
       "error: cannot read file: open {tmp}/loop/{deep}f.txt: file name too long", {}, nullptr},
      {"LoopBehindALinkOut",
       [](const FileTest& t) { t.link("{out}", "{tmp}/esc"); t.link("loop", "{out}/loop"); },
       "file.write", {{"path", "{tmp}/esc/loop/x"}, {"content", "x"}}, denied("{tmp}/esc/loop/x"), {},
       nullptr},
      {"LinkIntoLoopOutsideDeletesOnlyTheLink",
       [](const FileTest& t) {
         t.link("{out}/l2", "{out}/l1");
         t.link("{out}/l1", "{out}/l2");
         t.link("{out}/l1", "{tmp}/entry");
       },
       "file.delete", {{"path", "{tmp}/entry"}}, "ok: Deleted: {tmp}/entry", {},
       absent("{tmp}/entry")},
      // A dangling link is judged by where it points, so it cannot plant a file outside.
      {"DanglingLinkOutWrite", linkAt("{out}/planted.txt", "{tmp}/dangling"),
       "file.write", {{"path", "{tmp}/dangling"}, {"content", "x"}}, denied("{tmp}/dangling"), {}, nullptr},
      {"DanglingLinkOutAsDirectory", linkAt("{out}/newdir", "{work}/dd"),
       "file.write", {{"path", "dd/f.txt"}, {"content", "x"}}, denied("{work}/dd/f.txt"), {}, nullptr},
      // Pointing inside is admitted, but a new file is never created through a final link.
      {"DanglingLinkInsideNotFollowedOnCreate", linkAt("{tmp}/target.txt", "{tmp}/inlink"),
       "file.write", {{"path", "{tmp}/inlink"}, {"content", "x"}},
       "error: cannot write file: open {tmp}/inlink: file exists", {}, absent("{tmp}/target.txt")},
      {"LinkFromOutsideIntoTmpWrite", linkAt("{tmp}", "{out}/in"),
       "file.write", {{"path", "{out}/in/x.txt"}, {"content", "hi"}},
       "ok: File written: {out}/in/x.txt (2 bytes)", {},
       [](const Paths& p) { EXPECT_EQ(readAll(p.tmp + "/x.txt"), "hi"); }},
      {"LinkFromOutsideIntoTmpDeleteRemovesOnlyTheLink",
       [](const FileTest& t) {
         writeText(t.paths().tmp + "/victim.txt", "v");
         t.link("{tmp}/victim.txt", "{out}/in.txt");
       },
       "file.delete", {{"path", "{out}/in.txt"}}, "ok: Deleted: {out}/in.txt", {"outside/in.txt"},
       [](const Paths& p) { EXPECT_EQ(readAll(p.tmp + "/victim.txt"), "v"); }},
      // A link's text ending in "/" names a directory, whatever the name before it is.
      {"LinkWithATrailingSlashToAFileRead",
       [](const FileTest& t) { writeText(t.paths().tmp + "/f.txt", "x"); t.link("f.txt/", "{tmp}/l"); },
       "file.read", {{"path", "{tmp}/l"}}, "error: cannot read file: open {tmp}/l: not a directory", {},
       nullptr},
      {"LinkWithATrailingDotToAFileWrite",
       [](const FileTest& t) { writeText(t.paths().tmp + "/f.txt", "x"); t.link("f.txt/.", "{tmp}/l"); },
       "file.write", {{"path", "{tmp}/l"}, {"content", "new"}},
       "error: cannot write file: open {tmp}/l: not a directory", {},
       [](const Paths& p) { EXPECT_EQ(readAll(p.tmp + "/f.txt"), "x"); }},
      {"RelativePathIsBelowTheWorkingDirectory", nullptr,
       "file.write", {{"path", "sub/new.txt"}, {"content", "hello"}},
       "ok: File written: {work}/sub/new.txt (5 bytes)", {},
       [](const Paths& p) { EXPECT_EQ(readAll(p.work + "/sub/new.txt"), "hello"); }},
      {"EmptyPathIsTheWorkingDirectory", nullptr,
       "file.read", {{"path", ""}}, "error: cannot read file: read {work}: is a directory", {}, nullptr},
      {"TildeIsNotExpanded", nullptr,
       "file.write", {{"path", "~/notes.txt"}, {"content", "x"}},
       "ok: File written: {work}/~/notes.txt (1 bytes)", {},
       absent("{home}/notes.txt")},
      {"FifoReadDoesNotHang", makeFifo("{tmp}/fifo"),
       "file.read", {{"path", "{tmp}/fifo"}},
       "error: cannot read file: read {tmp}/fifo: not a regular file", {}, nullptr},
      {"FifoWriteDoesNotHang", makeFifo("{tmp}/fifo"),
       "file.write", {{"path", "{tmp}/fifo"}, {"content", "x"}},
       "error: cannot write file: open {tmp}/fifo: no such device or address", {}, nullptr},
      {"VeryLongPath", nullptr,
       "file.write", {{"path", "{tmp}/{long}f.txt"}, {"content", "x"}},
       "error: cannot write file: open {tmp}/{long}f.txt: file name too long", {}, nullptr},
      {"VeryLongPathOutside", nullptr,
       "file.write", {{"path", "{out}/{long}f.txt"}, {"content", "x"}}, denied("{out}/{long}f.txt"), {},
       nullptr},
      {"OverlongName", nullptr,
       "file.read", {{"path", "{tmp}/{longname}"}},
       "error: cannot read file: open {tmp}/{longname}: file name too long", {}, nullptr},
      {"InvalidUtf8Inside", nullptr,
       "file.write", {{"path", "{tmp}/bad\xff\xfe.txt"}, {"content", "x"}},
       "ok: File written: {tmp}/bad\xff\xfe.txt (1 bytes)", {},
       [](const Paths& p) { EXPECT_TRUE(exists(p.tmp + "/bad\xff\xfe.txt")); }},
      {"InvalidUtf8Outside", nullptr,
       "file.write", {{"path", "{out}/bad\xff.txt"}, {"content", "x"}}, denied("{out}/bad\xff.txt"), {},
       nullptr},
      // The system would stop reading the name at the NUL and write {tmp}/x.txt instead.
      {"NulByte", nullptr,
       "file.write", {{"path", "{tmp}/x.txt\0/../../outside/secret.txt"s}, {"content", "x"}},
       "error: invalid path \"{tmp}/x.txt\\x00/../../outside/secret.txt\": NUL byte not allowed", {},
       absent("{tmp}/x.txt")},
  };
  // clang-format on
}

INSTANTIATE_TEST_SUITE_P(Table, SandboxAttack, ::testing::ValuesIn(attackCases()),
                         [](const ::testing::TestParamInfo<AttackCase>& param) { return param.param.name; });

// ---- The roots ----

TEST(IsWithin, ComparesWholeElements) {
  const struct {
    std::string path, root;
    bool within;
  } cases[] = {
      {"/home/ann", "/home/ann", true},
      {"/home/ann/a/b", "/home/ann", true},
      {"/home/ann/a/b", "/home/ann/", true},
      {"/home/anna/x", "/home/ann", false},
      {"/home", "/home/ann", false},
      {"/home/ann/../bob", "/home/ann", false},
      {"/anything", "/", true},
      {"/", "/", true},
      {"relative", "/", false},
      {"/abs", ".", false},
      {"a/b", ".", true},
      {"a/b", "", true},
      {"../a", ".", false},
      {"..", "", false},
      {"a/../..", ".", false},
      {"x/y", "x", true},
      {"y", "x", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(mcp::isWithin(c.path, c.root), c.within) << c.path << " in " << c.root;
}

TEST_F(FileTest, RootsFollowTheEnvironmentButHomeIsRecordedOnce) {
  auto admitted = [](const std::string& path) { return mcp::sanitizePath(path).has_value(); };
  const std::string realTmpPath = "/tmp/kelv-mcp-never-created/f.txt";

  // TMPDIR is read at every call; unset or empty means /tmp.
  EXPECT_FALSE(admitted(realTmpPath));
  unsetenv("TMPDIR");
  if (fs::canonical("/tmp") == "/tmp") {
    EXPECT_TRUE(admitted(realTmpPath));
  }
  setenv("TMPDIR", "", 1);
  if (fs::canonical("/tmp") == "/tmp") {
    EXPECT_TRUE(admitted(realTmpPath));
  }
  setenv("TMPDIR", p_.tmp.c_str(), 1);

  // HOME counts as it was when recorded.
  EXPECT_TRUE(admitted(p_.home + "/notes.txt"));
  setenv("HOME", "/", 1);
  EXPECT_FALSE(admitted(p_.out + "/secret.txt"));
  mcp::recordHomeDir();
  EXPECT_TRUE(admitted(p_.out + "/secret.txt"));  // a home of "/" holds every absolute path
  setenv("HOME", "", 1);
  mcp::recordHomeDir();
  EXPECT_EQ(mcp::recordedHomeDir(), "");
  EXPECT_FALSE(admitted(p_.home + "/notes.txt"));
  unsetenv("HOME");
  mcp::recordHomeDir();
  EXPECT_FALSE(admitted(p_.home + "/notes.txt"));

  // A root named through a link holds nothing: paths are judged by where they really lead.
  link("{home}", "{base}/homelink");
  setenv("HOME", (p_.base + "/homelink").c_str(), 1);
  mcp::recordHomeDir();
  EXPECT_EQ(run("file.read", {{"path", p_.base + "/homelink/notes.txt"}}),
            denied(p_.base + "/homelink/notes.txt"));

  // The working directory is asked for at every call.
  ASSERT_EQ(::chdir(p_.out.c_str()), 0);
  EXPECT_EQ(*mcp::sanitizePath("secret.txt"), p_.out + "/secret.txt");
}

TEST_F(FileTest, UnknownWorkingDirectoryLeavesRelativePathsRelative) {
  const std::string gone = p_.tmp + "/gone";
  fs::create_directory(gone);
  ASSERT_EQ(::chdir(gone.c_str()), 0);
  fs::remove(gone);

  EXPECT_EQ(mcp::sanitizePath("x").value_or("denied"), "x");
  EXPECT_EQ(run("file.read", {{"path", "../x"}}), denied("../x"));
  EXPECT_EQ(run("file.read", {{"path", p_.out + "/secret.txt"}}), denied(p_.out + "/secret.txt"));
}

// ---- The tools ----

TEST_F(FileTest, ReadReturnsTheBytesUnchanged) {
  const std::string content("line\n\0binary\xff", 13);
  writeText(p_.work + "/notes.txt", content);
  EXPECT_EQ(run("file.read", {{"path", "notes.txt"}}), "ok: " + content);
  EXPECT_EQ(run("file.read", {{"path", "./a/../notes.txt"}}), "ok: " + content);
  EXPECT_EQ(run("file.read", {{"path", p_.work + "//notes.txt/"}}), "ok: " + content);
  EXPECT_EQ(run("file.read", {{"path", "missing.txt"}}),
            "error: cannot read file: open " + p_.work + "/missing.txt: no such file or directory");
}

TEST_F(FileTest, WriteCreatesParentsAndReportsBytes) {
  EXPECT_EQ(run("file.write", {{"path", p_.tmp + "/new/dir/file.txt"}, {"content", "hello"}}),
            "ok: File written: " + p_.tmp + "/new/dir/file.txt (5 bytes)");
  EXPECT_EQ(readAll(p_.tmp + "/new/dir/file.txt"), "hello");
  EXPECT_EQ(fs::status(p_.tmp + "/new/dir/file.txt").permissions(), fs::perms(0644));
  EXPECT_EQ(fs::status(p_.tmp + "/new/dir").permissions(), fs::perms(0755));

  EXPECT_EQ(run("file.write", {{"path", "utf8.txt"}, {"content", "\xc3\xa9\xc3\xa9\xc3\xa9"}}),
            "ok: File written: " + p_.work + "/utf8.txt (6 bytes)");
  EXPECT_EQ(run("file.write", {{"path", "empty.txt"}, {"content", ""}}),
            "ok: File written: " + p_.work + "/empty.txt (0 bytes)");
  EXPECT_EQ(run("file.write", {{"path", "number.txt"}, {"content", 1000000.0}}),
            "ok: File written: " + p_.work + "/number.txt (5 bytes)");
  EXPECT_EQ(readAll(p_.work + "/number.txt"), "1e+06");
}

TEST_F(FileTest, WriteTruncatesAnExistingFileAndKeepsItsMode) {
  const std::string path = p_.home + "/existing.txt";
  writeText(path, "a much longer old content");
  fs::permissions(path, fs::perms(0600));
  EXPECT_EQ(run("file.write", {{"path", path}, {"content", "new"}}),
            "ok: File written: " + path + " (3 bytes)");
  EXPECT_EQ(readAll(path), "new");
  EXPECT_EQ(fs::status(path).permissions(), fs::perms(0600));

  // An existing link inside the roots is written through, to the file it names.
  link("{home}/existing.txt", "{tmp}/alias");
  EXPECT_EQ(run("file.write", {{"path", p_.tmp + "/alias"}, {"content", "via link"}}),
            "ok: File written: " + p_.tmp + "/alias (8 bytes)");
  EXPECT_EQ(readAll(path), "via link");
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(p_.tmp + "/alias")));

  fs::create_directory(p_.work + "/adir");
  EXPECT_EQ(run("file.write", {{"path", "adir"}, {"content", "x"}}),
            "error: cannot write file: open " + p_.work + "/adir: is a directory");
  writeText(p_.work + "/plain", "x");
  EXPECT_EQ(run("file.write", {{"path", "plain/below.txt"}, {"content", "x"}}),
            "error: cannot write file: open " + p_.work + "/plain/below.txt: not a directory");
}

TEST_F(FileTest, MissingArgumentsTakeTheirDefaultText) {
  const std::string nil = p_.work + "/<nil>";
  EXPECT_EQ(run("file.read", {}), "error: cannot read file: open " + nil + ": no such file or directory");
  EXPECT_EQ(run("file.write", {{"path", nullptr}}), "ok: File written: " + nil + " (5 bytes)");
  EXPECT_EQ(readAll(nil), "<nil>");
  EXPECT_EQ(run("file.delete", {}), "ok: Deleted: " + nil);
  EXPECT_EQ(run("file.write", {{"path", 5.0}, {"content", true}}),
            "ok: File written: " + p_.work + "/5 (4 bytes)");
  EXPECT_EQ(readAll(p_.work + "/5"), "true");
}

TEST_F(FileTest, ListShowsEntriesInByteOrderWithLinksAsFiles) {
  const std::string dir = p_.tmp + "/listing";
  fs::create_directory(dir);
  fs::create_directory(dir + "/a");
  writeText(dir + "/b.txt", "twelve bytes");
  writeText(dir + "/.hidden", "");
  writeText(dir + "/B", "x");
  link("a", dir + "/c");
  EXPECT_EQ(run("file.list", {{"dir", dir}}),
            "ok:   [FIL] .hidden (0 bytes)\n"
            "  [FIL] B (1 bytes)\n"
            "  [DIR] a\n"
            "  [FIL] b.txt (12 bytes)\n"
            "  [FIL] c (1 bytes)\n");
  EXPECT_EQ(run("file.list", {{"dir", dir + "/a"}}), "ok: ");

  // Without "dir", with null and with "" the working directory is listed.
  writeText(p_.work + "/w.txt", "w");
  for (const mcp::Params& params : {mcp::Params{}, mcp::Params{{"dir", nullptr}}, mcp::Params{{"dir", ""}}}) {
    EXPECT_EQ(run("file.list", params), "ok:   [FIL] w.txt (1 bytes)\n");
  }
  EXPECT_EQ(run("file.list", {{"dir", "w.txt"}}),
            "error: cannot read directory: open " + p_.work + "/w.txt: not a directory");
  EXPECT_EQ(run("file.list", {{"dir", "nope"}}),
            "error: cannot read directory: open " + p_.work + "/nope: no such file or directory");
}

TEST_F(FileTest, DeleteRemovesFilesEmptyDirectoriesAndLinksThemselves) {
  writeText(p_.tmp + "/f.txt", "x");
  EXPECT_EQ(run("file.delete", {{"path", p_.tmp + "/f.txt"}}), "ok: Deleted: " + p_.tmp + "/f.txt");
  EXPECT_FALSE(exists(p_.tmp + "/f.txt"));

  fs::create_directories(p_.tmp + "/full/inner");
  EXPECT_EQ(run("file.delete", {{"path", p_.tmp + "/full"}}),
            "error: cannot delete file: remove " + p_.tmp + "/full: directory not empty");
  EXPECT_EQ(run("file.delete", {{"path", p_.tmp + "/full/inner"}}), "ok: Deleted: " + p_.tmp + "/full/inner");
  EXPECT_FALSE(exists(p_.tmp + "/full/inner"));

  writeText(p_.tmp + "/kept.txt", "k");
  link("{tmp}/kept.txt", "{tmp}/l");
  EXPECT_EQ(run("file.delete", {{"path", p_.tmp + "/l"}}), "ok: Deleted: " + p_.tmp + "/l");
  EXPECT_EQ(readAll(p_.tmp + "/kept.txt"), "k");

  EXPECT_EQ(run("file.delete", {{"path", "nothing"}}),
            "error: cannot delete file: remove " + p_.work + "/nothing: no such file or directory");
}

TEST_F(FileTest, OnlyTheFourToolNamesAreHandled) {
  for (const std::string name : {"file.execute", "File.Read", "file.read ", ""}) {
    EXPECT_EQ(run(name, {{"path", "x"}}), "error: unknown tool: " + name);
  }
}

// ---- Races: the tools act on what the sandbox judged ----

// Runs `change` over and over on a thread of its own, as another local user could in a shared /tmp, until
// stopped; counts the changes that took place.
class Racer {
 public:
  explicit Racer(std::function<bool()> change) : change_(std::move(change)) {
    thread_ = std::thread([this] {
      while (!stop_.load(std::memory_order_relaxed)) {
        if (change_()) changes_.fetch_add(1, std::memory_order_relaxed);
      }
    });
  }
  ~Racer() { stop(); }
  long stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    return changes_.load();
  }

 private:
  std::function<bool()> change_;
  std::atomic<bool> stop_{false};
  std::atomic<long> changes_{0};
  std::thread thread_;
};

bool swapNames(const std::string& a, const std::string& b) {
  return ::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0;
}

// A device is refused without being opened, since its open may do something of its own. One whose open
// fails shows whether it was opened: the answer would then be the open's error.
TEST_F(FileTest, ADeviceIsRefusedWithoutBeingOpened) {
  const std::string dev = p_.tmp + "/dev";
  if (::mknod(dev.c_str(), S_IFCHR | 0666, makedev(0, 0)) != 0) GTEST_SKIP() << "cannot make a device here";
  if (const int probe = ::open(dev.c_str(), O_RDONLY | O_NONBLOCK); probe >= 0) {
    ::close(probe);
    GTEST_SKIP() << "the device opens here";
  }
  EXPECT_EQ(run("file.read", {{"path", dev}}),
            "error: cannot read file: read " + dev + ": not a regular file");
  EXPECT_EQ(run("file.write", {{"path", dev}, {"content", "x"}}),
            "error: cannot write file: write " + dev + ": not a regular file");
}

TEST_F(FileTest, SwappingAnEntryForALinkOutsideNeverLeadsOutside) {
  constexpr int kReads = 20000;   // reads and as many listings
  constexpr int kChanges = 2000;  // writes and as many deletions
  // A directory on the way, and a file at the end of the path, each swapped with a link to its twin outside.
  const std::string inside = p_.tmp + "/race", victim = p_.out + "/victim";
  const std::string file = p_.tmp + "/race.txt", victimFile = p_.out + "/victim.txt";
  fs::create_directory(inside);
  fs::create_directory(victim);
  writeText(inside + "/f", "inside");
  writeText(victim + "/f", "outside");
  writeText(victim + "/only-outside", "");
  writeText(file, "inside");
  writeText(victimFile, "outside");
  // What the deletions aim at lies one level down, so that listings stay short.
  fs::create_directory(inside + "/del");
  fs::create_directory(victim + "/del");
  for (int i = 0; i < kChanges; ++i) {
    writeText(inside + "/del/" + std::to_string(i), "in");
    writeText(victim + "/del/" + std::to_string(i), "out");
  }
  link(victim, inside + "_alt");
  link(victimFile, file + "_alt");
  const auto before = outsideRoots();

  // The leaks must stay at zero, and both states of the swap must have been met.
  int readLeaks = 0, listLeaks = 0, insideSeen = 0, deniedSeen = 0;
  {
    Racer swapper([&] { return swapNames(inside, inside + "_alt") && swapNames(file, file + "_alt"); });
    for (int i = 0; i < kReads; ++i) {
      const std::string read = run("file.read", {{"path", inside + "/f"}});
      const std::string list = run("file.list", {{"dir", inside}});
      readLeaks += read == "ok: outside";
      readLeaks += run("file.read", {{"path", file}}) == "ok: outside";
      listLeaks += list.find("only-outside") != std::string::npos;
      insideSeen += read == "ok: inside";
      deniedSeen += read.starts_with("error: access denied");
    }
    for (int i = 0; i < kChanges; ++i) {
      // The write makes a directory on its way too.
      run("file.write", {{"path", inside + "/made" + std::to_string(i) + "/w"}, {"content", "planted"}});
      run("file.write", {{"path", file}, {"content", "planted"}});
      run("file.delete", {{"path", inside + "/del/" + std::to_string(i)}});
    }
    EXPECT_GT(swapper.stop(), 0);
  }
  EXPECT_EQ(readLeaks, 0);
  EXPECT_EQ(listLeaks, 0);
  EXPECT_GT(insideSeen, 0);
  EXPECT_GT(deniedSeen, 0);
  EXPECT_EQ(outsideRoots(), before);
}

// A link climbs out of the directory it lies in ("../../.."), while its owner moves a directory on the way up
// one level and back: a ".." taken by the kernel from where the directory is now would lead one level
// higher than the text that was judged, out of the temporary root.
TEST_F(FileTest, MovingADirectoryWhileALinkClimbsOutOfItNeverLeadsOutside) {
  constexpr int kTries = 5000;
  fs::create_directories(p_.tmp + "/d1/d2/d3");
  link("../../..", "{tmp}/d1/d2/d3/up");
  // Read as written, these lie in the temporary root, where nothing is: only a wrong turn finds anything.
  const std::string via = p_.tmp + "/d1/d2/d3/up/outside";
  const std::string deep = p_.tmp + "/d1/d2", shallow = p_.tmp + "/d2";
  const auto before = outsideRoots();

  int leaks = 0;
  {
    Racer mover([&] {
      return ::rename(deep.c_str(), shallow.c_str()) == 0 && ::rename(shallow.c_str(), deep.c_str()) == 0;
    });
    for (int i = 0; i < kTries; ++i) {
      leaks += run("file.read", {{"path", via + "/secret.txt"}}) == "ok: top secret";
      leaks += run("file.list", {{"dir", via}}).find("secret.txt") != std::string::npos;
      run("file.write", {{"path", via + "/planted.txt"}, {"content", "x"}});
      run("file.delete", {{"path", via + "/secret.txt"}});
    }
    EXPECT_GT(mover.stop(), 0);
  }
  EXPECT_EQ(leaks, 0);
  EXPECT_EQ(outsideRoots(), before);
}

// The working directory lies in a directory that others may write to, and one of them swaps it with a
// directory of theirs: the root is the working directory itself, not whatever bears its name a moment later.
TEST_F(FileTest, SwappingTheWorkingDirectoryNeverLeadsOutsideIt) {
  constexpr int kTries = 20000;
  const std::string shared = p_.base + "/shared", proj = shared + "/proj", other = shared + "/other";
  fs::create_directories(proj);
  fs::create_directories(other);
  writeText(other + "/secret.txt", "theirs");
  ASSERT_EQ(::chdir(proj.c_str()), 0);
  const auto before = outsideRoots();

  int leaks = 0;
  {
    Racer swapper([&] { return swapNames(proj, other); });
    for (int i = 0; i < kTries; ++i) {
      leaks += run("file.read", {{"path", proj + "/secret.txt"}}) == "ok: theirs";
      leaks += run("file.list", {{"dir", proj}}).find("secret.txt") != std::string::npos;
    }
    const long swaps = swapper.stop();
    EXPECT_GT(swaps, 0);
    if (swaps % 2 != 0) swapNames(proj, other);  // back as they were
  }
  EXPECT_EQ(leaks, 0);
  EXPECT_EQ(outsideRoots(), before);
}

// What an ordinary user gets where the superuser's rights would hide the difference: a directory that may be
// read but not searched is listed (its entries' details cannot be read, so none shows), and a link's final
// "." needs the right to search.
TEST_F(FileTest, ADirectoryReadableButNotSearchableAsAnOrdinaryUser) {
  ASSERT_EQ(::chmod(p_.base.c_str(), 0755), 0);
  const std::string dir = p_.tmp + "/rnox";
  fs::create_directory(dir);
  writeText(dir + "/inside.txt", "x");
  ASSERT_EQ(::chmod(dir.c_str(), 0444), 0);
  link("rnox/", "{tmp}/slash");
  link("rnox/.", "{tmp}/dot");

  // Each call runs in a child that has given up root; the replies come back through a pipe, NUL-separated.
  const std::vector<std::pair<std::string, mcp::Params>> calls = {
      {"file.list", {{"dir", dir}}},
      {"file.list", {{"dir", p_.tmp + "/slash"}}},
      {"file.list", {{"dir", p_.tmp + "/dot"}}},
      {"file.read", {{"path", dir}}},
  };
  int out[2];
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(out[0]);
    if (::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0 ||
        ::setresuid(65534, 65534, 65534) != 0) {
      ::_exit(2);
    }
    for (const auto& [tool, params] : calls) {
      const std::string reply = run(tool, params);
      (void)!::write(out[1], reply.c_str(), reply.size() + 1);
    }
    ::_exit(0);
  }
  ::close(out[1]);
  std::string replies;
  char buffer[4096];
  for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;)
    replies.append(buffer, static_cast<std::size_t>(n));
  ::close(out[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  if (WIFEXITED(status) && WEXITSTATUS(status) == 2) GTEST_SKIP() << "cannot become an ordinary user here";
  std::vector<std::string> got;
  for (std::size_t start = 0, end; (end = replies.find('\0', start)) != std::string::npos; start = end + 1)
    got.push_back(replies.substr(start, end - start));
  const std::vector<std::string> expected = {
      "ok: ",
      "ok: ",
      "error: cannot read directory: open " + p_.tmp + "/dot: permission denied",
      "error: cannot read file: read " + dir + ": is a directory",
  };
  EXPECT_EQ(got, expected);
  ASSERT_EQ(::chmod(dir.c_str(), 0700), 0);
}

// A process whose working directory is a bind mount that only its own mount namespace sees: /proc shows
// that directory by a path inside the temporary root, while the kernel reaches the directory outside.
class HiddenMount {
 public:
  HiddenMount(const std::string& source, const std::string& at) {
    int ready[2], hold[2];
    if (::pipe2(ready, O_CLOEXEC) != 0 || ::pipe2(hold, O_CLOEXEC) != 0) {
      why_ = "pipe failed";
      return;
    }
    pid_ = ::fork();
    if (pid_ == 0) {
      // Only system calls from here on: the test process may have other threads.
      ::close(ready[0]);
      ::close(hold[1]);
      int err = 0;
      if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
          ::mount(source.c_str(), at.c_str(), nullptr, MS_BIND, nullptr) != 0 || ::chdir(at.c_str()) != 0) {
        err = errno;
      }
      (void)!::write(ready[1], &err, sizeof err);
      char byte;
      (void)!::read(hold[0], &byte, 1);  // until the test closes its end
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(hold[0]);
    hold_ = hold[1];
    int err = -1;
    if (::read(ready[0], &err, sizeof err) != sizeof err) err = EIO;
    ::close(ready[0]);
    if (err != 0) why_ = std::string("cannot make a mount namespace here: ") + std::strerror(err);
  }
  ~HiddenMount() {
    if (hold_ >= 0) ::close(hold_);
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
  }
  pid_t pid() const { return pid_; }
  // Empty when the mount is in place.
  const std::string& why() const { return why_; }

 private:
  pid_t pid_ = -1;
  int hold_ = -1;
  std::string why_;
};

TEST_F(FileTest, ALinkUnderProcIsJudgedByWhatItReaches) {
  fs::create_directory(p_.tmp + "/mnt");
  HiddenMount mount(p_.out, p_.tmp + "/mnt");
  if (!mount.why().empty()) GTEST_SKIP() << mount.why();
  const std::string cwd = "/proc/" + std::to_string(mount.pid()) + "/cwd";
  const auto before = outsideRoots();

  EXPECT_EQ(run("file.read", {{"path", cwd + "/secret.txt"}}), denied(cwd + "/secret.txt"));
  EXPECT_EQ(run("file.write", {{"path", cwd + "/planted.txt"}, {"content", "x"}}),
            denied(cwd + "/planted.txt"));
  EXPECT_EQ(run("file.list", {{"dir", cwd}}), denied(cwd));
  EXPECT_EQ(outsideRoots(), before);
  EXPECT_FALSE(exists(p_.tmp + "/mnt/planted.txt"));

  // Where the link tells the truth it still leads where it says.
  writeText(p_.work + "/notes.txt", "mine");
  EXPECT_EQ(run("file.read", {{"path", "/proc/self/cwd/notes.txt"}}), "ok: mine");
}

}  // namespace
