#include "model/store.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <thread>

#include "config/config.h"
#include "support/raw_http.h"
#include "unit/model/store_fixture.h"

namespace model {
namespace {

using testing::exists;
using testing::Hub;
using testing::hubBody;
using testing::readFile;
using testing::sizedFile;
using testing::TempDir;
using testing::writeFile;

constexpr double kGiB = 1024.0 * 1024.0 * 1024.0;

// Sorted so results can be compared with a fixed list; an unreadable directory gives an empty
// list.
std::vector<std::string> dirEntries(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") names.push_back(n);
    }
    ::closedir(d);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Only a lower-case ".gguf" suffix counts. Temporary files and directories are skipped, while
// symlinks are kept even when they dangle.
TEST(ModelStoreList, KeepsOnlyGgufFilesSortedByName) {
  TempDir dir;
  sizedFile(dir.file("a-b.gguf"), 3 * (1 << 20));
  writeFile(dir.file("a.gguf"), "12345");
  writeFile(dir.file("upper.GGUF"), "x");
  writeFile(dir.file("notes.txt"), "x");
  writeFile(dir.file("partial.gguf.tmp"), "x");
  ASSERT_EQ(::mkdir(dir.file("folder.gguf").c_str(), 0755), 0);
  ASSERT_EQ(::symlink(dir.file("a-b.gguf").c_str(), dir.file("linked.gguf").c_str()), 0);
  ASSERT_EQ(::symlink("/nonexistent/x", dir.file("dangling.gguf").c_str()), 0);

  auto store = NewModelManager(dir.path());
  auto models = store->List();
  ASSERT_TRUE(models) << models.error().text();
  std::vector<std::string> names;
  for (const auto& m : *models)
    names.push_back(m.Name);
  // "a" before "a-b" although "a-b.gguf" sorts before "a.gguf".
  EXPECT_EQ(names, (std::vector<std::string>{"a", "a-b", "dangling", "linked"}));
  const auto& a = (*models)[0];
  EXPECT_EQ(a.Path, dir.file("a.gguf"));
  // SizeGB is bytes over 2^30, so 5 bytes gives 5 / kGiB.
  EXPECT_DOUBLE_EQ(a.SizeGB, 5 / kGiB);
  EXPECT_EQ(a.Backend, "llamacpp");
  EXPECT_EQ(a.ParamsB, 0);
  // 3 MiB through the link is 3/1024 GB.
  EXPECT_DOUBLE_EQ((*models)[3].SizeGB, 3.0 / 1024);  // a link counts as its target
  EXPECT_EQ((*models)[2].SizeGB, 0);                  // no status, no size
}

TEST(ModelStoreList, UnreadableDirectoryIsEmptyWithError) {
  ModelManager store("/nonexistent/kelv-models", 0);
  auto models = store.List();
  ASSERT_FALSE(models);
  // The error text is "open <path>: " followed by the lower-case system message.
  EXPECT_EQ(models.error().text(), "open /nonexistent/kelv-models: no such file or directory");
}

TEST(ModelStore, NewModelManagerCreatesTheDirectory) {
  TempDir dir;
  // Missing parent directories are created as well.
  auto store = NewModelManager(dir.file("x/y/models"), 2.5);
  struct stat st {};
  ASSERT_EQ(::stat(dir.file("x/y/models").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(store->maxSizeGB(), 2.5);
  // Without a limit argument maxSizeGB is 0.
  EXPECT_EQ(NewModelManager(dir.file("other"))->maxSizeGB(), 0);
}

TEST(ModelStore, DownloadLimitBytes) {
  // 1.5 × 2^30 = 1610612736 bytes.
  EXPECT_EQ(downloadLimitBytes(1.5), 1610612736);
  // 1000 / kGiB converts back to exactly 1000 bytes, which SizeLimit relies on.
  EXPECT_EQ(downloadLimitBytes(1000 / kGiB), 1000);
  // Zero, negative, NaN and infinite limits all mean no limit.
  EXPECT_EQ(downloadLimitBytes(0), std::nullopt);
  EXPECT_EQ(downloadLimitBytes(-2), std::nullopt);
  EXPECT_EQ(downloadLimitBytes(std::nan("")), std::nullopt);
  // 2^33 GB is 2^63 bytes: beyond any 64-bit count, so no limit rather than an overflow.
  EXPECT_EQ(downloadLimitBytes(8589934592.0), std::nullopt);
  EXPECT_EQ(downloadLimitBytes(std::numeric_limits<double>::infinity()), std::nullopt);
  // 8589934591 × 2^30 = 2^63 − 2^30 = 9223372035781033984, still within int64_t.
  EXPECT_EQ(downloadLimitBytes(8589934591.0), std::int64_t{9223372035781033984});
}

// Addresses that are refused before anything touches the disk or the network.
TEST(ModelStorePull, RefusedAddresses) {
  TempDir dir;
  auto store = NewModelManager(dir.path());
  struct Case {
    std::string url;
    std::string error;
  };
  // Only http and https URLs with a host, a numeric port and valid percent escapes are accepted; a
  // decoded NUL, or any control character including C1 U+0085, is refused. Quoted URLs in errors
  // show a line feed as \n.
  const std::vector<Case> cases = {
      {"ftp://127.0.0.1/m.gguf", "invalid model URL: \"ftp://127.0.0.1/m.gguf\""},
      {"file:///etc/passwd", "invalid model URL: \"file:///etc/passwd\""},
      {"http:///m.gguf", "invalid model URL: \"http:///m.gguf\""},
      {"http:m.gguf", "invalid model URL: \"http:m.gguf\""},
      {"127.0.0.1/m.gguf", "invalid model URL: \"127.0.0.1/m.gguf\""},
      {"", "invalid model URL: \"\""},
      {"http://127.0.0.1/bad%zzescape.gguf", "invalid model URL: \"http://127.0.0.1/bad%zzescape.gguf\""},
      {"http://127.0.0.1/a%00b.gguf", "invalid model URL: \"http://127.0.0.1/a%00b.gguf\""},
      {"http://127.0.0.1/a\nb.gguf", "invalid model URL: \"http://127.0.0.1/a\\nb.gguf\""},
      // A stored name is shown in text replies: once decoded it holds no control character, C1 included.
      {"http://127.0.0.1/x%0A%5BDONE%5D%0Ay.gguf",
       "invalid model URL: \"http://127.0.0.1/x%0A%5BDONE%5D%0Ay.gguf\""},
      {"http://127.0.0.1/m%09", "invalid model URL: \"http://127.0.0.1/m%09\""},
      {"http://127.0.0.1/m%7F.gguf", "invalid model URL: \"http://127.0.0.1/m%7F.gguf\""},
      {"http://127.0.0.1/m%C2%85.gguf", "invalid model URL: \"http://127.0.0.1/m%C2%85.gguf\""},
      {"http://127.0.0.1:80x/m.gguf", "invalid model URL: \"http://127.0.0.1:80x/m.gguf\""},
      {"http://127.0.0.1", "model URL has no filename"},
      {"http://127.0.0.1/", "model URL has no filename"},
      {"http://127.0.0.1//", "model URL has no filename"},
      {"http://127.0.0.1/models/.", "model URL has no filename"},
      {"https://127.0.0.1/?x=m.gguf#m.gguf", "model URL has no filename"},
  };
  for (const auto& c : cases) {
    auto pulled = store->Pull(c.url);
    ASSERT_FALSE(pulled) << c.url;
    EXPECT_EQ(pulled.error().text(), c.error) << c.url;
  }
  // Refused addresses create no file, not even the temporary one.
  EXPECT_TRUE(dirEntries(dir.path()).empty());
}

// The file name comes from the decoded path's last element. Each case's file already exists, so the pull
// returns it without a request (port 1 has no listener: a request would fail).
TEST(ModelStorePull, FileNameAndExistingFile) {
  TempDir dir;
  auto store = NewModelManager(dir.path());
  struct Case {
    std::string url;
    std::string file;
  };
  // The name is the last non-empty element of the decoded path, with query and fragment ignored.
  // ".gguf" is appended unless the name already ends in lower-case ".gguf": "model" becomes
  // model.gguf, UP.GGUF becomes UP.GGUF.gguf, and ".." becomes "...gguf". A decoded %2F splits the
  // path, so only "passwd" survives the traversal case.
  const std::vector<Case> cases = {
      {"http://127.0.0.1:1/org/model", "model.gguf"},
      {"http://127.0.0.1:1/org/m.gguf?download=true#x", "m.gguf"},
      {"HTTPS://user@127.0.0.1:1/x/UP.GGUF", "UP.GGUF.gguf"},
      {"http://127.0.0.1:1/x/trailing//", "trailing.gguf"},
      {"http://127.0.0.1:1/x/two%20words.gguf", "two words.gguf"},
      {"http://127.0.0.1:1/x/sub%2Finner.gguf", "inner.gguf"},
      {"http://127.0.0.1:1/x%0Ay/plain.gguf", "plain.gguf"},  // only the name's own characters count
      {"http://127.0.0.1:1/%2E%2E%2F%2E%2E%2Fetc%2Fpasswd", "passwd.gguf"},
      {"http://127.0.0.1:1/x/..", "...gguf"},
      {"http://[::1]:1/v6.gguf", "v6.gguf"},
  };
  for (const auto& c : cases) {
    // Pre-creating the file makes Pull return it at once with its size, 1536 bytes.
    sizedFile(dir.file(c.file), 1536);
    auto pulled = store->Pull(c.url);
    ASSERT_TRUE(pulled) << c.url << ": " << pulled.error().text();
    // Name is the file name minus its five-character ".gguf".
    EXPECT_EQ(pulled->Name, c.file.substr(0, c.file.size() - 5)) << c.url;
    EXPECT_EQ(pulled->Path, dir.file(c.file)) << c.url;
    EXPECT_DOUBLE_EQ(pulled->SizeGB, 1536 / kGiB) << c.url;
    EXPECT_EQ(pulled->Backend, "llamacpp");
  }
}

class ModelStoreDownload : public ::testing::Test {
 protected:
  void SetUp() override { Hub::get().clearLog(); }
  std::string url(const std::string& path) const { return Hub::get().base() + path; }
  // Nothing but `files` is left in the models directory.
  void expectOnly(const std::vector<std::string>& files) const { EXPECT_EQ(dirEntries(dir.path()), files); }

  TempDir dir;
};

TEST_F(ModelStoreDownload, StoresTheBody) {
  auto store = NewModelManager(dir.path());
  struct Case {
    std::string path;
    std::string file;
    std::size_t size;
  };
  // Covers a fixed length, a chunked body, a redirect that keeps the name from the requested URL,
  // and an empty body.
  const std::vector<Case> cases = {
      {"/files/300000/fixed.gguf", "fixed.gguf", 300000},
      {"/chunked/200000/chunked.gguf", "chunked.gguf", 200000},
      {"/redirect/files/5000/hop%20name?x=1", "hop name.gguf", 5000},
      {"/files/0/empty.gguf", "empty.gguf", 0},
  };
  for (const auto& c : cases) {
    auto pulled = store->Pull(url(c.path));
    ASSERT_TRUE(pulled) << c.path << ": " << pulled.error().text();
    EXPECT_EQ(pulled->Path, dir.file(c.file));
    EXPECT_DOUBLE_EQ(pulled->SizeGB, static_cast<double>(c.size) / kGiB);
    EXPECT_EQ(readFile(dir.file(c.file)), hubBody(c.size)) << c.path;
  }
  expectOnly({"chunked.gguf", "empty.gguf", "fixed.gguf", "hop name.gguf"});
  // The URL goes out exactly as passed.
  EXPECT_EQ(Hub::get().requests().at(2), "GET /redirect/files/5000/hop%20name?x=1");
}

TEST_F(ModelStoreDownload, FailuresLeaveNothingBehind) {
  auto store = NewModelManager(dir.path());
  // A short timeout so the stall and hold cases fail within half a second.
  store->downloadTimeout = std::chrono::milliseconds(500);
  auto withLength = [](const std::string& length) {
    return "HTTP/1.1 200 OK\r\nContent-Length: " + length + "\r\nConnection: close\r\n\r\nabcd";
  };
  const testsupport::RawHttpServer tooLarge(withLength("99999999999999999999999"));
  const testsupport::RawHttpServer trailingLetters(withLength("4abc"));
  const testsupport::RawHttpServer letters(withLength("abcd"));
  struct Case {
    std::string url;
    std::string error;  // the whole message, or its start when it ends in ": "
  };
  // Every failure leaves the directory empty, as expectOnly checks after each case, whether the
  // error comes from HTTP status, a refused redirect, a short or stalled body, an unreachable port
  // or a bad Content-Length.
  const std::vector<Case> cases = {
      {url("/status/404/m.gguf"), "download failed: HTTP 404"},
      {url("/status/500/m.gguf"), "download failed: HTTP 500"},
      {url("/redirect-ftp/m.gguf"), "download failed: "},
      {url("/short/100000/m.gguf"), "download interrupted: "},
      {url("/stall/1000/m.gguf"), "download interrupted: "},
      // The answer's head arrived, its body never did: the body's phase.
      {url("/hold/10/m.gguf"), "download interrupted: "},
      {"http://127.0.0.1:1/m.gguf", "download failed: "},
      // A length that is no size must not let the body end wherever the connection closes.
      {tooLarge.url("/m.gguf"), "download failed: invalid Content-Length \"99999999999999999999999\""},
      {trailingLetters.url("/m.gguf"), "download failed: invalid Content-Length \"4abc\""},
      {letters.url("/m.gguf"), "download failed: "},  // libcurl refuses this one itself
  };
  for (const auto& c : cases) {
    auto pulled = store->Pull(c.url);
    ASSERT_FALSE(pulled) << c.url;
    if (c.error.ends_with(": ")) {
      EXPECT_TRUE(pulled.error().text().starts_with(c.error)) << c.url << ": " << pulled.error().text();
      EXPECT_GT(pulled.error().text().size(), c.error.size()) << c.url;
    } else {
      EXPECT_EQ(pulled.error().text(), c.error) << c.url;
    }
    expectOnly({});
  }
}

TEST_F(ModelStoreDownload, ExistingModelIsNeverTouched) {
  writeFile(dir.file("keep.gguf"), "original");
  auto store = NewModelManager(dir.path());
  auto pulled = store->Pull(url("/files/100/keep.gguf"));
  ASSERT_TRUE(pulled);
  EXPECT_EQ(readFile(dir.file("keep.gguf")), "original");
  // An existing file is returned as it is, without any request to the hub.
  EXPECT_TRUE(Hub::get().requests().empty());
}

TEST_F(ModelStoreDownload, TempFileCannotBeCreated) {
  ModelManager store(dir.file("missing"), 0);
  auto pulled = store.Pull(url("/files/10/m.gguf"));
  ASSERT_FALSE(pulled);
  // The temporary file "<name>.tmp" is opened before any request, so a missing directory fails
  // with no request made.
  EXPECT_EQ(pulled.error().text(), "cannot create temp file: open " + dir.file("missing/m.gguf.tmp") +
                                       ": no such file or directory");
  EXPECT_TRUE(Hub::get().requests().empty());
}

TEST_F(ModelStoreDownload, SizeLimit) {
  // A limit of exactly 1000 bytes.
  auto store = NewModelManager(dir.path(), 1000 / kGiB);
  store->downloadTimeout = std::chrono::seconds(5);
  // The limit is shown with one decimal, so 1000 bytes reads as 0.0 GB.
  const std::string tooLarge = "model exceeds configured maximum size of 0.0 GB";
  struct Case {
    std::string path;
    bool stored;
  };
  // Exactly 1000 bytes is stored and 1001 is refused, whether the length is announced or only
  // counted from a chunked body.
  const std::vector<Case> cases = {
      {"/files/1000/announced-exact.gguf", true},
      {"/chunked/1000/chunked-exact.gguf", true},
      {"/files/1001/announced-over.gguf", false},
      {"/chunked/1001/chunked-over.gguf", false},
      {"/files/50000000/announced-huge.gguf", false},
      // Announces 1001 bytes, sends 1000 and stalls: only the announced length tells, before the body.
      {"/stall/1000/announced-stalled.gguf", false},
      // Announces 5000 bytes and sends none: the announced length alone refuses it.
      {"/hold/5000/announced-held.gguf", false},
  };
  for (const auto& c : cases) {
    auto pulled = store->Pull(url(c.path));
    if (c.stored) {
      ASSERT_TRUE(pulled) << c.path << ": " << pulled.error().text();
      EXPECT_EQ(readFile(pulled->Path), hubBody(1000));
    } else {
      ASSERT_FALSE(pulled) << c.path;
      EXPECT_EQ(pulled.error().text(), tooLarge) << c.path;
    }
  }
  expectOnly({"announced-exact.gguf", "chunked-exact.gguf"});

  auto limited = NewModelManager(dir.path(), 1.5);
  // 1.5 GB is 1610612736 bytes; one byte more is refused.
  auto pulled = limited->Pull(url("/files/1610612737/big.gguf"));
  ASSERT_FALSE(pulled);
  EXPECT_EQ(pulled.error().text(), "model exceeds configured maximum size of 1.5 GB");
}

TEST_F(ModelStoreDownload, SecondPullOfTheSameFileIsRefused) {
  auto store = NewModelManager(dir.path());
  // The hub holds the first download until the test creates `release`.
  TempDir control;
  const std::string release = control.file("release");
  util::Result<DownloadedModel> first;
  // The hub holds this answer until the release file exists.
  std::thread t([&] { first = store->Pull(url("/release/10/same.gguf?file=" + release)); });
  // Its temporary file exists: the first pull holds the name.
  for (int i = 0; i < 6000 && !exists(dir.file("same.gguf.tmp")); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  const bool held = exists(dir.file("same.gguf.tmp"));
  // The name is held while the first pull runs, so this pull fails without waiting for it.
  auto second = store->Pull(url("/files/10/same.gguf"));
  writeFile(release, "");
  t.join();
  // Checked only after join: an ASSERT returning early with a joinable std::thread would terminate
  // the program.
  ASSERT_TRUE(held) << "the first pull never made its temporary file";
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().text(), "a download of \"same.gguf\" is already running");
  ASSERT_FALSE(first);
  // The released answer ends the first pull with an interrupted-download error.
  EXPECT_TRUE(first.error().text().starts_with("download interrupted: ")) << first.error().text();
  // Once the first has ended, the name is free again.
  EXPECT_TRUE(store->Pull(url("/files/10/same.gguf")));
}

TEST(ModelStoreRemove, DeletesOnlyNamedModelsInsideTheDirectory) {
  TempDir outer;
  ASSERT_EQ(::mkdir(outer.file("models").c_str(), 0755), 0);
  writeFile(outer.file("outside.gguf"), "x");
  auto store = NewModelManager(outer.file("models"));
  writeFile(outer.file("models/a.gguf"), "x");
  writeFile(outer.file("models/b.gguf"), "x");

  EXPECT_TRUE(store->Remove("a"));
  EXPECT_FALSE(exists(outer.file("models/a.gguf")));

  struct Case {
    std::string name;
    std::string error;
  };
  // Each name gets ".gguf" appended and must stay inside the directory, so "..", "/" and NUL are
  // refused; the NUL shows as \x00 in the error.
  const std::vector<Case> cases = {
      {"a", "model \"a\" not found"},
      {"b.gguf", "model \"b.gguf\" not found"},  // looks for b.gguf.gguf
      {"../outside", "model \"../outside\" not found"},
      {"sub/b", "model \"sub/b\" not found"},
      {std::string("b\0x", 3), "model \"b\\x00x\" not found"},
  };
  for (const auto& c : cases) {
    auto removed = store->Remove(c.name);
    ASSERT_FALSE(removed) << c.name;
    EXPECT_EQ(removed.error().text(), c.error);
  }
  EXPECT_TRUE(exists(outer.file("models/b.gguf")));
  // Neither the other model nor the file outside the directory was touched by any refused name.
  EXPECT_TRUE(exists(outer.file("outside.gguf")));
}

TEST(ModelHub, Encodings) {
  // The query form turns a space into "+" and escapes everything but unreserved characters, UTF-8
  // byte by byte.
  EXPECT_EQ(queryEscape("two words"), "two+words");
  EXPECT_EQ(queryEscape("a+b/c?d&e=é~-._"), "a%2Bb%2Fc%3Fd%26e%3D%C3%A9~-._");
  // The path-segment form escapes a space as %20 and keeps $&+:=@, but escapes "/", "?", ";" and
  // ",".
  EXPECT_EQ(pathSegmentEscape("a b/c?d;e,f"), "a%20b%2Fc%3Fd%3Be%2Cf");
  EXPECT_EQ(pathSegmentEscape("$&+:=@-._~Az09"), "$&+:=@-._~Az09");
  // ggufURL uses the default base and trims the repository id's slashes; the file name, "/"
  // included, is one escaped segment.
  EXPECT_EQ(ggufURL("/TheOrg/Model-GGUF/", "sub dir/m Q4.gguf"),
            std::string(config::kDefaultDownloadURL) +
                "/TheOrg/Model-GGUF/resolve/main/sub%20dir%2Fm%20Q4.gguf?download=true");
  EXPECT_EQ(ggufURLAt("http://127.0.0.1:9", "o/r", "m.gguf"),
            "http://127.0.0.1:9/o/r/resolve/main/m.gguf?download=true");
}

TEST(ModelHub, SearchURL) {
  const std::string tail = "/api/models?search=q&filter=gguf&sort=downloads&direction=-1&limit=10&full=true";
  // Trailing slashes of the base are dropped; a base that is empty or only slashes falls back to
  // the default.
  EXPECT_EQ(searchURL("http://hub.test///", "q"), "http://hub.test" + tail);
  EXPECT_EQ(searchURL("http://hub.test/mirror", "q"), "http://hub.test/mirror" + tail);
  EXPECT_EQ(searchURL("", "q"), std::string(config::kDefaultDownloadURL) + tail);
  EXPECT_EQ(searchURL("///", "q"), std::string(config::kDefaultDownloadURL) + tail);
}

TEST(ModelHub, GgufFileIsTheFirstGgufSibling) {
  remoteModel m;
  // A model with no siblings has no GGUF file.
  EXPECT_EQ(ggufFile(m), nullptr);
  m.Sibling = {{"README.md", 0}, {"gguf", 0}, {"x.GgUf", 0}, {"y.gguf", 0}};
  ASSERT_NE(ggufFile(m), nullptr);
  // The first sibling whose name ends in ".gguf" in any case wins; a bare "gguf" has no dot and
  // does not count.
  EXPECT_EQ(ggufFile(m)->Filename, "x.GgUf");
}

class ModelHubSearch : public ::testing::Test {
 protected:
  void SetUp() override {
    Hub::get().clearLog();
    config::Config config = config::DefaultConfig();
    // The trailing "//" is there to be trimmed: the logged request path starts with a single "/".
    config.DownloadURL = Hub::get().base() + "//";
    config::setServerConfig(config, "");
  }
};

TEST_F(ModelHubSearch, SendsTheTrimmedQueryAndDecodesTheAnswer) {
  // Spaces, tabs and the line feed are trimmed, and the inner space goes out as "+".
  auto results = searchHuggingFaceModels(" \t two words\n");
  ASSERT_TRUE(results) << results.error().text();
  EXPECT_EQ(
      Hub::get().requests(),
      std::vector<std::string>{
          "GET /api/models?search=two+words&filter=gguf&sort=downloads&direction=-1&limit=10&full=true"});
  ASSERT_EQ(results->size(), 3u);
  const auto& first = (*results)[0];
  EXPECT_EQ(first.ID, "TheOrg/Alpha-GGUF");
  EXPECT_EQ(first.Downloads, 1234);
  EXPECT_EQ(first.Likes, 5);
  ASSERT_EQ(first.Sibling.size(), 2u);
  EXPECT_EQ(first.Sibling[1].Filename, "quant/alpha Q4.GGUF");
  EXPECT_EQ(first.Sibling[1].Size, 2048);
  // Member names match without regard to case.
  EXPECT_EQ((*results)[2].ID, "Third/beta");
  EXPECT_EQ((*results)[2].Downloads, 7);
}

TEST_F(ModelHubSearch, Answers) {
  struct Case {
    std::string query;
    std::string error;  // empty: success; ends in ": " when only its start is fixed
    std::size_t count = 0;
  };
  // Each query picks a canned hub answer; only the first JSON value is decoded, and members not
  // read may hold numbers too large for a double.
  const std::vector<Case> cases = {
      {"none", "", 0},
      {"trailing", "", 1},  // what follows the first JSON value is not read
      {"overflow", "", 1},  // numbers too large for a double, but in members that are not read
      {"nulltrail", "", 0},
      {"numbertrail",
       "invalid model search response: json: cannot decode a non-array into the list of models"},
      {"  ", "model search requires a name"},
      {"error", "model search failed: HTTP 500"},
      {"badtype", "invalid model search response: "},
      {"fraction", "invalid model search response: "},
  };
  for (const auto& c : cases) {
    auto results = searchHuggingFaceModels(c.query);
    if (c.error.empty()) {
      ASSERT_TRUE(results) << c.query << ": " << results.error().text();
      EXPECT_EQ(results->size(), c.count) << c.query;
    } else if (c.error.ends_with(": ")) {
      ASSERT_FALSE(results) << c.query;
      EXPECT_TRUE(results.error().text().starts_with(c.error)) << results.error().text();
      EXPECT_GT(results.error().text().size(), c.error.size());
    } else {
      ASSERT_FALSE(results) << c.query;
      EXPECT_EQ(results.error().text(), c.error);
    }
  }
}

TEST_F(ModelHubSearch, TimeLimit) {
  auto results = searchHuggingFaceModels("stall", std::chrono::milliseconds(300));
  ASSERT_FALSE(results);
  EXPECT_TRUE(results.error().text().starts_with("model search failed: ")) << results.error().text();
}

}  // namespace
}  // namespace model
