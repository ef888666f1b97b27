/*
 * Turns request lines into jsonRequest records and builds reply objects whose members stay sorted
 * by key. decodeJSONRequest returns nothing for a line that does not start with '{', fails to
 * parse or decode, or has an empty type, so the caller can treat that line as text. JSONReply
 * keeps its members in one vector ordered by key. slot finds or inserts a member by binary search,
 * and encode walks the vector in that order, writing either the member's value or its shared
 * pre-encoded JSON text.
 */
#include "core/json_protocol.h"

#include <algorithm>

namespace core {
namespace {

// The request's fields, matched once for the process rather than for every line.
const util::json::RecordDecoder<jsonRequest>& requestDecoder() {
  // The lambda runs once, on first use; a function-local static is initialized thread-safely, so
  // concurrent connections share one decoder.
  static const auto decoder = [] {
    util::json::RecordDecoder<jsonRequest> d;
    d.integer("id", &jsonRequest::id)
        .text("type", &jsonRequest::type)
        .text("message", &jsonRequest::message)
        .text("code", &jsonRequest::code)
        .text("tool", &jsonRequest::tool)
        .map("params", &jsonRequest::params)
        .integer("max_tokens", &jsonRequest::max_tokens)
        .text("path", &jsonRequest::path)
        .text("backend", &jsonRequest::backend)
        .boolean("confirm", &jsonRequest::confirm)
        .text("approval_token", &jsonRequest::approval_token);
    return d;
  }();
  return decoder;
}

// Room for the largest fixed reply (an ask object and its id) without growing.
constexpr std::size_t kUsualMembers = 6;
constexpr std::size_t kUsualBytes = 128;

}  // namespace

std::optional<jsonRequest> decodeJSONRequest(std::string_view line) {
  // Only an object can carry a "type"; everything else (null included) is text, so skip the parse.
  if (line.empty() || line.front() != '{') return std::nullopt;
  auto node = util::json::parseNode(line);
  if (!node) return std::nullopt;
  jsonRequest request;
  if (!requestDecoder().decode(*node, request)) return std::nullopt;
  // A valid object without a type, such as {"id":1}, is still read as text.
  if (request.type.empty()) return std::nullopt;
  return request;
}

JSONReply::JSONReply(std::initializer_list<std::pair<std::string, util::json::Record>> members) {
  // The extra one leaves room for a member set later without reallocating: three members reserve
  // 6, and seven reserve 8.
  members_.reserve(std::max(members.size() + 1, kUsualMembers));
  // emplace keeps the first of duplicate keys, so {{"a",1},{"a",2}} yields a single "a" of 1.
  for (const auto& [key, value] : members)
    emplace(key, value);
}

JSONReply::JSONReply(std::string key, util::json::Record value) {
  members_.reserve(kUsualMembers);
  members_.push_back(Member{std::move(key), std::move(value), nullptr});
}

JSONReply::Member* JSONReply::slot(std::string_view key, bool add) {
  if (add && members_.capacity() == 0) members_.reserve(kUsualMembers);
  // lower_bound gives either the matching member or the position that keeps the keys sorted when a
  // new one is inserted there.
  auto at = std::lower_bound(members_.begin(), members_.end(), key,
                             [](const Member& member, std::string_view k) { return member.key < k; });
  if (at != members_.end() && at->key == key) return &*at;
  if (!add) return nullptr;
  return &*members_.insert(at, Member{std::string(key), nullptr, nullptr});
}

util::json::Record& JSONReply::operator[](std::string_view key) {
  Member* member = slot(key, true);
  // encode prefers encoded text over the value, so this is cleared to make the value returned here
  // the one that gets written.
  member->encoded.reset();
  return member->value;
}

void JSONReply::emplace(std::string key, util::json::Record value) {
  // The first lookup only checks for the key, so an existing member is left untouched and no null
  // member is inserted.
  if (slot(key, false) == nullptr) slot(key, true)->value = std::move(value);
}

void JSONReply::setEncoded(std::string_view key, std::shared_ptr<const std::string> json) {
  Member* member = slot(key, true);
  member->value = nullptr;
  member->encoded = std::move(json);
}

std::string JSONReply::encode() const {
  std::string out;
  out.reserve(kUsualBytes);  // a small reply, and the line feed the caller adds, in one allocation
  out += '{';
  for (const Member& member : members_) {
    // A size above 1 means a member has been written after the opening brace, so a comma must
    // separate the next one.
    if (out.size() > 1) out += ',';
    util::json::appendQuoted(out, member.key);
    out += ':';
    if (member.encoded) {
      out += *member.encoded;
    } else {
      util::json::appendEncoded(out, member.value);
    }
  }
  out += '}';
  return out;
}

std::string encodeReply(const JSONReply& reply) {
  return reply.encode();
}

}  // namespace core
