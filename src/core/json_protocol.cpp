#include "core/json_protocol.h"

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

std::string encodeReply(const JSONReply& reply) {
  std::string out = "{";
  for (const auto& [key, value] : reply) {
    if (out.size() > 1) out += ',';
    util::json::appendQuoted(out, key);
    out += ':';
    out += util::json::encode(value);
  }
  out += '}';
  return out;
}

}  // namespace core
