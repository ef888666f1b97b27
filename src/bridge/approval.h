// Single-use approval tokens for guarded actions. Thread-safe: an approvalManager serialises its operations
// on its own mutex (never held together with any other lock); the free functions keep no state.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "util/error.h"
#include "util/json.h"

namespace bridge {

// How long a token stays usable after it is issued.
inline constexpr std::chrono::seconds kApprovalLifetime{300};

// Parameter objects are generic JSON objects; a null value stands for "no object at all", which is stored and
// compared as an empty object.
using ApprovalClock = std::function<std::chrono::steady_clock::time_point()>;
// Fills all 16 bytes or fails.
using ApprovalRandom = std::function<util::Status(std::array<std::uint8_t, 16>&)>;

// The operating system's secure source (getrandom).
util::Status systemRandom(std::array<std::uint8_t, 16>& bytes);

// 32 lower-case hexadecimal digits from 16 fresh random bytes, or "cannot create approval token: <cause>".
util::Result<std::string> newApprovalToken(const ApprovalRandom& random = systemRandom);

struct pendingApproval {
  std::string Tool;                                 // the action or tool name the token was issued for
  util::json::Value Params;                         // deep copy; always an object
  std::chrono::steady_clock::time_point ExpiresAt;  // issue time + kApprovalLifetime, monotonic
};

class approvalManager {
 public:
  approvalManager();  // the monotonic clock and the system's random source
  approvalManager(ApprovalClock clock, ApprovalRandom random);
  approvalManager(const approvalManager&) = delete;
  approvalManager& operator=(const approvalManager&) = delete;

  // Issues a token bound to `tool` and a copy of `params`. Fails only when the random source does.
  util::Result<std::string> request(std::string_view tool, const util::json::Value& params = {});

  // Spends the token whatever the outcome, then checks expiry and the binding. Errors, in this order:
  // "approval token is invalid or already used", "approval token has expired",
  // "approval does not match this tool request".
  util::Status consume(std::string_view token, std::string_view tool, const util::json::Value& params = {});

  // A copy of the token's entry without spending it and without looking at its expiry.
  std::optional<pendingApproval> lookup(std::string_view token) const;

 private:
  // Drops entries whose expiry passed more than kApprovalLifetime ago; a token presented before that is still
  // answered as expired rather than invalid. Needs `mu_`.
  void sweepLocked(std::chrono::steady_clock::time_point now);

  mutable std::mutex mu_;
  std::unordered_map<std::string, pendingApproval> pending_;
  // (expiry, token) in issue order, so the sweep looks only at the oldest entries. Entries whose token was
  // spent or reissued are skipped when they come up.
  std::deque<std::pair<std::chrono::steady_clock::time_point, std::string>> expiries_;
  ApprovalClock now_;
  ApprovalRandom fillRandom_;
};

// The one manager shared by the text commands, the JSON requests and the agent.
extern approvalManager approvals;

// A deep copy as it would read back from its JSON text: numbers become doubles and invalid UTF-8 in texts and
// keys becomes U+FFFD. A null (absent) object gives an empty object.
util::json::Value cloneParams(const util::json::Value& params);

// Compares the canonical JSON texts: keys sorted at every depth, numbers compared in the writer's form
// (5, 5.0 and 5e0 match; "5" does not, nor does -0 match 0), list order significant, a null (absent) object
// equal to {}.
bool sameParams(const util::json::Value& a, const util::json::Value& b);

// True exactly for the guarded action and tool names (compared exactly, case included).
bool requiresApproval(std::string_view name);

// True when the lower-cased message contains one of the approval words anywhere, word boundaries ignored.
bool chatRequiresApproval(std::string_view message);

// Whether a call of the tool `name` with `params` (an object, or null for none) must be approved first: a
// guarded name, or "agent.prompt" whose prompt holds an approval word (its router can write and delete
// files). The one test behind "mcp call", the JSON "mcp.call" and the agent's steps.
bool toolCallRequiresApproval(std::string_view name, const util::json::Value& params);

}  // namespace bridge
