// The "config" command over the socket: each edit, the file it leaves behind, its errors and its saving.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "e2e/harness/harness.h"

namespace {

using e2e::Client;
using e2e::Daemon;
using nlohmann::json;

struct Model {
  std::string name, backend, path;
};

// The file the daemon writes for the test configuration (socket and models directory in the home, the
// closed hub port) with these models and settings; `agent` holds the members of "agent", already written.
std::string savedFile(const Daemon& d, const std::vector<Model>& models, const std::string& defaultModel,
                      const std::vector<std::string>& agent) {
  std::string out = "{\n  \"socket_path\": \"" + d.home() + "/kelv.sock\",\n  \"models_dir\": \"" + d.home() +
                    "/models\",\n  \"default_backend\": \"llamacpp\",\n";
  if (!defaultModel.empty()) out += "  \"default_model\": \"" + defaultModel + "\",\n";
  if (!models.empty()) {
    out += "  \"models\": [\n";
    for (std::size_t i = 0; i < models.size(); ++i) {
      const Model& m = models[i];
      out += "    {\n      \"name\": \"" + m.name + "\",\n      \"backend\": \"" + m.backend +
             "\",\n      \"path\": \"" + m.path + "\",\n      \"llamacpp\": {}\n    }";
      out += i + 1 < models.size() ? ",\n" : "\n";
    }
    out += "  ],\n";
  }
  out += "  \"agent\": {\n";
  for (std::size_t i = 0; i < agent.size(); ++i)
    out += "    " + agent[i] + (i + 1 < agent.size() ? ",\n" : "\n");
  out += "  },\n  \"max_model_size_gb\": 0,\n  \"download_url\": \"http://127.0.0.1:9\"\n}";
  return out;
}

std::string showText(const std::string& path, const std::string& defaultModel, const std::string& planner,
                     const std::string& worker) {
  return "[OK] Config: " + path + "\nDefault model: " + defaultModel + "\nAgent planner: " + planner +
         "\nAgent worker: " + worker +
         "\nUse: config model add <name> <path> [backend] | config model remove <name> | config model "
         "default "
         "<name> | config agent planner|worker <name> | config agent steps <n>\n";
}

std::vector<std::string> entries(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      std::string name = e->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
    ::closedir(d);
  }
  return names;
}

// What happened to files other than config.json in the directory that `watch` observes, in order: 'c' one
// was created, 'a' its mode was set, 'w' it was written.
std::string otherFileEvents(int watch) {
  std::string seen;
  alignas(inotify_event) char buf[8192];
  for (ssize_t n; (n = ::read(watch, buf, sizeof buf)) > 0;) {
    for (const char* p = buf; p < buf + n;) {
      const auto* e = reinterpret_cast<const inotify_event*>(p);
      if (e->len == 0 || std::string(e->name) != "config.json") {
        seen += (e->mask & IN_CREATE) ? 'c' : (e->mask & IN_ATTRIB) ? 'a' : 'w';
      }
      p += sizeof(inotify_event) + e->len;
    }
  }
  return seen;
}

TEST(ConfigCommand, EachEditIsSavedWholeAndLoadsAtTheNextStart) {
  Daemon daemon;
  const std::string a = daemon.homeDir().write("a.gguf", "");
  const std::string b = daemon.homeDir().write("b.gguf", "");
  daemon.writeConfig({{"models", {{{"name", "m1"}, {"path", a}}}}});
  daemon.start();
  Client client = daemon.connect();
  const std::string file = daemon.configPath();
  EXPECT_EQ(client.request("CONFIG show"), showText(file, "", "", ""));

  const Model m1{"m1", "llamacpp", a}, m2{"m2", "llamacpp", b}, big{"Big", "other", "b.gguf"};
  struct Step {
    std::string line, reply, file;
  } steps[] = {
      {"config model add m2 ~/b.gguf", "[OK] Added configured model \"m2\"\n",
       savedFile(daemon, {m1, m2}, "", {"\"max_steps\": 4"})},
      // A relative path is checked from the daemon's working directory (the home here) and kept relative.
      {"config model add Big b.gguf other", "[OK] Added configured model \"Big\"\n",
       savedFile(daemon, {m1, m2, big}, "", {"\"max_steps\": 4"})},
      {"config model default M2", "[OK] Default model is now \"M2\"\n",
       savedFile(daemon, {m1, m2, big}, "m2", {"\"max_steps\": 4"})},
      {"config agent planner m2", "[OK] Agent planner model is now \"m2\"\n",
       savedFile(daemon, {m1, m2, big}, "m2", {"\"planner_model\": \"m2\"", "\"max_steps\": 4"})},
      {"config agent worker BIG", "[OK] Agent worker model is now \"BIG\"\n",
       savedFile(daemon, {m1, m2, big}, "m2",
                 {"\"planner_model\": \"m2\"", "\"worker_model\": \"Big\"", "\"max_steps\": 4"})},
      {"config agent steps 012", "[OK] Agent step limit is now 12\n",
       savedFile(daemon, {m1, m2, big}, "m2",
                 {"\"planner_model\": \"m2\"", "\"worker_model\": \"Big\"", "\"max_steps\": 12"})},
      {"config model remove M2", "[OK] Removed configured model \"M2\"\n",
       savedFile(daemon, {m1, big}, "", {"\"worker_model\": \"Big\"", "\"max_steps\": 12"})},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.line);
    EXPECT_EQ(client.request(s.line), s.reply);
    EXPECT_EQ(e2e::readFile(file), s.file);
  }
  EXPECT_EQ(client.request("config show"), showText(file, "", "", "Big"));
  client.close();
  EXPECT_EQ(daemon.stop().status, 0);

  // A second daemon started on the saved file has every change.
  Daemon again({.args = std::vector<std::string>{"-config", file}});
  again.start();
  Client next(daemon.socketPath());
  EXPECT_EQ(next.request("config show"), showText(file, "", "", "Big"));
  EXPECT_EQ(next.request("model configured"),
            "[OK] Configured Models:\n"
            "  m1               llamacpp   [unloaded] " +
                a +
                "\n"
                "  Big              other      [unloaded] b.gguf\n");
  next.close();
  EXPECT_EQ(again.stop().status, 0);
}

TEST(ConfigCommand, ErrorsLeaveTheFileAlone) {
  Daemon daemon;
  daemon.options().pathPrefix = KELV_FAKES_BIN_DIR;
  const std::string a = daemon.homeDir().write("a.gguf", "");
  const std::string missing = daemon.home() + "/missing.gguf";
  daemon.writeConfig({{"models", {{{"name", "m1"}, {"path", a}, {"auto_load", true}}}}});
  const std::string before = e2e::readFile(daemon.configPath());
  daemon.start();
  Client client = daemon.connect();
  ASSERT_EQ(client.request("model configured"),
            "[OK] Configured Models:\n  m1               llamacpp   [loaded] " + a + "\n");

  const std::string unknown = "[ERROR] Unknown config command. Use 'config show'.\n";
  struct Case {
    std::string line, reply;
  } cases[] = {
      {"config Show", unknown},
      {"config model", unknown},
      {"config agent steps", unknown},
      {"config agent planner m1 m1", unknown},
      {"config model add m3 a b c d", "[ERROR] Usage: config model add <name> <path> [backend]\n"},
      {"config model remove", "[ERROR] Usage: config model remove <name>\n"},
      {"config model default a b", "[ERROR] Usage: config model default <name>\n"},
      {"config model add M1 " + missing, "[ERROR] Configured model \"M1\" already exists\n"},
      {"config model add m2 ~/missing.gguf",
       "[ERROR] Cannot use model path " + missing + ": stat " + missing + ": no such file or directory\n"},
      {"config model add bad\xffname " + a,
       "[ERROR] Configured model name \"bad\\xffname\" is not valid UTF-8\n"},
      {"config model default nope", "[ERROR] Configured model \"nope\" not found\n"},
      {"config agent worker nope", "[ERROR] Configured model \"nope\" not found\n"},
      {"config model remove M1",
       "[ERROR] Model \"M1\" is loaded; restart or select/unload it before removing configuration\n"},
      {"config agent steps 0", "[ERROR] Agent steps must be between 1 and 20\n"},
      {"config agent steps 21", "[ERROR] Agent steps must be between 1 and 20\n"},
      {"config agent steps 1e1", "[ERROR] Agent steps must be between 1 and 20\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(client.request(c.line), c.reply);
  }
  EXPECT_EQ(e2e::readFile(daemon.configPath()), before);
  EXPECT_EQ(client.request("config show"), showText(daemon.configPath(), "", "", ""));
}

// The file in use is a link to a private file: the save goes to the target, the link stays a link, the
// target keeps its mode, and no temporary file is left beside it.
TEST(ConfigCommand, ALinkedPrivateFileStaysLinkedAndPrivate) {
  Daemon daemon;
  const std::string target =
      daemon.homeDir().write("private/config.json", e2e::readFile(daemon.configPath()), 0600);
  const std::string link = daemon.homeDir() / "config.json";
  ASSERT_EQ(::symlink("private/config.json", link.c_str()), 0);
  daemon.options().args = std::vector<std::string>{"-config", link};
  daemon.start();
  Client client = daemon.connect();
  const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  ASSERT_GE(
      ::inotify_add_watch(watch, (daemon.homeDir() / "private").c_str(), IN_CREATE | IN_ATTRIB | IN_MODIFY),
      0);

  EXPECT_EQ(client.request("config agent steps 3"), "[OK] Agent step limit is now 3\n");
  // The new file beside the private one is made private before the configuration goes into it.
  const std::string events = otherFileEvents(watch);
  ::close(watch);
  ASSERT_NE(events.find('w'), std::string::npos) << events;
  EXPECT_LT(events.find('a'), events.find('w')) << events;
  EXPECT_EQ(client.request("config show"), showText(link, "", "", ""));
  EXPECT_EQ(e2e::readFile(target), savedFile(daemon, {}, "", {"\"max_steps\": 3"}));
  struct stat st {};
  ASSERT_EQ(::lstat(link.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(entries(daemon.homeDir() / "private"), std::vector<std::string>{"config.json"});
}

// A file that was broken after start-up is kept: the change lives on in memory only.
TEST(ConfigCommand, AFileThatNoLongerLoadsIsNotOverwritten) {
  Daemon daemon;
  const std::string a = daemon.homeDir().write("a.gguf", "");
  daemon.writeConfig({{"models", {{{"name", "m1"}, {"path", a}}}}});
  daemon.start();
  const std::string broken = R"({"models": [{"name": "m1", "path": ")" + a + R"("}, {"name": "m1"}]})";
  {
    // Rewritten in place, as an editor might.
    std::FILE* f = std::fopen(daemon.configPath().c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs(broken.c_str(), f);
    std::fclose(f);
  }
  Client client = daemon.connect();
  const std::string reply = client.request("config model default m1");
  EXPECT_TRUE(reply.starts_with("[ERROR] Cannot save config: ")) << reply;
  EXPECT_NE(reply.find(daemon.configPath()), std::string::npos) << reply;
  EXPECT_EQ(e2e::readFile(daemon.configPath()), broken);
  EXPECT_EQ(client.request("config show"), showText(daemon.configPath(), "m1", "", ""));
}

// A FIFO put in the file's place is refused at once rather than waited on, so the save fails naming the
// file, the FIFO stays, and the configuration stays readable on every connection. (Were the save to wait
// for a writer, the reply would never come and the harness would fail the test.)
TEST(ConfigCommand, AFifoInPlaceOfTheFileIsRefusedWithoutWaiting) {
  Daemon daemon;
  daemon.start();
  const std::string file = daemon.configPath();
  ASSERT_EQ(::unlink(file.c_str()), 0);
  ASSERT_EQ(::mkfifo(file.c_str(), 0644), 0);

  Client client = daemon.connect();
  Client other = daemon.connect();
  EXPECT_EQ(client.request("config agent steps 5"), "[ERROR] Cannot save config: refusing to overwrite " +
                                                        file + ", which does not load: read " + file +
                                                        ": not a regular file\n");
  EXPECT_EQ(other.request("config show"), showText(file, "", "", ""));
  EXPECT_EQ(other.request("agent status"),
            "[OK] Agent: planner=active model worker=planner model max_steps=5 loaded_models=0\n");
  struct stat st {};
  ASSERT_EQ(::lstat(file.c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
  client.close();
  other.close();
  EXPECT_EQ(daemon.stop().status, 0);
}

// Many clients adding models at once: every model lands, and the file holds them all, whole.
TEST(ConfigCommand, ConcurrentAddsEndInOneWholeFile) {
  Daemon daemon;
  const std::string a = daemon.homeDir().write("a.gguf", "");
  daemon.start();
  constexpr int kClients = 8, kEach = 6;
  std::vector<std::thread> threads;
  std::vector<std::string> failures(kClients);
  for (int c = 0; c < kClients; ++c) {
    threads.emplace_back([&, c] {
      Client client = daemon.connect();
      for (int i = 0; i < kEach; ++i) {
        const std::string name = "c" + std::to_string(c) + "m" + std::to_string(i);
        const std::string reply = client.request("config model add " + name + " " + a);
        if (reply != "[OK] Added configured model \"" + name + "\"\n") failures[c] += reply;
      }
    });
  }
  for (auto& t : threads)
    t.join();
  for (const auto& f : failures)
    EXPECT_EQ(f, "");

  const json saved = json::parse(e2e::readFile(daemon.configPath()));
  std::set<std::string> names;
  for (const auto& m : saved["models"])
    names.insert(m["name"].get<std::string>());
  EXPECT_EQ(saved["models"].size(), static_cast<std::size_t>(kClients * kEach));
  EXPECT_EQ(names.size(), static_cast<std::size_t>(kClients * kEach));
  const std::string dir = daemon.configPath().substr(0, daemon.configPath().rfind('/'));
  for (const auto& name : entries(dir))
    EXPECT_EQ(name.find("tmp"), std::string::npos) << "left behind: " << name;
}

}  // namespace
