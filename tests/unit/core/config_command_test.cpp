#include "core/config_command.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "config/config.h"
#include "model/loaded_models.h"

namespace core {
namespace {

std::optional<std::string> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void writeFile(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

std::string encoded() {
  return config::encodeConfig(config::serverConfig());
}

// A private HOME with two model files, and a configuration in effect that names home/config.json and
// configures "m1" and "Llama" (backend "custom", so a default taken from it is visible).
class ConfigCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kelv-config-command-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    home_ = tmpl;
    if (const char* h = std::getenv("HOME")) oldHome_ = h;
    ::setenv("HOME", home_.c_str(), 1);
    std::filesystem::create_directories(home_ + "/models");
    writeFile(home_ + "/models/a.gguf", "");
    writeFile(home_ + "/models/b.gguf", "");

    config::Config c = config::DefaultConfig();
    c.DefaultBackend = "custom";
    c.Models = {{"m1", "llamacpp", home_ + "/models/a.gguf", false, {}},
                {"Llama", "llamacpp", home_ + "/models/b.gguf", true, {.ContextSize = 8}}};
    path_ = home_ + "/config.json";
    config::setServerConfig(c, path_);
  }
  void TearDown() override {
    model::withModels([](model::ModelState& held) { held.loadedModels.clear(); });
    config::setServerConfig(config::DefaultConfig(), "");
    if (oldHome_) {
      ::setenv("HOME", oldHome_->c_str(), 1);
    } else {
      ::unsetenv("HOME");
    }
    std::filesystem::remove_all(home_);
  }

  std::string home_;
  std::string path_;
  std::optional<std::string> oldHome_;
};

TEST_F(ConfigCommandTest, ErrorsChangeNothing) {
  const std::string missing = home_ + "/models/missing.gguf";
  // Names a.gguf as far as the system reads it, but is not that path.
  const std::string withNul = home_ + "/models/a.gguf" + std::string("\0x", 2);
  const std::string unknown = "[ERROR] Unknown config command. Use 'config show'.\n";
  // An existing file, so only the bytes of its name stand in the way.
  const std::string badPath = home_ + "/models/c\xff.gguf";
  writeFile(badPath, "");
  struct Case {
    std::string text;
    std::string reply;
  } cases[] = {
      {"Show", unknown},
      {"MODEL add m2 " + home_ + "/models/a.gguf", unknown},
      {"model", unknown},
      {"model rename m1 m2", unknown},
      {"model Add m2 /x", unknown},
      {"agent steps", unknown},
      {"agent steps 5 6", unknown},
      {"agent planner a b", unknown},
      {"agent chef m1", unknown},
      {"agent", unknown},
      {"frobnicate", unknown},
      {"model add m3 a b c d", "[ERROR] Usage: config model add <name> <path> [backend]\n"},
      {"model add m3", "[ERROR] Usage: config model add <name> <path> [backend]\n"},
      {"model remove", "[ERROR] Usage: config model remove <name>\n"},
      {"model remove m1 Llama", "[ERROR] Usage: config model remove <name>\n"},
      {"model default", "[ERROR] Usage: config model default <name>\n"},
      {"model default m1 x", "[ERROR] Usage: config model default <name>\n"},
      // The name is tested before the path, which does not exist either.
      {"model add M1 " + missing, "[ERROR] Configured model \"M1\" already exists\n"},
      {"model add m2 " + missing,
       "[ERROR] Cannot use model path " + missing + ": stat " + missing + ": no such file or directory\n"},
      {"model add m2 ~/models/missing.gguf",
       "[ERROR] Cannot use model path " + missing + ": stat " + missing + ": no such file or directory\n"},
      {"model add m2 " + withNul,
       "[ERROR] Cannot use model path " + withNul + ": stat " + withNul + ": invalid argument\n"},
      // The file would hold these with U+FFFD in place of the bad bytes.
      {"model add bad\xffname " + home_ + "/models/a.gguf",
       "[ERROR] Configured model name \"bad\\xffname\" is not valid UTF-8\n"},
      {"model add caf\xc3 " + home_ + "/models/a.gguf",
       "[ERROR] Configured model name \"caf\\xc3\" is not valid UTF-8\n"},
      {"model add m2 " + badPath,
       "[ERROR] Cannot use model path " + home_ + "/models/c\xff.gguf: not valid UTF-8\n"},
      {"model add m2 " + home_ + "/models/a.gguf ll\xff",
       "[ERROR] Configured model backend \"ll\\xff\" is not valid UTF-8\n"},
      {"model remove nope", "[ERROR] Configured model \"nope\" not found\n"},
      {"model default N\"pe", "[ERROR] Configured model \"N\\\"pe\" not found\n"},
      {"agent planner nope", "[ERROR] Configured model \"nope\" not found\n"},
      {"agent worker nope", "[ERROR] Configured model \"nope\" not found\n"},
  };
  const std::string before = encoded();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(configCommand(c.text), c.reply);
    EXPECT_EQ(encoded(), before);
    EXPECT_FALSE(readFile(path_).has_value()) << "nothing may be saved";
  }
  for (const char* steps : {"0", "21", "-3", "x", "5x", "0x10", "1e1", "1.5", "+", "99999999999999999999"}) {
    SCOPED_TRACE(steps);
    EXPECT_EQ(configCommand(std::string("agent steps ") + steps),
              "[ERROR] Agent steps must be between 1 and 20\n");
    EXPECT_EQ(encoded(), before);
  }
  EXPECT_FALSE(readFile(path_).has_value());
}

TEST_F(ConfigCommandTest, ALoadedModelIsNotRemoved) {
  model::withModels([](model::ModelState& held) { held.loadedModels["Llama"] = {}; });
  const std::string before = encoded();
  EXPECT_EQ(configCommand("model remove LLAMA"),
            "[ERROR] Model \"LLAMA\" is loaded; restart or select/unload it before removing configuration\n");
  EXPECT_EQ(encoded(), before);
  EXPECT_FALSE(readFile(path_).has_value());
  // Another model is not held back by it.
  EXPECT_EQ(configCommand("model remove m1"), "[OK] Removed configured model \"m1\"\n");
}

// Each step's reply, then the record in effect; every successful step leaves the file holding that record.
TEST_F(ConfigCommandTest, EditsChangeTheRecordAndSaveIt) {
  const std::string a = home_ + "/models/a.gguf";
  struct Step {
    std::string text;
    std::string reply;
    std::function<void(const config::Config&)> check;
  } steps[] = {
      {"model add m2 ~/models/a.gguf", "[OK] Added configured model \"m2\"\n",
       [&](const config::Config& c) {
         ASSERT_EQ(c.Models.size(), 3u);
         EXPECT_EQ(c.Models[2].Name, "m2");
         EXPECT_EQ(c.Models[2].Path, a);
         EXPECT_EQ(c.Models[2].Backend, "custom");
         EXPECT_FALSE(c.Models[2].AutoLoad);
         EXPECT_EQ(c.Models[2].LlamaCpp.ContextSize, 0);
       }},
      // Words are split at any Unicode white space; a relative path is stored as it is.
      {"model\u2003add\u00a0Big  models/b.gguf\tother", "[OK] Added configured model \"Big\"\n",
       [&](const config::Config& c) {
         ASSERT_EQ(c.Models.size(), 4u);
         EXPECT_EQ(c.Models[3].Name, "Big");
         EXPECT_EQ(c.Models[3].Path, "models/b.gguf");
         EXPECT_EQ(c.Models[3].Backend, "other");
       }},
      {"model default LLAMA", "[OK] Default model is now \"LLAMA\"\n",
       [](const config::Config& c) { EXPECT_EQ(c.DefaultModel, "Llama"); }},
      {"agent planner llama", "[OK] Agent planner model is now \"llama\"\n",
       [](const config::Config& c) { EXPECT_EQ(c.Agent.PlannerModel, "Llama"); }},
      {"agent worker BIG", "[OK] Agent worker model is now \"BIG\"\n",
       [](const config::Config& c) { EXPECT_EQ(c.Agent.WorkerModel, "Big"); }},
      {"agent steps +5", "[OK] Agent step limit is now 5\n",
       [](const config::Config& c) { EXPECT_EQ(c.Agent.MaxSteps, 5); }},
      {"agent steps 007", "[OK] Agent step limit is now 7\n",
       [](const config::Config& c) { EXPECT_EQ(c.Agent.MaxSteps, 7); }},
      {"agent steps 20", "[OK] Agent step limit is now 20\n",
       [](const config::Config& c) { EXPECT_EQ(c.Agent.MaxSteps, 20); }},
      {"agent steps 1", "[OK] Agent step limit is now 1\n",
       [](const config::Config& c) { EXPECT_EQ(c.Agent.MaxSteps, 1); }},
      // Only what named the removed model is emptied; the others keep their order.
      {"model remove llama", "[OK] Removed configured model \"llama\"\n",
       [](const config::Config& c) {
         ASSERT_EQ(c.Models.size(), 3u);
         EXPECT_EQ(c.Models[0].Name, "m1");
         EXPECT_EQ(c.Models[1].Name, "m2");
         EXPECT_EQ(c.Models[2].Name, "Big");
         EXPECT_EQ(c.DefaultModel, "");
         EXPECT_EQ(c.Agent.PlannerModel, "");
         EXPECT_EQ(c.Agent.WorkerModel, "Big");
       }},
  };
  // The relative path above is taken from the working directory.
  const auto cwd = std::filesystem::current_path();
  std::filesystem::current_path(home_);
  for (const auto& s : steps) {
    SCOPED_TRACE(s.text);
    EXPECT_EQ(configCommand(s.text), s.reply);
    s.check(config::serverConfig());
    EXPECT_EQ(readFile(path_), encoded());
  }
  std::filesystem::current_path(cwd);
  // What was saved loads again as it is.
  auto loaded = config::LoadConfig(path_);
  ASSERT_TRUE(loaded) << loaded.error().text();
  EXPECT_EQ(config::encodeConfig(*loaded), encoded());
  EXPECT_EQ(config::serverConfigPath(), path_);
}

TEST_F(ConfigCommandTest, Show) {
  const std::string use =
      "Use: config model add <name> <path> [backend] | config model remove <name> | config model default "
      "<name> "
      "| config agent planner|worker <name> | config agent steps <n>\n";
  EXPECT_EQ(configCommand(""),
            "[OK] Config: " + path_ + "\nDefault model: \nAgent planner: \nAgent worker: \n" + use);
  ASSERT_EQ(configCommand("model default m1"), "[OK] Default model is now \"m1\"\n");
  ASSERT_EQ(configCommand("agent worker LLAMA"), "[OK] Agent worker model is now \"LLAMA\"\n");
  EXPECT_EQ(configCommand("show extra words"),
            "[OK] Config: " + path_ + "\nDefault model: m1\nAgent planner: \nAgent worker: Llama\n" + use);
}

TEST_F(ConfigCommandTest, WithNoFileInUseTheFirstEditCreatesTheOneInTheHome) {
  config::setServerConfig(config::DefaultConfig(), "");
  const std::string homeFile = home_ + "/.config/kelv-ai/config.json";
  EXPECT_EQ(configWritePath(), homeFile);
  EXPECT_TRUE(configCommand("show").starts_with("[OK] Config: " + homeFile + "\n"));

  EXPECT_EQ(configCommand("agent steps 3"), "[OK] Agent step limit is now 3\n");
  EXPECT_EQ(readFile(homeFile), encoded());
  EXPECT_EQ(config::serverConfigPath(), homeFile);
  struct stat st {};
  ASSERT_EQ(::stat((home_ + "/.config/kelv-ai").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));

  ::unsetenv("HOME");
  EXPECT_EQ(configWritePath(), homeFile) << "the file in use stays the one written to";
  config::setServerConfig(config::DefaultConfig(), "");
  EXPECT_EQ(configWritePath(), "config.json");
}

TEST_F(ConfigCommandTest, AFailedSaveKeepsTheChangeInMemory) {
  // The directory cannot be made: a file stands where it should be.
  writeFile(home_ + "/blocker", "");
  const std::string blocked = home_ + "/blocker/sub/config.json";
  config::setServerConfig(config::serverConfig(), blocked);
  const std::string reply = configCommand("agent steps 9");
  EXPECT_TRUE(reply.starts_with("[ERROR] Cannot create config directory: mkdir " + home_ + "/blocker"))
      << reply;
  EXPECT_EQ(config::serverConfig().Agent.MaxSteps, 9);
  EXPECT_EQ(config::serverConfigPath(), blocked);

  // A file that no longer loads is not overwritten.
  writeFile(path_, "{");
  config::setServerConfig(config::serverConfig(), path_);
  EXPECT_TRUE(configCommand("model default Llama").starts_with("[ERROR] Cannot save config: ")) << path_;
  EXPECT_EQ(readFile(path_), "{");
  EXPECT_TRUE(configCommand("show").find("\nDefault model: Llama\n") != std::string::npos);

  // Once it loads again, the next save writes every change made meanwhile.
  writeFile(path_, "{}");
  EXPECT_EQ(saveServerConfig("[OK] saved\n"), "[OK] saved\n");
  auto loaded = config::LoadConfig(path_);
  ASSERT_TRUE(loaded) << loaded.error().text();
  EXPECT_EQ(loaded->Agent.MaxSteps, 9);
  EXPECT_EQ(loaded->DefaultModel, "Llama");
}

// True once the thread sleeps in the kernel (here: blocked on a lock).
bool sleeping(pid_t tid) {
  std::string stat = readFile("/proc/self/task/" + std::to_string(tid) + "/stat").value_or("");
  auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'S';
}

// A thread holding modelsMu may read the configuration (a load does); a removal waiting for modelsMu must
// not hold the configuration's lock meanwhile, or the two wait for each other for good.
TEST_F(ConfigCommandTest, RemovalTakesModelsMuBeforeTheConfiguration) {
  std::string reply;
  std::atomic<pid_t> tid{0};
  std::thread remover;
  // Outlives the withModels call below: if the read is stuck, leaving it frees the remover and then the read.
  std::future<std::size_t> read;
  model::withModels([&](model::ModelState&) {
    remover = std::thread([&] {
      tid = ::gettid();
      reply = configCommand("model remove m1");
    });
    while (tid == 0 || !sleeping(tid))
      std::this_thread::yield();
    read = std::async(std::launch::async, [] { return config::serverConfig().Models.size(); });
    // A deadlock guard, not a time limit: the read takes no time unless the remover holds the lock.
    const bool answered = read.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    EXPECT_TRUE(answered) << "the removal holds the configuration's lock while it waits for modelsMu";
  });
  EXPECT_EQ(read.get(), 2u);
  remover.join();
  EXPECT_EQ(reply, "[OK] Removed configured model \"m1\"\n");
}

TEST_F(ConfigCommandTest, ConcurrentAddsAllLand) {
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([this, i] {
      EXPECT_EQ(configCommand("model add t" + std::to_string(i) + " " + home_ + "/models/a.gguf"),
                "[OK] Added configured model \"t" + std::to_string(i) + "\"\n");
    });
  }
  for (auto& t : threads)
    t.join();
  EXPECT_EQ(config::serverConfig().Models.size(), 10u);
  EXPECT_EQ(readFile(path_), encoded());
}

}  // namespace
}  // namespace core
