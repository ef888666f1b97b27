#include "model/loaded_models.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>
#include <fstream>
#include <mutex>

#include "hw/channel.h"
#include "model/fit.h"
#include "model/generate_commands.h"
#include "support/paths.h"
#include "util/json.h"

namespace model {
namespace {

// A private directory with model files for the stand-in llama-server, which comes first on PATH.
class LoadedModelsTest : public ::testing::Test {
 protected:
  // The once_flag is static, so backend registration, channel setup and the PATH change happen
  // once per process even if the suite setup runs again.
  static void SetUpTestSuite() {
    static std::once_flag once;
    std::call_once(once, [] {
      // Another suite of this program may have registered it already.
      if (!language_model::Get("llamacpp")) language_model::registerBuiltinBackends();
      // Default probes; DiskAndMemoryRefusals swaps in its own environment and calls this again to
      // restore them.
      hw::InitChannels();
      testsupport::putFirstOnPath(KELV_FAKES_BIN_DIR);
    });
  }

  void SetUp() override {
    // mkdtemp overwrites the XXXXXX in place, so the template must be a writable array rather than
    // a string literal.
    char tmpl[] = "/tmp/kelv-models-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    log_ = dir_ + "/llama.log";
    ::setenv("KELV_FAKE_LLAMA_LOG", log_.c_str(), 1);
  }
  void TearDown() override {
    // Models are closed before the directory and log go, so no test starts with another test's
    // model loaded.
    closeAllModels();
    ::unsetenv("KELV_FAKE_LLAMA_LOG");
    ASSERT_EQ(std::system(("rm -rf '" + dir_ + "'").c_str()), 0);
  }

  // The behaviour text is the whole file content; the default empty string leaves an empty file.
  std::string modelFile(const std::string& name, const std::string& behaviour = "") {
    std::string path = dir_ + "/" + name;
    std::ofstream(path) << behaviour;
    return path;
  }
  // A sparse file of `bytes`.
  std::string sparseFile(const std::string& name, off_t bytes) {
    std::string path = dir_ + "/" + name;
    // ftruncate grows the file without writing data, so even the 4 TiB file in
    // DiskAndMemoryRefusals costs no disk blocks; EXPECT rather than ASSERT because the helper
    // returns a value.
    int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0644);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(::ftruncate(fd, bytes), 0);
    ::close(fd);
    return path;
  }
  // Only Models and DefaultModel differ from DefaultConfig; each call replaces the whole server
  // config.
  void configure(std::vector<config::ModelConfig> models, std::string defaultModel = "") {
    config::Config c = config::DefaultConfig();
    c.Models = std::move(models);
    c.DefaultModel = std::move(defaultModel);
    config::setServerConfig(c, "");
  }
  // Process ids of the stand-ins started so far, from their log.
  std::vector<int> startedPids() {
    // Lines that fail to parse as JSON are skipped; the pid arrives as a JSON number read through
    // get<double>, then cast to int.
    std::vector<int> pids;
    std::ifstream in(log_);
    std::string line;
    while (std::getline(in, line)) {
      auto v = util::json::parse(line);
      if (v && (*v)["event"] == "start") pids.push_back(static_cast<int>((*v)["pid"].get<double>()));
    }
    return pids;
  }
  // Signal 0 sends nothing; success only means the pid still names a process.
  static bool running(int pid) { return ::kill(pid, 0) == 0; }

  std::string dir_;
  std::string log_;
};

// Builds a llamacpp model entry; autoLoad defaults to false.
config::ModelConfig configured(std::string name, std::string path, bool autoLoad = false) {
  config::ModelConfig m;
  m.Name = std::move(name);
  m.Backend = "llamacpp";
  m.Path = std::move(path);
  m.AutoLoad = autoLoad;
  return m;
}

TEST_F(LoadedModelsTest, PathLoadsReplaceEachOtherButKeepConfiguredModels) {
  const std::string a = modelFile("a.gguf"), b = modelFile("b.gguf");
  configure({configured("m1", modelFile("m1.gguf"))});

  // Lookup of a configured name ignores case: "M1" finds m1.
  EXPECT_EQ(modelUseCommand("M1"), "[OK] Model loaded [m1]: " + dir_ + "/m1.gguf\n");
  EXPECT_EQ(modelLoadCommand("llamacpp", a), "[OK] Model loaded [llamacpp]: " + a + "\n");
  // After the path load m1 is still listed as loaded but no longer active.
  EXPECT_EQ(modelConfiguredListCommand(),
            "[OK] Configured Models:\n  m1               llamacpp   [loaded] " + dir_ + "/m1.gguf\n");
  ASSERT_EQ(startedPids().size(), 2u);
  // Index 0 is m1's process and index 1 is a's.
  const int first = startedPids()[1];

  // The second path load stops the first only once it has loaded; a failed one leaves it active.
  EXPECT_EQ(modelLoadCommand("llamacpp", modelFile("bad.gguf", R"({"stderr":"boom","exit_status":3})"))
                .rfind("[ERROR] Model load failed: llamacpp: ", 0),
            0u);
  EXPECT_TRUE(running(first));
  EXPECT_EQ(modelGenerateCommand("hi", 0), "[RESULT]\necho: hi\n");
  EXPECT_EQ(modelLoadCommand("llamacpp", b), "[OK] Model loaded [llamacpp]: " + b + "\n");
  EXPECT_FALSE(running(first));

  // "model use" of a configured model stops the path-loaded one.
  const int second = startedPids().back();
  // With an empty backend the second argument is taken as a configured name, and m1, still loaded,
  // only becomes active again.
  EXPECT_EQ(modelLoadCommand("", "m1"), "[OK] Model already loaded [m1]: " + dir_ + "/m1.gguf\n");
  EXPECT_FALSE(running(second));
  EXPECT_EQ(modelConfiguredListCommand(),
            "[OK] Configured Models:\n  m1               llamacpp   [loaded, active] " + dir_ + "/m1.gguf\n");
  // Four starts in all: m1, a, the failed bad.gguf and b.
  EXPECT_EQ(startedPids().size(), 4u);  // no second process for m1
}

// Each refusal happens before any process starts, which the empty start log at the end confirms.
TEST_F(LoadedModelsTest, LoadRefusals) {
  configure({configured("gone", dir_ + "/missing.gguf")});
  EXPECT_EQ(modelLoadCommand("llamacpp", dir_ + "/none.gguf"),
            "[ERROR] Model file not found: " + dir_ + "/none.gguf\n");
  // An unknown backend reply lists every registered backend.
  EXPECT_EQ(modelLoadCommand("other", dir_ + "/none.gguf"),
            "[ERROR] plugin \"other\" not found. Registered: [llamacpp]\n");
  // A configured model's missing file is reported in lower case, unlike the path load above.
  EXPECT_EQ(modelUseCommand("gone"), "[ERROR] model file not found: " + dir_ + "/missing.gguf\n");
  EXPECT_EQ(modelUseCommand("nobody"), "[ERROR] Configured model \"nobody\" not found\n");
  EXPECT_TRUE(startedPids().empty());
}

// The disk check reads the DISK channel: one tenth of the file must fit in what remains. A file larger
// than the memory is refused by the fit estimate, also before any process starts.
TEST_F(LoadedModelsTest, DiskAndMemoryRefusals) {
  // Starts from the system probes and replaces only statFs.
  hw::ProbeEnv env = hw::ProbeEnv::system();
  env.statFs = [](const std::string&) -> util::Result<hw::DiskUsage> {
    return hw::DiskUsage{std::uint64_t{100} << 30, std::uint64_t{3} << 29};  // 1.5 GB free
  };
  hw::InitChannels(env);
  configure({});
  // 20 GB needs a tenth, 2.0 GB, which is more than the 1.5 GB left, so it is refused.
  const std::string twenty = sparseFile("twenty.gguf", off_t{20} << 30);
  EXPECT_EQ(modelLoadCommand("llamacpp", twenty),
            "[ERROR] Insufficient disk space: model needs 20.0 GB, only 1.5 GB remaining\n");
  // A tenth of 10 GB is 1.0 GB, which fits in 1.5 GB; the load may still fail on memory, so only
  // the disk message is checked.
  const std::string ten = sparseFile("ten.gguf", off_t{10} << 30);
  EXPECT_EQ(modelLoadCommand("llamacpp", ten).find("Insufficient disk space"), std::string::npos);
  closeAllModels();

  // Disk space is now ample, so the 4 TiB file gets past the disk check and the fit estimate
  // refuses it.
  env.statFs = [](const std::string&) -> util::Result<hw::DiskUsage> {
    return hw::DiskUsage{std::uint64_t{1} << 50, std::uint64_t{1} << 49};
  };
  hw::InitChannels(env);
  const std::string huge = sparseFile("huge.gguf", off_t{4} << 40);
  EXPECT_EQ(
      modelLoadCommand("llamacpp", huge).rfind("[ERROR] model \"huge.gguf\" is unlikely to fit in RAM", 0),
      0u);
  // Restores the default probes so the change does not reach later tests.
  hw::InitChannels();
  for (int pid : startedPids())
    EXPECT_FALSE(running(pid));
  EXPECT_LE(startedPids().size(), 1u);  // only the 10 GB file may have been started
}

TEST_F(LoadedModelsTest, UnloadAndNoModel) {
  configure({configured("m1", modelFile("m1.gguf")), configured("m2", modelFile("m2.gguf"))});
  EXPECT_EQ(modelUnloadCommand({}), "[WARN] No model loaded\n");
  EXPECT_EQ(modelUnloadCommand({"m2"}), "[WARN] Configured model \"m2\" is not loaded\n");
  EXPECT_EQ(modelChatCommand("hello"), "[ERROR] Load a model first with 'model load <backend> <path>'\n");

  ASSERT_EQ(modelUseCommand("m1").rfind("[OK]", 0), 0u);
  // withModels hands over the state under its lock, and the Locked call needs that lock held; m2
  // is loaded here but does not become active, as the later generate reply shows.
  withModels([](ModelState& held) {
    ASSERT_EQ(loadConfiguredModelLocked(held, *configuredModel("m2"), false).rfind("[OK]", 0), 0u);
  });
  EXPECT_EQ(modelChatCommand("hello"), "[RESULT]\necho: hello\n");
  // Unloading by name is case-sensitive, unlike "model use": "M1" does not match m1.
  EXPECT_EQ(modelUnloadCommand({"M1"}), "[WARN] Configured model \"M1\" is not loaded\n");
  EXPECT_EQ(modelUnloadCommand({"m1"}), "[OK] Model unloaded [m1]\n");
  EXPECT_EQ(modelGenerateCommand("x", 5), "[ERROR] Load a model first with 'model load <backend> <path>'\n");
  // A blank name counts as no name, and with no active model nothing is unloaded.
  EXPECT_EQ(modelUnloadCommand({" "}), "[WARN] No model loaded\n");

  ASSERT_EQ(modelUseCommand("m2"), "[OK] Model already loaded [m2]: " + dir_ + "/m2.gguf\n");
  EXPECT_EQ(modelUnloadCommand({}), "[OK] Model unloaded [m2]\n");
  ASSERT_EQ(modelLoadCommand("llamacpp", modelFile("p.gguf")).rfind("[OK]", 0), 0u);
  // A path-loaded model has no configured name, so the reply names none.
  EXPECT_EQ(modelUnloadCommand({}), "[OK] Model unloaded\n");
  for (int pid : startedPids())
    EXPECT_FALSE(running(pid)) << pid;
}

TEST_F(LoadedModelsTest, ClosedModelFailsWithBackendError) {
  configure({configured("m1", modelFile("m1.gguf"))});
  ASSERT_EQ(modelUseCommand("m1").rfind("[OK]", 0), 0u);
  // The held model pointer outlives the unload that follows.
  auto held = withModels([](const ModelState& state) { return state.activeModel; });
  EXPECT_EQ(modelUnloadCommand({}), "[OK] Model unloaded [m1]\n");
  auto reply = held->Chat("still there?");
  ASSERT_FALSE(reply);
  // A closed model's chat fails with the backend's error rather than the "load a model first"
  // reply.
  EXPECT_EQ(reply.error().text().rfind("llamacpp: chat request: ", 0), 0u) << reply.error().text();
}

TEST_F(LoadedModelsTest, GenerateOptionsAndReplies) {
  configure({configured("m1", modelFile("m1.gguf", R"({"replies":["line1\nline2",""]})"))});
  ASSERT_EQ(modelUseCommand("m1").rfind("[OK]", 0), 0u);
  // A negative token count is replaced by 512 in the request, as the n_predict values read below
  // show.
  EXPECT_EQ(modelGenerateCommand("", -5), "[RESULT]\nline1\nline2\n");
  // An empty reply still yields the "[RESULT]" line followed by an empty line.
  EXPECT_EQ(modelGenerateCommand("p", 100), "[RESULT]\n\n");
  std::vector<double> predicted;
  std::ifstream in(log_);
  std::string line;
  while (std::getline(in, line)) {
    auto v = util::json::parse(line);
    if (v && (*v)["path"] == "/completion") {
      auto body = util::json::parse((*v)["body"].get<std::string>());
      predicted.push_back((*body)["n_predict"].get<double>());
    }
  }
  // One completion request per generate call, in order: 512 for the -5 call, then 100 as passed.
  EXPECT_EQ(predicted, (std::vector<double>{512, 100}));
  EXPECT_EQ(modelPluginsCommand(), "[OK] Registered plugins: [llamacpp]\n");
}

TEST_F(LoadedModelsTest, ConfiguredListLayout) {
  configure({});
  EXPECT_EQ(modelConfiguredListCommand(), "[OK] No configured models. Add a models entry in config.json.\n");
  // Names are padded to 16 columns plus one space, counted in code points: "ÄÖÜ" is six bytes yet
  // gets the same padding as "abc", and the 20-character name overflows its column and keeps a
  // single space.
  configure({configured("abc", "/x"), configured("a-twenty-chars-name!", "/y"), configured("ÄÖÜ", "/z")});
  EXPECT_EQ(modelConfiguredListCommand(),
            "[OK] Configured Models:\n"
            "  abc              llamacpp   [unloaded] /x\n"
            "  a-twenty-chars-name! llamacpp   [unloaded] /y\n"
            "  ÄÖÜ              llamacpp   [unloaded] /z\n");
}

TEST_F(LoadedModelsTest, FitEstimate) {
  const std::string meminfo = dir_ + "/meminfo";
  // 5242880 kB is exactly 5 GiB, which appears as "available 5.0 GB".
  std::ofstream(meminfo) << "MemTotal:       16384000 kB\nMemFree: 1 kB\nMemAvailable:    5242880 kB\n";
  const std::string four = sparseFile("four.gguf", off_t{4} << 30);
  config::ModelConfig m = configured("four", four);

  auto refused = modelFitError(m, meminfo);
  ASSERT_FALSE(refused);
  EXPECT_EQ(
      refused.error().text(),
      "model \"four\" is unlikely to fit in RAM: estimated 5.1 GB (4.0 GB model + 1.1 GB runtime/KV cache), "
      "available 5.0 GB. Choose a smaller/stronger-quantized GGUF, lower context_size, or free memory");
  // Raising context_size raises only the runtime/KV part: from 1.1 GB at the default to 1.6 GB at
  // 8192 and 3.1 GB at 32768.
  m.LlamaCpp.ContextSize = 8192;
  EXPECT_NE(modelFitError(m, meminfo).error().text().find("estimated 5.6 GB"), std::string::npos);
  m.LlamaCpp.ContextSize = 32768;
  EXPECT_NE(modelFitError(m, meminfo).error().text().find("estimated 7.1 GB"), std::string::npos);

  // Exactly equal passes: 0 bytes + 4096 context = 0.75 GB.
  std::ofstream(meminfo) << "MemAvailable: 786432 kB\n";
  // 786432 kB is 0.75 GiB; the stream's default truncation replaces the earlier meminfo content.
  config::ModelConfig empty = configured("e", sparseFile("e.gguf", 0));
  empty.LlamaCpp.ContextSize = 4096;
  EXPECT_TRUE(modelFitError(empty, meminfo));
  empty.LlamaCpp.ContextSize = 4097;
  // One token more makes the estimate exceed the available memory, so the check passes only while
  // the estimate is no larger than what is free.
  EXPECT_FALSE(modelFitError(empty, meminfo));

  // A missing model file is reported instead of any estimate.
  EXPECT_EQ(modelFitError(configured("x", dir_ + "/nope"), meminfo).error().text(),
            "model file not found: " + dir_ + "/nope");
}

TEST_F(LoadedModelsTest, AvailableRAMReading) {
  struct Case {
    std::string content;
    double gb;
  } cases[] = {
      {"MemAvailable:    5242880 kB\n", 5.0},
      {"MemTotal: 1 kB\nMemAvailable: 1048576\n", 1.0},
      {" MemAvailable: 1048576 kB\n", 0},
      {"memavailable: 1048576 kB\n", 0},
      {"MemAvailable:\n", 0},
      {"MemAvailable: lots kB\n", 0},
      {"MemAvailable: 1048576 kB\nMemAvailable: 2097152 kB\n", 1.0},
      {"", 0},
  };
  const std::string meminfo = dir_ + "/meminfo";
  for (const auto& c : cases) {
    std::ofstream(meminfo) << c.content;
    // Only a line that starts exactly with "MemAvailable:" counts: a leading space or other case
    // gives 0, the "kB" unit is optional, the first matching line wins, and a missing or
    // non-numeric value gives 0.
    EXPECT_EQ(availableRAMGB(meminfo), c.gb) << c.content;
  }
  // An unreadable file reads as 0 GB, not as an error.
  EXPECT_EQ(availableRAMGB(dir_ + "/missing"), 0);
}

}  // namespace
}  // namespace model
