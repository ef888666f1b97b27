#include "core/connection.h"

#include <sys/socket.h>
#include <unistd.h>
#include <cerrno>

#include "core/commands.h"
#include "core/json_protocol.h"
#include "core/server.h"
#include "util/json.h"
#include "util/log.h"
#include "util/reply.h"
#include "util/text.h"

namespace core {
namespace {

constexpr std::string_view kDone = "\n[DONE]\n";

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

LineReply handleLine(std::string_view rawLine) {
  const std::string_view line = util::text::trim(rawLine);
  if (line.empty()) return {};
  util::log::out({"[msg] ", line, "\n"});

  if (auto request = decodeJSONRequest(line)) {
    JSONReply reply;
    try {
      reply = dispatchJSONRequest(*request);
    } catch (const std::exception& e) {
      reply = JSONReply{{"error", util::json::Record(std::string("internal error: ") + e.what())}};
    }
    reply["id"] = request->id;
    const bool close =
        util::text::equalFold(request->type, "exit") || util::text::equalFold(request->type, "quit");
    return LineReply{encodeReply(reply) + "\n", close};
  }

  TextReply reply;
  try {
    reply = handleTextLine(line);
  } catch (const std::exception& e) {
    reply = TextReply{util::reply::error(std::string("internal error: ") + e.what())};
  }
  reply.text += kDone;
  return LineReply{std::move(reply.text), reply.close};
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
