// JSON request lines: the request record, its decoding and the dispatcher. Thread-safe: the dispatcher keeps
// no state of its own; what it calls takes its own locks.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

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

// A reply object. Its members come out sorted by key; each value is written as it stands, so a record inside
// (a tool) keeps its declared member order while a generic map inside is sorted.
using JSONReply = std::map<std::string, util::json::Record>;

// The reply object for a request. Never fails: errors are "error" members.
JSONReply dispatchJSONRequest(const jsonRequest& request);

// The reply as one compact line of JSON, without the line feed.
std::string encodeReply(const JSONReply& reply);

}  // namespace core
