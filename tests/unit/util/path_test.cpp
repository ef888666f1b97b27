/*
 * Checks the path helpers: the pure string functions are checked against tables of input and
 * expected output, mkdirAll runs inside a fresh temporary directory that the fixture makes in
 * SetUp and deletes in TearDown, and homeDir is checked by setting and unsetting HOME.
 */
#include "util/path.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "support/small_stack.h"

namespace util::path {
namespace {

TEST(PathLexical, Clean) {
  // Each pair is input then cleaned form. A ".." cancels the element before it, is kept when a
  // relative path has nothing left to cancel ("abc/../../x" gives "../x"), and is dropped at the
  // root ("/.." gives "/"). Empty input gives ".".
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "."},
      {".", "."},
      {"/", "/"},
      {"//", "/"},
      {"abc", "abc"},
      {"abc/", "abc"},
      {"a//b/../c/.", "a/c"},
      {"/abc/def/", "/abc/def"},
      {"./abc", "abc"},
      {"abc/./def/.", "abc/def"},
      {"abc/def/..", "abc"},
      {"abc/..", "."},
      {"..", ".."},
      {"../../abc", "../../abc"},
      {"abc/../../x", "../x"},
      {"/../x", "/x"},
      {"/..", "/"},
      {"/abc/../../..", "/"},
      {"a/b/c/../../../../d", "../d"},
      {"...", "..."},
      {"a/.b/..c", "a/.b/..c"},
  };
  for (const auto& [in, want] : cases) {
    EXPECT_EQ(clean(in), want) << in;
    // Cleaning an expected result again must leave it unchanged.
    EXPECT_EQ(clean(want), want) << "not idempotent: " << want;
  }
}

TEST(PathLexical, Join) {
  // Unlike clean, joining only empty parts gives "" rather than ".".
  EXPECT_EQ(join("", ""), "");
  EXPECT_EQ(join("", "", ""), "");
  EXPECT_EQ(join("a", ""), "a");
  EXPECT_EQ(join("", "b"), "b");
  EXPECT_EQ(join("a", "b"), "a/b");
  // A second part that starts with "/" is appended after the first part, not put in its place, and
  // the joined result is cleaned.
  EXPECT_EQ(join("/home/u/", "/x"), "/home/u/x");
  EXPECT_EQ(join("/home/u", "a//b/../c"), "/home/u/a/c");
  EXPECT_EQ(join("a", "", "c"), "a/c");
  EXPECT_EQ(join("/", ".."), "/");
  EXPECT_EQ(join("home", ".config", "kelv-ai", "config.json"), "home/.config/kelv-ai/config.json");
  EXPECT_EQ(join("", ".config", "kelv-ai", "config.json"), ".config/kelv-ai/config.json");
}

TEST(PathLexical, DirBaseIsAbs) {
  struct Case {
    std::string in, dir, base;
    bool abs;
  };
  // dir and base see the cleaned path: "./a/../b/c" cleans to "b/c", so dir is "b" and base is
  // "c". A trailing slash is ignored, and "" gives "." for both.
  const std::vector<Case> cases = {
      {"", ".", ".", false},         {"a", ".", "a", false},
      {"/", "/", "/", true},         {"///", "/", "/", true},
      {"/a", "/", "a", true},        {"a/b", "a", "b", false},
      {"a/b/", "a/b", "b", false},   {"/tmp/kelv-ai.sock", "/tmp", "kelv-ai.sock", true},
      {"x//y//", "x/y", "y", false}, {"./a/../b/c", "b", "c", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(dir(c.in), c.dir) << c.in;
    EXPECT_EQ(base(c.in), c.base) << c.in;
    EXPECT_EQ(isAbs(c.in), c.abs) << c.in;
  }
}

class MkdirAllTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "kelv-path-XXXXXX").string();
    // mkdtemp replaces the XXXXXX in the writable buffer with a unique name and creates that
    // directory.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(root_); }

  static bool isDir(const std::string& p) {
    struct stat st;
    return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  }

  std::string root_;
};

TEST_F(MkdirAllTest, CreatesMissingParentsWithModeLessUmask) {
  // The test expects 0750, which is 0777 after umask 027 clears group write and all bits for
  // others. The umask is restored before any assertion can return early.
  mode_t old = ::umask(027);
  std::string target = root_ + "/a/b/c";
  auto status = mkdirAll(target);
  ::umask(old);
  ASSERT_TRUE(status) << status.error().text();
  for (const std::string& p : {root_ + "/a", root_ + "/a/b", target}) {
    struct stat st;
    ASSERT_EQ(::stat(p.c_str(), &st), 0) << p;
    EXPECT_TRUE(S_ISDIR(st.st_mode)) << p;
    EXPECT_EQ(st.st_mode & 07777, 0750u) << p;
  }
}

TEST_F(MkdirAllTest, ExistingDirectoriesAndOddSpellingsAreFine) {
  ASSERT_TRUE(mkdirAll(root_));
  // The link points back at root_, so root_/link/z must create root_/z, which is checked below.
  std::filesystem::create_directory_symlink(root_, root_ + "/link");
  for (const std::string& p :
       {root_ + "/x/y/", root_ + "//x//y", root_ + "/x/y/.", root_ + "/link/z", root_ + "/x/y"}) {
    auto status = mkdirAll(p);
    EXPECT_TRUE(status) << p << ": " << status.error().text();
  }
  EXPECT_TRUE(isDir(root_ + "/x/y"));
  EXPECT_TRUE(isDir(root_ + "/z"));
}

TEST_F(MkdirAllTest, FileInTheWayFails) {
  std::string file = root_ + "/file";
  std::ofstream(file) << "x";
  struct Case {
    std::string path, message;
  };
  // Both cases report the file itself, the first element that is not a directory, and not the
  // deeper target.
  const std::vector<Case> cases = {
      {file, "mkdir " + file + ": not a directory"},
      {file + "/sub/deeper", "mkdir " + file + ": not a directory"},
  };
  for (const Case& c : cases) {
    auto status = mkdirAll(c.path);
    ASSERT_FALSE(status) << c.path;
    EXPECT_EQ(status.error().text(), c.message);
    EXPECT_EQ(status.error().sys(), ENOTDIR);
  }
}

TEST_F(MkdirAllTest, ReportsTheSystemError) {
  // A NUL would silently shorten the path the system sees.
  auto nul = mkdirAll(root_ + std::string("/a\0b", 4));
  ASSERT_FALSE(nul);
  EXPECT_EQ(nul.error().sys(), EINVAL);
  EXPECT_FALSE(isDir(root_ + "/a"));

  // A component longer than the system allows; unlike a permission check this also fails for root.
  std::string longName = root_ + "/" + std::string(300, 'n');
  auto status = mkdirAll(longName + "/x");
  ASSERT_FALSE(status);
  // The error names the overlong element, not the full target ending in "/x".
  EXPECT_EQ(status.error().text(), "mkdir " + longName + ": file name too long");
  EXPECT_EQ(status.error().sys(), ENAMETOOLONG);

  // Very many elements fail cleanly: no recursion per element, even on a small thread stack.
  std::string deep = root_;
  // 100000 elements make a path of 200000 bytes past root_, so the expected failure is
  // ENAMETOOLONG.
  for (int i = 0; i < 100000; ++i)
    deep += "/a";
  util::Status result;
  testsupport::runOnSmallStack([&] { result = mkdirAll(deep); });
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().sys(), ENAMETOOLONG);
}

TEST(PathHome, FromEnvironment) {
  const char* saved = std::getenv("HOME");
  // The value is copied because a later setenv may invalidate the pointer getenv returned.
  std::optional<std::string> old = saved ? std::optional<std::string>(saved) : std::nullopt;

  ::setenv("HOME", "/home/someone", 1);
  EXPECT_EQ(homeDir(), "/home/someone");
  ::setenv("HOME", "", 1);
  EXPECT_EQ(homeDir(), "");
  ::unsetenv("HOME");
  EXPECT_EQ(homeDir(), "");

  // If HOME was unset at the start, it stays unset after the unsetenv above.
  if (old) ::setenv("HOME", old->c_str(), 1);
}

}  // namespace
}  // namespace util::path
