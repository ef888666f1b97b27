// The tags that open a command's reply text, and the helpers that make, test and strip them. Every reply a
// handler returns is made here, and every reader of a reply tests it here. Thread-safe: pure functions.
#pragma once

#include <string>
#include <string_view>

#include "util/text.h"

namespace util::reply {

inline constexpr std::string_view kOK = "[OK] ";
inline constexpr std::string_view kError = "[ERROR] ";
inline constexpr std::string_view kWarn = "[WARN] ";
inline constexpr std::string_view kFail = "[FAIL] ";
inline constexpr std::string_view kConfirmationRequired = "[CONFIRMATION_REQUIRED] ";
inline constexpr std::string_view kResult = "[RESULT]\n";  // a model's text follows on its own lines

// "<tag><body>\n".
inline std::string tagged(std::string_view tag, std::string_view body) {
  std::string out;
  out.reserve(tag.size() + body.size() + 1);
  out.append(tag).append(body).push_back('\n');
  return out;
}
inline std::string ok(std::string_view body) {
  return tagged(kOK, body);
}
inline std::string error(std::string_view message) {
  return tagged(kError, message);
}
inline std::string warn(std::string_view body) {
  return tagged(kWarn, body);
}
inline std::string confirmationRequired(std::string_view body) {
  return tagged(kConfirmationRequired, body);
}
inline std::string result(std::string_view text) {
  return tagged(kResult, text);
}

// A tag is recognised without its blank, as readers of replies have always tested it ("[ERROR]...").
inline bool isError(std::string_view reply) {
  return reply.starts_with("[ERROR]");
}
inline bool isOK(std::string_view reply) {
  return reply.starts_with("[OK]");
}

// The message of an error reply: the text after "[ERROR]", white space trimmed at both ends. A text without
// the tag is only trimmed.
inline std::string errorMessage(std::string_view reply) {
  if (isError(reply)) reply.remove_prefix(std::string_view("[ERROR]").size());
  return std::string(util::text::trim(reply));
}

}  // namespace util::reply
