// JSON request lines: the request record, its decoding and the dispatcher. Thread-safe: the dispatcher keeps
// no state of its own; what it calls takes its own locks.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/json.h"

namespace core {

struct jsonRequest {
  std::int64_t id = 0;
  std::string type;
  std::string message;
  std::string code;
  std::string tool;
  util::json::Value params;  // an object, or null when absent
  std::int64_t max_tokens = 0;
  std::string path;
  std::string backend;
  bool confirm = false;
  std::string approval_token;
};

// The request a line holds, or nothing when the line is to be taken as text: it must be valid JSON, decode
// into a fresh jsonRequest and have a non-empty "type".
std::optional<jsonRequest> decodeJSONRequest(std::string_view line);

// A reply object: a handful of members kept sorted by key as they are set (so they come out sorted, like a
// map's) in one small array. Each value is written as it stands, so a record inside (a tool) keeps its
// declared member order while a generic map inside is sorted. A member may also hold JSON text made once
// and shared (a list that does not change while the daemon runs).
class JSONReply {
 public:
  JSONReply() = default;
  JSONReply(std::initializer_list<std::pair<std::string, util::json::Record>> members);
  // One member, its value moved in (a list's members can only be copied).
  JSONReply(std::string key, util::json::Record value);

  // The member's value, added as null when there is none yet.
  util::json::Record& operator[](std::string_view key);
  // Adds the member unless one of that key is there.
  void emplace(std::string key, util::json::Record value);
  // Sets the member to JSON text written beforehand.
  void setEncoded(std::string_view key, std::shared_ptr<const std::string> json);

  // One compact line of JSON, without the line feed.
  std::string encode() const;

 private:
  struct Member {
    std::string key;
    util::json::Record value;
    std::shared_ptr<const std::string> encoded;  // written instead of `value` when set
  };
  // The member of that key, added in its place when `add` and there is none; null when not found.
  Member* slot(std::string_view key, bool add);

  std::vector<Member> members_;
};

// The reply object for a request. Never fails: errors are "error" members. A handler may take what it needs
// out of the request (a tool call's arguments).
JSONReply dispatchJSONRequest(jsonRequest& request);

// The reply as one compact line of JSON, without the line feed.
std::string encodeReply(const JSONReply& reply);

}  // namespace core
