// Test support: the token of a reply that asks for approval ("... Repeat with: confirm <token>").
#pragma once

#include <gtest/gtest.h>

#include <regex>
#include <string>

namespace testsupport {

// The token the reply asks to be confirmed with, or "" when it asks for none.
inline std::string approvalToken(const std::string& reply) {
  static const std::regex pattern(" Repeat with: confirm ([0-9a-f]{32})\n$");
  std::smatch match;
  return std::regex_search(reply, match, pattern) ? match[1].str() : "";
}

// The same for a reply that must ask for approval: one that does not fails the test.
inline std::string tokenOf(const std::string& reply) {
  std::string token = approvalToken(reply);
  EXPECT_FALSE(token.empty()) << "no approval token in: " << reply;
  return token;
}

}  // namespace testsupport
