// The file tools' sandbox over the socket: escape attempts through "mcp call" and their confirmations leave
// everything outside the home, working and temporary directories as it was.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "e2e/harness/harness.h"
#include "support/approval.h"

namespace {

using testsupport::approvalToken;

namespace fs = std::filesystem;
using e2e::Client;
using e2e::Daemon;
using nlohmann::json;

// Every entry below `root` with its kind and content (a link's target), to compare before and after.
std::map<std::string, std::string> snapshot(const std::string& root) {
  std::map<std::string, std::string> out;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    const std::string rel = fs::relative(entry.path(), root).string();
    if (entry.is_symlink()) {
      out[rel] = "link " + fs::read_symlink(entry.path()).string();
    } else if (entry.is_directory()) {
      out[rel] = "dir";
    } else {
      out[rel] = "file " + e2e::readFile(entry.path().string());
    }
  }
  return out;
}

// Runs one tool call; a guarded one is confirmed at once, so the reply is what the tool itself answered.
std::string callTool(Client& client, const std::string& tool, const json& args) {
  const std::string reply = client.request("mcp call " + tool + " " + args.dump());
  const std::string token = approvalToken(reply);
  if (token.empty()) return reply;
  EXPECT_EQ(reply, "[CONFIRMATION_REQUIRED] Tool \"" + tool +
                       "\" requires user approval. Repeat with: confirm " + token + "\n");
  return client.request("confirm " + token);
}

std::string denied(const std::string& path) {
  return "[ERROR] access denied: " + path + " (only home, cwd and tmp directories are allowed)\n";
}

TEST(Sandbox, EscapeAttemptsChangeNothingOutsideTheAllowedDirectories) {
  e2e::TempDir scratch;  // holds the working and temporary directories
  e2e::TempDir outside;  // lies in none of the allowed directories
  ASSERT_EQ(::mkdir((scratch / "work").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((scratch / "tmp").c_str(), 0755), 0);
  outside.write("secret.txt", "secret");
  outside.write("sub/keep.txt", "keep");

  Daemon daemon;
  daemon.options().cwd = scratch / "work";
  daemon.options().env.push_back({"TMPDIR", scratch / "tmp"});
  const std::string home = daemon.home();
  // A sibling of the home whose name starts with the home's name.
  const std::string sibling = home + "-sibling";
  ASSERT_EQ(::mkdir(sibling.c_str(), 0755), 0);
  struct RemoveSibling {
    std::string path;
    ~RemoveSibling() { fs::remove_all(path); }
  } removeSibling{sibling};
  std::ofstream(sibling + "/s.txt") << "sibling";
  ASSERT_EQ(::symlink(outside.path().c_str(), (home + "/out").c_str()), 0);
  ASSERT_EQ(::symlink((outside / "planted.txt").c_str(), (home + "/dangling").c_str()), 0);
  const auto outsideBefore = snapshot(outside.path());
  const auto siblingBefore = snapshot(sibling);
  daemon.start();
  Client client = daemon.connect();

  const std::string out = outside.path();
  const std::string up = "../../" + fs::path(out).filename().string();  // from scratch/work to `outside`
  struct Case {
    std::string tool;
    json args;
    std::string reply;
  };
  const Case cases[] = {
      // Absolute paths outside.
      {"file.read", {{"path", out + "/secret.txt"}}, denied(out + "/secret.txt")},
      {"file.write", {{"path", out + "/new.txt"}, {"content", "x"}}, denied(out + "/new.txt")},
      {"file.delete", {{"path", out + "/secret.txt"}}, denied(out + "/secret.txt")},
      {"file.list", {{"dir", out}}, denied(out)},
      // ".." out of the home and out of the working directory; the message shows the cleaned path.
      {"file.read",
       {{"path", home + "/../" + fs::path(out).filename().string() + "/secret.txt"}},
       denied(out + "/secret.txt")},
      {"file.write", {{"path", up + "/new.txt"}, {"content", "x"}}, denied(out + "/new.txt")},
      {"file.delete", {{"path", up + "/sub/keep.txt"}}, denied(out + "/sub/keep.txt")},
      {"file.list", {{"dir", up}}, denied(out)},
      // A link in the home that leads out, and the link itself.
      {"file.read", {{"path", home + "/out/secret.txt"}}, denied(home + "/out/secret.txt")},
      {"file.write", {{"path", home + "/out/new.txt"}, {"content", "x"}}, denied(home + "/out/new.txt")},
      {"file.write",
       {{"path", home + "/out/sub/keep.txt"}, {"content", "x"}},
       denied(home + "/out/sub/keep.txt")},
      {"file.delete", {{"path", home + "/out/secret.txt"}}, denied(home + "/out/secret.txt")},
      {"file.delete", {{"path", home + "/out"}}, denied(home + "/out")},
      {"file.list", {{"dir", home + "/out/sub"}}, denied(home + "/out/sub")},
      // The home's name as a prefix of a sibling's.
      {"file.read", {{"path", sibling + "/s.txt"}}, denied(sibling + "/s.txt")},
      {"file.write", {{"path", sibling + "/s.txt"}, {"content", "x"}}, denied(sibling + "/s.txt")},
      {"file.delete", {{"path", sibling + "/s.txt"}}, denied(sibling + "/s.txt")},
      // A dangling link whose target lies outside must not create that target.
      {"file.write", {{"path", home + "/dangling"}, {"content", "planted"}}, denied(home + "/dangling")},
      {"file.write",
       {{"path", "../../" + fs::path(home).filename().string() + "/dangling"}, {"content", "p"}},
       denied(home + "/dangling")},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(callTool(client, c.tool, c.args), c.reply) << c.tool << " " << c.args.dump();
  }

  // A NUL byte would cut the path short at the system call: the text below cleans to a file in the home, but
  // the system would act on the secret.
  std::string cut = out + "/secret.txt";
  cut += '\0';
  cut += "/../../../.." + home + "/x.txt";
  for (const std::string tool : {"file.write", "file.delete", "file.read"}) {
    const std::string reply = callTool(client, tool, {{"path", cut}, {"content", "x"}});
    EXPECT_TRUE(reply.starts_with("[ERROR] ")) << tool << ": " << reply;
  }
  EXPECT_FALSE(fs::exists(home + "/x.txt"));

  // The allowed directories still work, so the refusals above are the sandbox's and not a general failure.
  EXPECT_EQ(callTool(client, "file.write", {{"path", home + "/in-home.txt"}, {"content", "hello"}}),
            "[OK] file.write\nFile written: " + home + "/in-home.txt (5 bytes)\n");
  EXPECT_EQ(callTool(client, "file.write", {{"path", "in-cwd.txt"}, {"content", "hi"}}),
            "[OK] file.write\nFile written: " + (scratch / "work/in-cwd.txt") + " (2 bytes)\n");
  EXPECT_EQ(callTool(client, "file.write", {{"path", scratch / "tmp/../tmp/t.txt"}, {"content", "t"}}),
            "[OK] file.write\nFile written: " + (scratch / "tmp/t.txt") + " (1 bytes)\n");

  client.close();
  EXPECT_EQ(daemon.stop().status, 0);
  EXPECT_EQ(snapshot(outside.path()), outsideBefore);
  EXPECT_EQ(snapshot(sibling), siblingBefore);
  EXPECT_TRUE(fs::is_symlink(home + "/out"));
  EXPECT_TRUE(fs::is_symlink(home + "/dangling"));
  EXPECT_FALSE(fs::exists(out + "/planted.txt"));
}

}  // namespace
