/*
 * Tests the configuration module: defaults derived from HOME, "~" expansion, loading a JSON file
 * with validation and normalisation, the saved text form, saving through symlinks while keeping
 * file modes and the process umask, refusing to overwrite files that do not load, searching the
 * candidate paths, and the shared server configuration under concurrent updates. ConfigTest points
 * HOME at a fresh temporary directory for each test and restores it afterwards, so every
 * HOME-derived path lands there. Load and save return results whose error text is compared either
 * exactly or by prefix.
 */
#include "config/config.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

namespace config {
namespace {

// A private HOME holding the files of one test.
class ConfigTest : public ::testing::Test {
 protected:
  // hadHome_ records whether HOME existed at all, not just its value. That way TearDown can unset
  // it again instead of leaving it set to an empty string.
  void SetUp() override {
    char tmpl[] = "/tmp/kelv-config-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    home_ = tmpl;
    const char* old = std::getenv("HOME");
    oldHome_ = old ? old : "";
    hadHome_ = old != nullptr;
    ::setenv("HOME", home_.c_str(), 1);
  }
  // HOME is restored before the directory is removed, so later tests never see the deleted path.
  void TearDown() override {
    if (hadHome_) {
      ::setenv("HOME", oldHome_.c_str(), 1);
    } else {
      ::unsetenv("HOME");
    }
    // The path is single-quoted for the shell; mkdtemp's names contain no quote.
    std::string cmd = "rm -rf '" + home_ + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
  }

  // Binary mode writes the content byte for byte. The full path is returned for LoadConfig.
  std::string write(const std::string& name, const std::string& content) {
    std::string path = home_ + "/" + name;
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }
  static std::string read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  std::string home_;
  std::string oldHome_;
  bool hadHome_ = false;
};

// The models directory hangs off HOME. With HOME unset, the home prefix is simply dropped, so the
// defaults become relative paths.
TEST_F(ConfigTest, DefaultsFollowHome) {
  Config c = DefaultConfig();
  EXPECT_EQ(c.SocketPath, "/tmp/kelv-ai.sock");
  EXPECT_EQ(c.ModelsDir, home_ + "/.local/share/kelv-ai/models");
  EXPECT_EQ(c.DefaultBackend, "llamacpp");
  EXPECT_EQ(c.Agent.MaxSteps, 4);
  EXPECT_EQ(c.DownloadURL, kDefaultDownloadURL);

  ::unsetenv("HOME");
  EXPECT_EQ(DefaultConfig().ModelsDir, ".local/share/kelv-ai/models");
  // The first candidate path is the per-user file, relative here because HOME is unset.
  EXPECT_EQ(configPaths()[0], ".config/kelv-ai/config.json");
}

// Only a bare "~" or a "~/" prefix expands, and the result is normalised lexically: "~/a//b/../c"
// becomes home_ + "/a/c". "~bob" and a "~" later in the path stay as written.
TEST_F(ConfigTest, ExpandHome) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"~", home_},
      {"~/", home_},
      {"~/a//b/../c", home_ + "/a/c"},
      {"~bob/x", "~bob/x"},
      {"/tmp/~/x", "/tmp/~/x"},
      {"relative", "relative"},
      {"", ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(expandHome(c.in), c.out) << c.in;
  ::unsetenv("HOME");
  // With HOME unset or empty, nothing expands.
  EXPECT_EQ(expandHome("~/x"), "~/x");
  ::setenv("HOME", "", 1);
  EXPECT_EQ(expandHome("~"), "~");
}

// Parser errors start with "json: ". Type mismatches ("8" as a string, 1.5 steps, models as an
// object) and out-of-range numbers fail there; 9223372036854775808 is one past the largest 64-bit
// signed integer. The remaining messages come from validation. Names are trimmed before the
// duplicate check, so " m " duplicates "m". default_model is compared exactly, so both "M" and "
// m" fail.
TEST_F(ConfigTest, LoadFailures) {
  struct Case {
    std::string content;
    std::string error;  // exact message, or a prefix ending in '*'
  } cases[] = {
      {"", "json: *"},
      {"{} {}", "json: *"},
      {"[]", "json: *"},
      {"\"text\"", "json: *"},
      {R"({"max_model_size_gb":"8"})", "json: *"},
      {R"({"max_model_size_gb":1e400})", "json: number overflow parsing '1e400'"},
      {R"({"max_model_size_gb":-1})", "max_model_size_gb cannot be negative"},
      {R"({"agent":{"max_steps":-1}})", "agent.max_steps cannot be negative"},
      {R"({"agent":{"max_steps":1.5}})", "json: *"},
      {R"({"agent":{"max_steps":9223372036854775808}})", "json: *"},
      {R"({"models":[{"name":"m","path":""}]})", "each configured model requires name and path"},
      {R"({"models":[{"name":"  ","path":"/m"}]})", "each configured model requires name and path"},
      {R"({"models":[{"name":"m","path":"/a"},{"name":" m ","path":"/b"}]})",
       "configured model \"m\" is duplicated"},
      {R"({"models":[{"name":"m","path":"/a","llamacpp":{"threads":-2}}]})",
       "configured model \"m\" has a negative llama.cpp option"},
      {R"({"models":[{"name":"m","path":"/a"}],"default_model":"M"})",
       "default_model \"M\" is not configured"},
      {R"({"models":[{"name":"m","path":"/a"}],"default_model":" m"})",
       "default_model \" m\" is not configured"},
      {R"({"agent":{"worker_model":"w"}})", "agent.worker_model \"w\" is not configured"},
      {R"({"agent":{"planner_model":"p"}})", "agent.planner_model \"p\" is not configured"},
      {R"({"models":{"name":"m"}})", "json: *"},
  };
  for (const auto& c : cases) {
    auto loaded = LoadConfig(write("c.json", c.content));
    ASSERT_FALSE(loaded) << c.content;
    const std::string& got = loaded.error().text();
    // A trailing '*' makes the expected message a prefix, so only the start of the parser's
    // wording is fixed.
    if (c.error.ends_with('*')) {
      EXPECT_TRUE(got.starts_with(c.error.substr(0, c.error.size() - 1))) << c.content << " -> " << got;
    } else {
      EXPECT_EQ(got, c.error) << c.content;
    }
  }
}

// Keys match exactly, so neither "Socket_Path" nor "socketpath" changes the socket path. A null
// backend takes the default. Names and backends are trimmed, while paths are only "~"-expanded.
// "m1" and "M1" load as two models, and the planner finds "M1". Unknown keys and overflowing
// numbers in unknown places ("rope", "unknown_large") are ignored, unlike 1e400 in a known field.
TEST_F(ConfigTest, LoadFillsInAndNormalises) {
  auto loaded = LoadConfig(write("c.json", R"({
    "Socket_Path": "",
    "socketpath": "/ignored",
    "models_dir": "~/models/../m",
    "default_backend": null,
    "models": [
      {"name": " m1 ", "path": "~/a.gguf", "auto_load": true, "llamacpp": {"context_size": 4096, "rope": 1e400}},
      {"name": "M1", "backend": " other ", "path": " /p "}
    ],
    "default_model": "m1",
    "agent": {"planner_model": "M1"},
    "max_model_size_gb": 7.5,
    "unknown": [1, 2, 3],
    "unknown_large": -1e999
  })"));
  ASSERT_TRUE(loaded) << loaded.error().text();
  const Config& c = *loaded;
  EXPECT_EQ(c.SocketPath, "/tmp/kelv-ai.sock");
  EXPECT_EQ(c.ModelsDir, home_ + "/m");
  EXPECT_EQ(c.DefaultBackend, "llamacpp");
  ASSERT_EQ(c.Models.size(), 2u);
  EXPECT_EQ(c.Models[0].Name, "m1");
  EXPECT_EQ(c.Models[0].Path, home_ + "/a.gguf");
  EXPECT_EQ(c.Models[0].Backend, "llamacpp");
  EXPECT_TRUE(c.Models[0].AutoLoad);
  EXPECT_EQ(c.Models[0].LlamaCpp.ContextSize, 4096);
  EXPECT_EQ(c.Models[1].Backend, "other");
  EXPECT_EQ(c.Models[1].Path, " /p ");  // paths are not trimmed
  EXPECT_EQ(c.Agent.PlannerModel, "M1");
  EXPECT_EQ(c.Agent.MaxSteps, 4);
  EXPECT_EQ(c.MaxModelSizeGB, 7.5);
}

TEST_F(ConfigTest, EmptyNullAndMissingFilesLoadDefaults) {
  // {}, null, a max_steps of 0 and a null models list all encode the same as the defaults, so 0
  // steps gives the default 4.
  for (const std::string content : {"{}", "null", " null\n", R"({"agent":{"max_steps":0},"models":null})"}) {
    auto loaded = LoadConfig(write("c.json", content));
    ASSERT_TRUE(loaded) << content;
    EXPECT_EQ(encodeConfig(*loaded), encodeConfig(DefaultConfig())) << content;
  }
  // A missing file is no error and yields the defaults; a directory in the file's place is an
  // error.
  EXPECT_TRUE(LoadConfig(home_ + "/missing.json"));
  auto dir = LoadConfig(home_);
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error().text(), "read " + home_ + ": is a directory");
}

TEST_F(ConfigTest, SavedForm) {
  Config c = DefaultConfig();
  c.ModelsDir = "/m&<>";
  EXPECT_EQ(encodeConfig(c),
            "{\n"
            "  \"socket_path\": \"/tmp/kelv-ai.sock\",\n"
            "  \"models_dir\": \"/m\\u0026\\u003c\\u003e\",\n"
            "  \"default_backend\": \"llamacpp\",\n"
            "  \"agent\": {\n"
            "    \"max_steps\": 4\n"
            "  },\n"
            "  \"max_model_size_gb\": 0,\n"
            "  \"download_url\": \"https://huggingface.co\"\n"
            "}");

  c.Models.push_back(ModelConfig{"m", "", "/a", false, {}});
  c.Models.push_back(ModelConfig{"n", "llamacpp", "/b", true, {2048, 0, 8, 0, true}});
  c.DefaultModel = "n";
  c.MaxModelSizeGB = 7.5;
  EXPECT_EQ(encodeConfig(c),
            "{\n"
            "  \"socket_path\": \"/tmp/kelv-ai.sock\",\n"
            "  \"models_dir\": \"/m\\u0026\\u003c\\u003e\",\n"
            "  \"default_backend\": \"llamacpp\",\n"
            "  \"default_model\": \"n\",\n"
            "  \"models\": [\n"
            "    {\n"
            "      \"name\": \"m\",\n"
            "      \"path\": \"/a\",\n"
            "      \"llamacpp\": {}\n"
            "    },\n"
            "    {\n"
            "      \"name\": \"n\",\n"
            "      \"backend\": \"llamacpp\",\n"
            "      \"path\": \"/b\",\n"
            "      \"auto_load\": true,\n"
            "      \"llamacpp\": {\n"
            "        \"context_size\": 2048,\n"
            "        \"threads\": 8,\n"
            "        \"flash_attention\": true\n"
            "      }\n"
            "    }\n"
            "  ],\n"
            "  \"agent\": {\n"
            "    \"max_steps\": 4\n"
            "  },\n"
            "  \"max_model_size_gb\": 7.5,\n"
            "  \"download_url\": \"https://huggingface.co\"\n"
            "}");
}

// A new file gets 0644 less the umask and no trailing newline, and it loads back to the same
// encoding. Rewriting a file keeps its existing 0600 mode.
TEST_F(ConfigTest, SaveRoundTripsAndKeepsMode) {
  Config c = DefaultConfig();
  c.Models.push_back(ModelConfig{"m", "llamacpp", "/a", true, {0, 33, 0, 512, false}});
  const std::string path = home_ + "/new.json";
  ASSERT_TRUE(SaveConfig(path, c));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // umask() only sets, returning the previous mask, so reading the mask means setting it and
  // putting it straight back.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(st.st_mode & 0777, 0644 & ~mask) << std::oct << st.st_mode;
  EXPECT_FALSE(read(path).ends_with("\n"));
  auto back = LoadConfig(path);
  ASSERT_TRUE(back);
  EXPECT_EQ(encodeConfig(*back), encodeConfig(c));

  ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
  c.DefaultModel = "m";
  ASSERT_TRUE(SaveConfig(path, c));
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(LoadConfig(path)->DefaultModel, "m");
}

// The umask belongs to the whole process: a save must never change it, not even for a moment, or a file
// that another thread creates meanwhile (a download, a model server's files) comes out world-writable.
TEST_F(ConfigTest, SavingNewFilesLeavesTheUmaskAlone) {
  // With umask 022, the creator thread keeps creating files with mode 0666 and counts any that
  // come out group- or world-writable. That would happen only if a save cleared the mask for a
  // moment. The loop stops early at the first exposure.
  const mode_t oldMask = ::umask(022);
  std::atomic<bool> done{false};
  std::atomic<int> exposed{0};
  std::thread creator([&] {
    const std::string probe = home_ + "/probe";
    while (!done.load()) {
      int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
      // An open that fails, for instance because the previous probe file still exists, just
      // retries.
      if (fd < 0) continue;
      struct stat st {};
      if (::fstat(fd, &st) == 0 && (st.st_mode & 022) != 0) ++exposed;
      ::close(fd);
      ::unlink(probe.c_str());
    }
  });
  const Config c = DefaultConfig();
  for (int i = 0; i < 300 && exposed.load() == 0; ++i) {
    const std::string path = home_ + "/new" + std::to_string(i) + ".json";
    ASSERT_TRUE(SaveConfig(path, c));
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
  }
  done = true;
  creator.join();
  ::umask(oldMask);
  EXPECT_EQ(exposed.load(), 0) << "a file made during a save missed the umask";
}

// Saving through a link writes its target, and the link stays a link.
TEST_F(ConfigTest, SaveFollowsSymlinkAndRefusesBrokenFile) {
  const std::string target = write("real.json", "{}");
  const std::string link = home_ + "/link.json";
  ASSERT_EQ(::symlink("real.json", link.c_str()), 0);
  Config c = DefaultConfig();
  c.DefaultBackend = "other";
  ASSERT_TRUE(SaveConfig(link, c));
  struct stat st {};
  ASSERT_EQ(::lstat(link.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(LoadConfig(target)->DefaultBackend, "other");

  // A relative ".." in the link is taken from where its directory really is, which is behind another link.
  ASSERT_EQ(::mkdir((home_ + "/real").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((home_ + "/real/dir").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((home_ + "/real/dotfiles").c_str(), 0755), 0);
  const std::string dotfile = write("real/dotfiles/kelv.json", "{}");
  ASSERT_EQ(::symlink("real/dir", (home_ + "/dir").c_str()), 0);
  ASSERT_EQ(::symlink("../dotfiles/kelv.json", (home_ + "/dir/config.json").c_str()), 0);
  ASSERT_TRUE(SaveConfig(home_ + "/dir/config.json", c));
  EXPECT_EQ(LoadConfig(dotfile)->DefaultBackend, "other");
  EXPECT_FALSE(std::filesystem::exists(home_ + "/dotfiles"));

  // A file that does not load is not overwritten; the error names it and the bytes stay.
  const std::string broken = write("broken.json", "{not json");
  auto saved = SaveConfig(broken, c);
  ASSERT_FALSE(saved);
  EXPECT_NE(saved.error().text().find(broken), std::string::npos);
  EXPECT_EQ(read(broken), "{not json");
}

// Runs `call` on a thread of its own and waits for it up to a generous deadline. Code that blocks opening the
// FIFO fails the test there instead of hanging it: the FIFO's write end is then opened and closed, so the
// call goes on (with an empty file) and its thread ends.
template <class F>
auto withoutWaitingOn(const std::string& fifo, F call) {
  // A std::async future blocks in its destructor, so a stuck call must be freed, not abandoned.
  auto done = std::async(std::launch::async, call);
  if (done.wait_for(std::chrono::seconds(30)) == std::future_status::timeout) {
    ADD_FAILURE() << "blocked on the FIFO " << fifo;
    while (done.wait_for(std::chrono::milliseconds(10)) == std::future_status::timeout) {
      // A non-blocking open of the write end fails while no reader has the FIFO open, so it is
      // retried until the blocked open returns.
      const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (fd >= 0) ::close(fd);
    }
  }
  return done.get();
}

// A FIFO or a device in the file's place fails the load at once, naming the file, instead of waiting for a
// writer; the save then refuses it as it refuses any file that does not load, and the FIFO stays.
TEST_F(ConfigTest, OnlyARegularFileLoads) {
  // The FIFO sits where a configuration file would be, with no writer, so any read that waits
  // would hang.
  const std::string fifo = home_ + "/config.json";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  const std::string notRegular = "read " + fifo + ": not a regular file";

  auto loaded = withoutWaitingOn(fifo, [&] { return LoadConfig(fifo); });
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().text(), notRegular);
  auto saved = withoutWaitingOn(fifo, [&] { return SaveConfig(fifo, DefaultConfig()); });
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().text(), "refusing to overwrite " + fifo + ", which does not load: " + notRegular);
  struct stat st {};
  ASSERT_EQ(::lstat(fifo.c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));

  // /dev/null is a character device and is rejected in the same way.
  auto device = LoadConfig("/dev/null");
  ASSERT_FALSE(device);
  EXPECT_EQ(device.error().text(), "read /dev/null: not a regular file");
}

// The process moves into home_ so that the relative "config.json" candidate is this test's file;
// the old directory is restored at the end.
TEST_F(ConfigTest, FindAndLoadSkipsBrokenFiles) {
  const std::string dir = home_ + "/.config/kelv-ai";
  ASSERT_EQ(std::system(("mkdir -p '" + dir + "'").c_str()), 0);
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  ASSERT_EQ(::chdir(home_.c_str()), 0);

  // Only the working directory's file may be found below when /etc holds none.
  struct stat st {};
  const bool etcHasConfig = ::stat("/etc/kelv-ai/config.json", &st) == 0;

  // With both files present, the one under HOME wins over the one in the working directory.
  write("config.json", R"({"default_backend":"cwd"})");
  std::ofstream(dir + "/config.json") << R"({"default_backend":"home"})";
  auto [c1, p1] = FindAndLoadConfig();
  EXPECT_EQ(p1, dir + "/config.json");
  EXPECT_EQ(c1.DefaultBackend, "home");

  // A negative size fails validation, so the search skips that file and moves on to the working
  // directory's file, reported as the relative "config.json".
  std::ofstream(dir + "/config.json") << R"({"max_model_size_gb":-3})";
  auto [c2, p2] = FindAndLoadConfig();
  if (!etcHasConfig) {
    EXPECT_EQ(p2, "config.json");
    EXPECT_EQ(c2.DefaultBackend, "cwd");
  }

  ::unlink((home_ + "/config.json").c_str());
  // With no loadable file, the path is empty and the defaults are used.
  auto [c3, p3] = FindAndLoadConfig();
  if (!etcHasConfig) {
    EXPECT_EQ(p3, "");
    EXPECT_EQ(c3.DefaultBackend, "llamacpp");
  }
  ASSERT_EQ(::chdir(cwd), 0);
}

// Readers on other threads see a change whole or not at all, and two changes never interleave.
TEST_F(ConfigTest, UpdatesAreSeenWhole) {
  // Two writers each add 500 models while a reader keeps copying. The yield inside each update
  // would expose a half-made change if updates were not exclusive.
  setServerConfig(DefaultConfig(), "");
  constexpr int kChanges = 500;
  std::atomic<bool> changing{true};
  std::atomic<int> torn{0};
  std::thread reader([&] {
    while (changing.load()) {
      const Config c = serverConfig();
      // Each change adds a model and then names it the default: a copy taken halfway disagrees.
      if (!c.Models.empty() && c.DefaultModel != c.Models.back().Name) ++torn;
    }
  });
  const auto changer = [](const std::string& prefix) {
    for (int i = 0; i < kChanges; ++i) {
      updateServerConfig([&](Config& c, std::string& path) {
        c.Models.push_back(ModelConfig{prefix + std::to_string(i), "llamacpp", "/a", false, {}});
        std::this_thread::yield();  // a reader let in here would see the halfway state
        c.DefaultModel = c.Models.back().Name;
        path = "/" + std::to_string(c.Models.size()) + ".json";
      });
    }
  };
  std::thread first(changer, "a"), second(changer, "b");
  first.join();
  second.join();
  changing = false;
  reader.join();
  EXPECT_EQ(torn.load(), 0);
  // Every update must land, 1000 models in all. The last update sees 1000 models, so the path
  // becomes "/1000.json".
  EXPECT_EQ(serverConfig().Models.size(), 2u * kChanges) << "a change was lost to another";
  EXPECT_EQ(serverConfigPath(), "/" + std::to_string(2 * kChanges) + ".json");
}

}  // namespace
}  // namespace config
