#include "core/json_protocol.h"

#include "util/text.h"

namespace core {

std::optional<jsonRequest> decodeJSONRequest(std::string_view line) {
  // Only an object can carry a "type"; everything else (null included) is text, so skip the parse.
  if (line.empty() || line.front() != '{') return std::nullopt;
  auto node = util::json::parseNode(line);
  if (!node) return std::nullopt;
  jsonRequest request;
  util::json::ObjectDecoder decoder;
  decoder.integer("id", request.id)
      .text("type", request.type)
      .text("message", request.message)
      .text("code", request.code)
      .text("tool", request.tool)
      .map("params", request.params)
      .integer("max_tokens", request.max_tokens)
      .text("path", request.path)
      .text("backend", request.backend)
      .boolean("confirm", request.confirm)
      .text("approval_token", request.approval_token);
  if (!decoder.decode(*node)) return std::nullopt;
  if (request.type.empty()) return std::nullopt;
  return request;
}

util::json::Value dispatchJSONRequest(const jsonRequest& request) {
  util::json::Value reply = util::json::Value::object();
  const std::string type = util::text::toLower(request.type);
  if (type == "ping") {
    reply["pong"] = true;
    return reply;
  }
  reply["error"] = "unknown request type: " + request.type;
  return reply;
}

}  // namespace core
