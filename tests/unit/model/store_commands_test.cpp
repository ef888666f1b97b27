#include "model/store_commands.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "config/config.h"
#include "hw/channel.h"
#include "unit/model/store_fixture.h"

namespace model {
namespace {

using testing::exists;
using testing::Hub;
using testing::sizedFile;
using testing::TempDir;
using testing::writeFile;

// Used for sparse sizes: 1234/100 GiB is listed as 12.3 GB, with one decimal.
constexpr off_t kGiB = off_t{1} << 30;

TEST(ModelListCommand, Layout) {
  TempDir dir;
  auto store = NewModelManager(dir.path());
  EXPECT_EQ(modelListCommand(*store), "[OK] No models downloaded. Use 'model pull <url>' to download one.\n");

  sizedFile(dir.file("ten-chars!.gguf"), kGiB * 1234 / 100);  // 12.34 GB
  sizedFile(dir.file("small.gguf"), kGiB * 4 / 10);           // 0.4 GB
  sizedFile(dir.file("big.gguf"), kGiB * 1234 / 10);          // 123.4 GB
  sizedFile(dir.file("ünïcödé-name.gguf"), 0);                // padded by code points
  // A name longer than the column is not cut; the size column just moves right.
  sizedFile(dir.file("a-name-longer-than-thirty-characters.gguf"), kGiB);
  // Control characters (C1 too) would break the reply's lines: each shows as one blank.
  sizedFile(dir.file("x\n[DONE]\ny.gguf"), 0);
  sizedFile(dir.file("c1\u0085\x7f\t.gguf"), 0);
  // Neither a non-.gguf file nor a directory named .gguf is listed.
  writeFile(dir.file("readme.txt"), "x");
  ASSERT_EQ(::mkdir(dir.file("dir.gguf").c_str(), 0755), 0);
  EXPECT_EQ(modelListCommand(*store),
            "[OK] Downloaded Models:\n"
            "  a-name-longer-than-thirty-characters   1.0 GB  [llamacpp]\n"
            "  big                            123.4 GB  [llamacpp]\n"
            "  c1                               0.0 GB  [llamacpp]\n"
            "  small                            0.4 GB  [llamacpp]\n"
            "  ten-chars!                      12.3 GB  [llamacpp]\n"
            "  x [DONE] y                       0.0 GB  [llamacpp]\n"
            "  ünïcödé-name                     0.0 GB  [llamacpp]\n");

  // Built directly rather than through NewModelManager, so the directory is never created; a
  // missing directory still gives the "no models" reply, not an error.
  ModelManager missing(dir.file("missing"), 0);
  EXPECT_EQ(modelListCommand(missing),
            "[OK] No models downloaded. Use 'model pull <url>' to download one.\n");
}

class HubCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    Hub::get().clearLog();
    config::Config config = config::DefaultConfig();
    config.DownloadURL = Hub::get().base();
    config::setServerConfig(config, "");
  }
  std::string download(const std::string& text) {
    // Passes nullptr as the second argument and the hub's address as the base for both the search
    // and the file URL.
    return modelDownloadCommand(*store, nullptr, Hub::get().base(), text);
  }

  TempDir dir;
  std::shared_ptr<ModelManager> store = NewModelManager(dir.path());
};

TEST_F(HubCommands, SearchReplies) {
  struct Case {
    std::string text;
    std::string reply;
  };
  // Entries keep their position in the hub's answer, so "1." is followed by "3."; the second
  // result is not listed. Queries are trimmed before use, and an empty list after the heading is
  // still a success.
  const std::vector<Case> cases = {
      {"alpha",
       "[OK] Hugging Face GGUF models:\n"
       "  1. TheOrg/Alpha-GGUF / quant/alpha Q4.GGUF  (1234 downloads)\n"
       "  3. Third/beta / beta.gguf  (7 downloads)\n"
       "Use 'model download <name>' to download the first matching model.\n"},
      {"nogguf",
       "[OK] Hugging Face GGUF models:\n"
       "Use 'model download <name>' to download the first matching model.\n"},
      {"  none \t", "[OK] No GGUF models found for \"none\"\n"},
      {" ", "[ERROR] model search requires a name\n"},
      {"error", "[ERROR] model search failed: HTTP 500\n"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(modelSearchCommand(c.text), c.reply) << c.text;
}

TEST_F(HubCommands, DownloadFetchesTheFirstGgufFileFromTheHubAddress) {
  // Request 0 is the search. The first GGUF sibling's name is escaped as one path segment, so "/"
  // becomes %2F and " " becomes %20, and ".gguf" is appended because ".GGUF" does not match in
  // lower case.
  EXPECT_EQ(download(" alpha "), "[OK] Downloaded: alpha Q4.GGUF (0.0 GB)\n");
  auto requests = Hub::get().requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1], "GET /TheOrg/Alpha-GGUF/resolve/main/quant%2Falpha%20Q4.GGUF?download=true");
  EXPECT_TRUE(exists(dir.file("alpha Q4.GGUF.gguf")));

  Hub::get().clearLog();
  // The first result yields no downloadable file, so the second result's file is fetched.
  EXPECT_EQ(download("firstnogguf"), "[OK] Downloaded: second (0.0 GB)\n");
  requests = Hub::get().requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1], "GET /B/second/resolve/main/second.gguf?download=true");
}

TEST_F(HubCommands, DownloadRefusesAHubFileNameWithControlCharacters) {
  // Stored, a line feed and "[DONE]" in the hub's file name would end the "model list" reply early.
  EXPECT_EQ(download("controlfile"), "[ERROR] invalid model URL: \"" + Hub::get().base() +
                                         "/Evil/file/resolve/main/x%0A%5BDONE%5D%0Ay.gguf?download=true\"\n");
  // The bad name is refused after the search and before any download, so no file or temporary file
  // appears.
  EXPECT_EQ(Hub::get().requests().size(), 1u);  // the search only
  EXPECT_FALSE(exists(dir.file("x\n[DONE]\ny.gguf")));
}

TEST_F(HubCommands, DownloadFailures) {
  EXPECT_EQ(download(" nogguf "), "[ERROR] No downloadable GGUF file found for \"nogguf\"\n");
  EXPECT_EQ(download("none"), "[ERROR] No downloadable GGUF file found for \"none\"\n");
  EXPECT_EQ(download("error"), "[ERROR] model search failed: HTTP 500\n");
  EXPECT_EQ(download(""), "[ERROR] model search requires a name\n");
}

// capacity and used are GB figures; the remaining space is their difference, so 100 and 99.5 leave
// 0.5 GB.
std::shared_ptr<hw::ChannelManager> withDisk(bool available, double capacity, double used) {
  auto channels = hw::NewChannelManager(hw::HardwareInfo{});
  hw::Channel disk;
  disk.Type = "DISK";
  disk.Available = available;
  disk.Capacity = capacity;
  disk.Used = used;
  channels->Set(disk);
  return channels;
}

TEST_F(HubCommands, PullChecksTheDiskFirst) {
  writeFile(dir.file("present.gguf"), "x");
  const std::string present = Hub::get().base() + "/files/10/present.gguf";
  // The disk is checked before the store looks for the file: present.gguf exists, yet the pull is
  // refused.
  EXPECT_EQ(modelPullCommand(*store, withDisk(true, 100, 99.5).get(), present),
            "[ERROR] Insufficient disk space: only 0.5 GB remaining\n");
  // 1 GB remaining is enough for the 10-byte file, so exact.gguf is fetched, which gives the one
  // request counted at the end.
  EXPECT_EQ(modelPullCommand(*store, withDisk(true, 1, 0).get(), Hub::get().base() + "/files/10/exact.gguf"),
            "[OK] Downloaded: exact (0.0 GB)\n");
  // A channel that is not available, or none at all, does not stop the pull.
  EXPECT_EQ(modelPullCommand(*store, withDisk(false, 0, 0).get(), present),
            "[OK] Downloaded: present (0.0 GB)\n");
  EXPECT_EQ(modelPullCommand(*store, hw::NewChannelManager(hw::HardwareInfo{}).get(), present),
            "[OK] Downloaded: present (0.0 GB)\n");
  EXPECT_EQ(modelPullCommand(*store, nullptr, present), "[OK] Downloaded: present (0.0 GB)\n");
  EXPECT_EQ(Hub::get().requests().size(), 1u);  // only the one for exact.gguf
}

// big.gguf already exists, so port 1, which has no listener, is never contacted and the reply
// shows the existing file's 1.5 GB.
TEST_F(HubCommands, PullAndRemoveReplies) {
  sizedFile(dir.file("big.gguf"), kGiB * 3 / 2);
  EXPECT_EQ(modelPullCommand(*store, nullptr, "http://127.0.0.1:1/big.gguf"),
            "[OK] Downloaded: big (1.5 GB)\n");
  EXPECT_EQ(modelPullCommand(*store, nullptr, Hub::get().base() + "/status/404/m.gguf"),
            "[ERROR] download failed: HTTP 404\n");
  EXPECT_EQ(modelPullCommand(*store, nullptr, "ftp://x/m.gguf"),
            "[ERROR] invalid model URL: \"ftp://x/m.gguf\"\n");

  // Remove takes the name without ".gguf"; a second removal finds nothing.
  EXPECT_EQ(modelRemoveCommand(*store, "big"), "[OK] Removed model: big\n");
  EXPECT_FALSE(exists(dir.file("big.gguf")));
  EXPECT_EQ(modelRemoveCommand(*store, "big"), "[ERROR] model \"big\" not found\n");
}

}  // namespace
}  // namespace model
