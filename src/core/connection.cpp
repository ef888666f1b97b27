#include "core/connection.h"

#include <sys/socket.h>
#include <unistd.h>
#include <cerrno>
#include <functional>
#include <vector>

#include "core/json_protocol.h"
#include "core/server.h"
#include "hw/ai_support.h"
#include "hw/hw_report.h"
#include "model/generate_commands.h"
#include "model/loaded_models.h"
#include "model/store_commands.h"
#include "util/json.h"
#include "util/log.h"
#include "util/text.h"

namespace core {
namespace {

constexpr std::string_view kDone = "\n[DONE]\n";

constexpr std::string_view kMcpHelp =
    "MCP (Model Context Protocol) Plugin Commands:\n"
    "  mcp plugins         - List registered plugins\n"
    "  mcp tools           - List all tools\n"
    "  mcp call <tool> <json> - Execute a tool (e.g., mcp call math.add {\"a\":5,\"b\":3})\n"
    "  mcp confirm <token>  - Confirm a file-changing tool call\n"
    "  mcp prompt <text>   - Process natural language prompt via agent\n"
    "  mcp help            - This help message\n"
    "\n"
    "Examples:\n"
    "  mcp call math.add {\"a\":10,\"b\":20}\n"
    "  mcp call date.now {}\n"
    "  mcp call file.list {\"dir\":\".\"}\n"
    "  mcp call code.format {\"language\":\"go\",\"code\":\"...\"}\n"
    "  mcp call code.validate {\"language\":\"python\",\"code\":\"...\"}\n"
    "  mcp call code.generate {\"description\":\"http server in go\"}\n"
    "  mcp prompt add 15 and 27\n"
    "  mcp prompt what day is today\n"
    "  mcp prompt list directory contents\n"
    "  mcp prompt generate a go http server\n";

// What a row's handler gets: the trimmed line as received and the text after the matched prefix (as is).
struct Args {
  std::string_view line;
  std::string_view rest;
};

// One row of the text command table: the line (lower-cased) equals one of the words, or begins with one of
// the prefixes (each ends with a blank). The first row whose test holds answers the line.
struct Row {
  std::vector<std::string_view> equals;
  std::vector<std::string_view> prefixes;
  std::function<TextReply(const Args&)> reply;
};

TextReply text(std::string s) {
  return TextReply{std::move(s), false};
}

// The words of the line (split at runs of white space) from the `skip`-th on.
std::vector<std::string> words(std::string_view line, std::size_t skip) {
  std::vector<std::string> out;
  auto all = util::text::fields(line);
  for (std::size_t i = skip; i < all.size(); ++i)
    out.emplace_back(all[i]);
  return out;
}

std::string generate(std::string_view rest) {
  GenerateArgs args = parseGenerateArgs(rest);
  return model::modelGenerateCommand(args.prompt, args.maxTokens);
}

// In the order the lines are tested; one row per line.
// clang-format off
const std::vector<Row>& commandTable() {
  static const std::vector<Row> rows = {
      {{"ping"}, {}, [](const Args&) { return text("pong"); }},
      {{"exit", "quit"}, {}, [](const Args&) { return TextReply{"Closing connection...\n", true}; }},
      {{"hardware", "hw"}, {"hw "}, [](const Args& a) { return text(hw::hwCommand(words(a.line, 1))); }},
      {{"ai", "aisupport"}, {}, [](const Args&) { return text(hw::checkAISupport()); }},
      {{}, {"model search "}, [](const Args& a) { return text(model::modelSearchCommand(std::string(a.rest))); }},
      {{"model list"}, {}, [](const Args&) { return text(model::modelListCommand()); }},
      {{"model configured", "model config"}, {}, [](const Args&) { return text(model::modelConfiguredListCommand()); }},
      {{}, {"model generate "}, [](const Args& a) { return text(generate(a.rest)); }},
      {{}, {"model chat "}, [](const Args& a) { return text(model::modelChatCommand(std::string(a.rest))); }},
      {{"model plugins"}, {}, [](const Args&) { return text(model::modelPluginsCommand()); }},
      {{"mcp", "mcp help"}, {}, [](const Args&) { return text(std::string(kMcpHelp)); }},
  };
  return rows;
}
// clang-format on

bool sendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

GenerateArgs parseGenerateArgs(std::string_view rest) {
  constexpr std::string_view option = "--max-tokens ";
  if (!rest.starts_with(option)) return GenerateArgs{std::string(rest), 0};
  rest.remove_prefix(option.size());
  const std::size_t blank = rest.find(' ');
  GenerateArgs args;
  args.maxTokens = util::text::parseInt64(rest.substr(0, blank)).value_or(0);
  if (blank != std::string_view::npos) args.prompt = std::string(rest.substr(blank + 1));
  return args;
}

TextReply handleTextLine(std::string_view line) {
  const std::string lower = util::text::toLower(line);
  for (const Row& row : commandTable()) {
    for (std::string_view word : row.equals) {
      if (lower == word) return row.reply(Args{line, {}});
    }
    for (std::string_view prefix : row.prefixes) {
      if (lower.starts_with(prefix)) {
        // Arguments are cut from the line as received, at the prefix's length, so they keep their case.
        std::string_view rest = line.substr(std::min(prefix.size(), line.size()));
        return row.reply(Args{line, rest});
      }
    }
  }
  return text("ECHO: " + std::string(line));
}

LineReply handleLine(std::string_view rawLine) {
  const std::string_view line = util::text::trim(rawLine);
  if (line.empty()) return {};
  util::log::out("[msg] " + std::string(line) + "\n");

  if (auto request = decodeJSONRequest(line)) {
    util::json::Value reply;
    try {
      reply = dispatchJSONRequest(*request);
    } catch (const std::exception& e) {
      reply = util::json::Value::object();
      reply["error"] = std::string("internal error: ") + e.what();
    }
    reply["id"] = request->id;
    const bool close =
        util::text::equalFold(request->type, "exit") || util::text::equalFold(request->type, "quit");
    return LineReply{util::json::encode(reply) + "\n", close};
  }

  TextReply reply;
  try {
    reply = handleTextLine(line);
  } catch (const std::exception& e) {
    reply = text(std::string("[ERROR] internal error: ") + e.what() + "\n");
  }
  return LineReply{reply.text + std::string(kDone), reply.close};
}

void handleConn(int fd, std::string peer) {
  inflightConns.raise();
  util::log::out("[+] New connection: " + peer + "\n");

  std::string buffer;
  std::size_t start = 0;    // where the next line begins; bytes before it are handled
  std::size_t scanned = 0;  // bytes from `start` already known to hold no line feed
  char chunk[65536];
  bool closedByClient = true;
  for (;;) {
    std::size_t newline = buffer.find('\n', start + scanned);
    if (newline == std::string::npos) {
      // Drop the handled lines once per read rather than once per line.
      buffer.erase(0, start);
      start = 0;
      scanned = buffer.size();
      if (buffer.size() > kMaxLineBytes) break;  // a line this long ends the connection
      ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      buffer.append(chunk, static_cast<std::size_t>(n));
      continue;
    }
    LineReply reply = handleLine(std::string_view(buffer).substr(start, newline + 1 - start));
    start = newline + 1;
    scanned = 0;
    // A client that has gone away is noticed by the next read.
    if (!reply.wire.empty()) sendAll(fd, reply.wire);
    if (reply.close) {
      closedByClient = false;
      break;
    }
  }
  if (closedByClient) util::log::out("[-] Connection closed: " + peer + "\n");
  ::close(fd);
  inflightConns.lower();
}

}  // namespace core
