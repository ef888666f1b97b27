#include "bridge/approval.h"

#include <sys/random.h>

#include <cerrno>
#include <cstddef>
#include <map>
#include <vector>

#include "mcp/agent.h"
#include "util/text.h"

namespace bridge {

namespace {

using util::json::Value;

constexpr std::array<std::string_view, 7> kGuardedNames{
    "file.write", "file.delete", "model.load", "model.pull", "model.remove", "model.unload", "model.download",
};

constexpr std::array<std::string_view, 7> kApprovalWords{
    "delete", "remove", "erase", "write", "save", "create file", "make file",
};

// The value as it reads back from its JSON text: numbers built in code as integers become doubles and invalid
// UTF-8 becomes U+FFFD. A client may nest parameters as deep as the reader allows, so this walks with a work
// list of its own rather than recursing on the connection thread's stack.
Value normalised(const Value& root) {
  struct Step {
    const Value* from;
    Value* to;
  };
  Value out;
  std::vector<Step> work{{&root, &out}};
  while (!work.empty()) {
    const auto [from, to] = work.back();
    work.pop_back();
    switch (from->type()) {
      case Value::value_t::object: {
        // Keys come in byte order; when two keys differ only in invalid bytes, the later one wins, as it does
        // when the text is read back. Members of a map stay where they are, so `to` pointers remain valid.
        std::map<std::string, const Value*> members;
        for (auto it = from->begin(); it != from->end(); ++it) {
          members.insert_or_assign(util::text::toValidUtf8(it.key()), &it.value());
        }
        *to = Value::object();
        for (const auto& [key, value] : members) {
          work.push_back({value, &(*to)[key]});
        }
        break;
      }
      case Value::value_t::array: {
        // Sized once, before any element is pointed at.
        *to = Value::array();
        auto& items = to->get_ref<Value::array_t&>();
        items.resize(from->size());
        for (std::size_t i = 0; i < items.size(); ++i) {
          work.push_back({&(*from)[i], &items[i]});
        }
        break;
      }
      case Value::value_t::string:
        *to = util::text::toValidUtf8(from->get_ref<const std::string&>());
        break;
      case Value::value_t::number_integer:
      case Value::value_t::number_unsigned:
      case Value::value_t::number_float:
        *to = from->get<double>();
        break;
      default:
        *to = *from;
        break;
    }
  }
  return out;
}

// The writer's form, in which -0 and 0 differ ("-0" and "0") as they do in every text a tool makes of them:
// a token issued for one must not run with the other.
std::string canonicalText(const Value& params) {
  if (params.is_null()) return "{}";
  return util::json::encode(normalised(params));
}

}  // namespace

util::Status systemRandom(std::array<std::uint8_t, 16>& bytes) {
  std::size_t filled = 0;
  while (filled < bytes.size()) {
    const ssize_t got = getrandom(bytes.data() + filled, bytes.size() - filled, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      return util::fail("getrandom: " + util::errnoText(err), err);
    }
    filled += static_cast<std::size_t>(got);
  }
  return {};
}

util::Result<std::string> newApprovalToken(const ApprovalRandom& random) {
  std::array<std::uint8_t, 16> bytes{};
  if (auto status = random(bytes); !status) return util::wrap("cannot create approval token", status.error());
  static constexpr char kHex[] = "0123456789abcdef";
  std::string token;
  token.reserve(bytes.size() * 2);
  for (const std::uint8_t byte : bytes) {
    token += kHex[byte >> 4];
    token += kHex[byte & 0x0f];
  }
  return token;
}

approvalManager::approvalManager() : approvalManager(std::chrono::steady_clock::now, systemRandom) {}

approvalManager::approvalManager(ApprovalClock clock, ApprovalRandom random)
    : now_(std::move(clock)), fillRandom_(std::move(random)) {}

util::Result<std::string> approvalManager::request(std::string_view tool, const Value& params) {
  // The random bytes and the copy are made before the lock: neither depends on the table.
  auto token = newApprovalToken(fillRandom_);
  if (!token) return std::unexpected(token.error());
  Value copy = cloneParams(params);

  std::lock_guard lock(mu_);
  const auto issued = now_();
  sweepLocked(issued);
  const auto expiresAt = issued + kApprovalLifetime;
  expiries_.emplace_back(expiresAt, *token);
  // A repeated token simply replaces the older entry; with 128 random bits this does not happen.
  pending_.insert_or_assign(*token, pendingApproval{std::string(tool), std::move(copy), expiresAt});
  return token;
}

util::Status approvalManager::consume(std::string_view token, std::string_view tool, const Value& params) {
  pendingApproval entry;
  {
    std::lock_guard lock(mu_);
    const auto it = pending_.find(std::string(token));
    if (it == pending_.end()) return util::fail("approval token is invalid or already used");
    // Spent from here on, whatever the outcome: of several presentations only the first finds it.
    entry = std::move(it->second);
    pending_.erase(it);
    if (now_() > entry.ExpiresAt) return util::fail("approval token has expired");
  }
  // The entry is ours alone now, so the comparison needs no lock.
  if (entry.Tool != tool || !sameParams(entry.Params, params)) {
    return util::fail("approval does not match this tool request");
  }
  return {};
}

std::optional<pendingApproval> approvalManager::lookup(std::string_view token) const {
  std::lock_guard lock(mu_);
  const auto it = pending_.find(std::string(token));
  if (it == pending_.end()) return std::nullopt;
  // The stored copy is already normalised, so this is a plain deep copy that does not recurse.
  return pendingApproval{it->second.Tool, normalised(it->second.Params), it->second.ExpiresAt};
}

void approvalManager::sweepLocked(std::chrono::steady_clock::time_point current) {
  while (!expiries_.empty() && expiries_.front().first + kApprovalLifetime < current) {
    const auto& [expiresAt, token] = expiries_.front();
    const auto it = pending_.find(token);
    // A spent token has no entry; a reissued one has a later expiry and its own place in the queue.
    if (it != pending_.end() && it->second.ExpiresAt == expiresAt) pending_.erase(it);
    expiries_.pop_front();
  }
}

approvalManager approvals;

Value cloneParams(const Value& params) {
  if (params.is_null()) return Value::object();
  return normalised(params);
}

bool sameParams(const Value& a, const Value& b) {
  return canonicalText(a) == canonicalText(b);
}

bool requiresApproval(std::string_view name) {
  for (const std::string_view guarded : kGuardedNames) {
    if (name == guarded) return true;
  }
  return false;
}

bool chatRequiresApproval(std::string_view message) {
  const std::string lower = util::text::toLower(message);
  for (const std::string_view word : kApprovalWords) {
    if (lower.find(word) != std::string::npos) return true;
  }
  return false;
}

bool toolCallRequiresApproval(std::string_view name, const util::json::Value& params) {
  if (requiresApproval(name)) return true;
  if (name != "agent.prompt" || !params.is_object()) return false;
  // The prompt as the tool itself will read it.
  auto prompt = params.find("prompt");
  if (prompt == params.end()) return false;
  const auto text = mcp::promptText(*prompt);
  return text && chatRequiresApproval(*text);
}

}  // namespace bridge
