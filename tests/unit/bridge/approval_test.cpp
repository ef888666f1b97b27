/*
 * Tests the bridge's approval layer. newApprovalToken turns 16 random bytes into a 32-character
 * lowercase hex token. approvalManager issues tokens bound to a tool name and a copy of its
 * parameters, returns entries through lookup without spending them, and spends them in consume.
 * The fixture drives the manager with a settable clock and a counting byte source, so the 300 s
 * expiry and the sweeping of long-expired tokens can be traced exactly. cloneParams, sameParams
 * and the requiresApproval checks are tested on their own, and further tests cover concurrent
 * consumes and the process-wide approvals object on the real clock.
 */
#include "bridge/approval.h"

#include "support/small_stack.h"

#include <pthread.h>

#include <atomic>
#include <functional>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace bridge {
namespace {

using namespace std::chrono_literals;
using util::json::Value;

// The three texts consume reports: an unknown or spent token, a token past its expiry, and a tool
// or parameters that differ from what was issued.
constexpr const char* kInvalid = "approval token is invalid or already used";
constexpr const char* kExpired = "approval token has expired";
constexpr const char* kMismatch = "approval does not match this tool request";

// A parse failure is recorded as a test failure and yields a default Value, so the test continues
// and fails at its own checks.
Value parsed(std::string_view text) {
  auto value = util::json::parse(text);
  EXPECT_TRUE(value.has_value()) << text;
  return value ? *value : Value();
}

// A manager on a hand-moved clock and a counter as random source, so tokens and times are predictable.
struct ApprovalManagerTest : ::testing::Test {
  // The manager reads this through the lambda on every call, so advancing it with += moves the
  // manager's current time between steps.
  std::chrono::steady_clock::time_point clock = std::chrono::steady_clock::time_point{} + 1000h;
  // Written into the last byte on each draw, so the first token ends in 01, the second in 02, and
  // so on; as a uint8_t it wraps to 00 after 255.
  std::uint8_t counter = 0;
  approvalManager manager{[this] { return clock; },
                          [this](std::array<std::uint8_t, 16>& bytes) -> util::Status {
                            bytes.fill(0);
                            bytes[15] = ++counter;
                            return {};
                          }};

  // On failure the test is marked failed and an empty token is returned, so later checks fail on
  // the token instead of dereferencing an empty result.
  std::string issue(std::string_view tool, const Value& params = {}) {
    auto token = manager.request(tool, params);
    EXPECT_TRUE(token.has_value()) << (token ? "" : token.error().text());
    return token ? *token : std::string();
  }

  // Reduces consume's result to "ok" or the error text, so each outcome compares as a single
  // string.
  std::string consumeError(const std::string& token, std::string_view tool, const Value& params = {}) {
    auto status = manager.consume(token, tool, params);
    return status ? std::string("ok") : status.error().text();
  }
};

TEST(ApprovalToken, IsLowerHexOfTheRandomBytesHighHalfFirst) {
  auto token = newApprovalToken([](std::array<std::uint8_t, 16>& bytes) -> util::Status {
    for (std::size_t i = 0; i < bytes.size(); ++i)
      bytes[i] = static_cast<std::uint8_t>(i * 0x11);
    // Every byte starts as i * 0x11, so byte 2 is 0x22 and byte 15 is 0xff, and the first two
    // bytes are then overwritten. The expected token shows each byte becomes two hex digits in
    // array order, with the high nibble first.
    bytes[0] = 0xa5;
    bytes[1] = 0x0f;
    return {};
  });
  ASSERT_TRUE(token.has_value());
  EXPECT_EQ(*token, "a50f2233445566778899aabbccddeeff");
}

// The two tokens differ, and each holds 32 characters, two per byte, drawn only from lowercase hex
// digits.
TEST(ApprovalToken, SystemSourceGivesDistinctWellFormedTokens) {
  auto first = newApprovalToken();
  auto second = newApprovalToken();
  ASSERT_TRUE(first.has_value());
  ASSERT_TRUE(second.has_value());
  EXPECT_NE(*first, *second);
  for (const std::string& token : {*first, *second}) {
    ASSERT_EQ(token.size(), 32u);
    EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos) << token;
  }
}

TEST(ApprovalToken, RandomFailureIsWrapped) {
  bool failing = true;
  approvalManager manager(std::chrono::steady_clock::now,
                          [&](std::array<std::uint8_t, 16>& bytes) -> util::Status {
                            if (failing) return util::fail("getrandom: function not implemented", 38);
                            bytes.fill(7);
                            return {};
                          });
  auto token = manager.request("model.load", parsed(R"({"path":"/m.gguf"})"));
  ASSERT_FALSE(token.has_value());
  // The source's message gains a prefix, and its system code passes through unchanged in sys().
  EXPECT_EQ(token.error().text(), "cannot create approval token: getrandom: function not implemented");
  EXPECT_EQ(token.error().sys(), 38);

  // The same manager recovers once the source succeeds; bytes.fill(7) yields sixteen "07" pairs.
  failing = false;
  token = manager.request("model.load", parsed(R"({"path":"/m.gguf"})"));
  ASSERT_TRUE(token.has_value());
  EXPECT_EQ(*token, "07070707070707070707070707070707");
}

TEST_F(ApprovalManagerTest, TokenIsSingleUse) {
  const std::string token = issue("model.remove", parsed(R"({"name":"x"})"));
  auto entry = manager.lookup(token);
  ASSERT_TRUE(entry.has_value());
  EXPECT_EQ(entry->Tool, "model.remove");
  EXPECT_EQ(entry->Params, parsed(R"({"name":"x"})"));
  // The expiry is fixed when the token is issued, as the clock reading plus 300 s.
  EXPECT_EQ(entry->ExpiresAt, clock + 300s);
  EXPECT_TRUE(manager.lookup(token).has_value()) << "the look-up must not spend the token";

  EXPECT_EQ(consumeError(token, "model.remove", parsed(R"({"name":"x"})")), "ok");
  EXPECT_EQ(consumeError(token, "model.remove", parsed(R"({"name":"x"})")), kInvalid);
  EXPECT_FALSE(manager.lookup(token).has_value());
  // A never-issued token gets the same text as a spent one, so the two cannot be told apart.
  EXPECT_EQ(consumeError("never-issued", "model.remove"), kInvalid);
}

TEST_F(ApprovalManagerTest, MismatchSpendsTheToken) {
  struct Case {
    const char* tool;
    const char* params;
  };
  for (const Case& c : {Case{"model.load", R"({"name":"x"})"}, Case{"Model.Remove", R"({"name":"x"})"},
                        Case{"model.remove", R"({"name":"y"})"}, Case{"model.remove", "{}"}}) {
    SCOPED_TRACE(std::string(c.tool) + " " + c.params);
    const std::string token = issue("model.remove", parsed(R"({"name":"x"})"));
    // Each mismatch spends the token: another tool, the same tool in other letter case, another
    // value, or a missing key. The correct retry that follows then finds the token gone.
    EXPECT_EQ(consumeError(token, c.tool, parsed(c.params)), kMismatch);
    EXPECT_EQ(consumeError(token, "model.remove", parsed(R"({"name":"x"})")), kInvalid);
  }
}

TEST_F(ApprovalManagerTest, ExpiresAfterExactly300Seconds) {
  const std::string onTime = issue("chat", parsed(R"({"message":"delete it"})"));
  const std::string late = issue("chat", parsed(R"({"message":"delete it"})"));
  // Exactly 300 s after issue the token is still accepted, so the expiry bound is inclusive.
  clock += 300s;
  EXPECT_EQ(consumeError(onTime, "chat", parsed(R"({"message":"delete it"})")), "ok");

  // One nanosecond past the expiry, lookup still returns the entry, but consume reports expiry and
  // spends the token, so a second try gets the invalid text.
  clock += 1ns;
  EXPECT_TRUE(manager.lookup(late).has_value()) << "the look-up does not test the expiry";
  EXPECT_EQ(consumeError(late, "chat", parsed(R"({"message":"delete it"})")), kExpired);
  EXPECT_EQ(consumeError(late, "chat", parsed(R"({"message":"delete it"})")), kInvalid);
}

TEST_F(ApprovalManagerTest, ExpiredIsCheckedBeforeTheBinding) {
  const std::string token = issue("file.delete", parsed(R"({"path":"/tmp/a"})"));
  clock += 301s;
  // The token is both expired and presented for another tool and path, and expiry is reported, so
  // the time check comes before the binding check.
  EXPECT_EQ(consumeError(token, "file.write", parsed(R"({"path":"/tmp/b"})")), kExpired);
}

TEST_F(ApprovalManagerTest, IssuingSweepsTokensLongExpired) {
  const std::string stale = issue("model.unload");
  const std::string kept = issue("model.unload");
  EXPECT_EQ(consumeError(kept, "model.unload"),
            "ok");  // a spent token's queue place must not disturb the sweep

  // 300 s after its expiry a token is still answered as expired, even when a new one is issued.
  const std::string boundary = issue("model.unload");
  // All three tokens were issued at the same instant T and expire at T+300 s. At T+600 s they are
  // exactly 300 s past expiry, so this issue keeps stale.
  clock += 600s;
  issue("model.pull", parsed(R"({"url":"http://h/x.gguf"})"));
  EXPECT_TRUE(manager.lookup(stale).has_value());

  // Just beyond that, the next issue removes it, and it becomes unknown.
  clock += 1ns;
  EXPECT_TRUE(manager.lookup(stale).has_value()) << "nothing is swept without a new token";
  // At T+600 s plus 1 ns both stale and boundary lie more than 300 s past expiry, and this issue
  // removes them.
  const std::string fresh = issue("model.pull", parsed(R"({"url":"http://h/x.gguf"})"));
  EXPECT_FALSE(manager.lookup(stale).has_value());
  EXPECT_FALSE(manager.lookup(boundary).has_value());
  EXPECT_EQ(consumeError(stale, "model.unload"), kInvalid);
  EXPECT_EQ(consumeError(fresh, "model.pull", parsed(R"({"url":"http://h/x.gguf"})")), "ok");
}

TEST_F(ApprovalManagerTest, AbsentParametersEqualAnEmptyObject) {
  const Value absent;
  const Value empty = Value::object();
  for (const auto& [issued, presented] :
       {std::pair{&absent, &empty}, std::pair{&absent, &absent}, std::pair{&empty, &absent}}) {
    const std::string token = issue("mcp.tool", *issued);
    EXPECT_TRUE(manager.lookup(token)->Params.is_object());
    EXPECT_EQ(consumeError(token, "mcp.tool", *presented), "ok");
  }
}

TEST_F(ApprovalManagerTest, StoredParametersAreADeepCopy) {
  Value params = parsed(R"({"path":"/tmp/a","opts":{"mode":[1,2]}})");
  const Value original = params;
  const std::string token = issue("file.write", params);
  // Changing the caller's Value after issue, at the top level and inside a nested array, affects
  // neither the stored parameters nor the binding.
  params["path"] = "/etc/passwd";
  params["opts"]["mode"].push_back(3);

  EXPECT_EQ(manager.lookup(token)->Params, original);
  EXPECT_EQ(consumeError(token, "file.write", original), "ok");
}

using testsupport::runOnSmallStack;

TEST_F(ApprovalManagerTest, DeeplyNestedParametersDoNotExhaustTheStack) {
  // As deep as a request line may carry: built by moves, which do not recurse.
  Value deep = 1;
  // Wrappers alternate between arrays and objects; each one takes the current value by move and
  // then becomes it.
  for (int i = 0; i < util::json::kMaxDepth - 2; ++i) {
    Value wrapper = (i % 2 == 0) ? Value::array() : Value::object();
    if (wrapper.is_array()) {
      wrapper.push_back(std::move(deep));
    } else {
      wrapper["k"] = std::move(deep);
    }
    deep = std::move(wrapper);
  }
  Value params = Value::object();
  params["content"] = std::move(deep);

  std::string result;
  bool found = false;
  // Issue, look-up and consume all run inside runOnSmallStack; their results leave through
  // captured variables and are checked once it returns.
  runOnSmallStack([&] {
    const std::string token = issue("file.write", params);
    found = manager.lookup(token).has_value();
    result = consumeError(token, "file.write", params);
  });
  EXPECT_TRUE(found);
  EXPECT_EQ(result, "ok");
}

TEST(CloneParams, ReadsBackAsFromJsonText) {
  Value built = Value::object();
  built["n"] = 5;                 // integer built in code
  built["u"] = std::uint64_t{7};  // unsigned built in code
  built["list"] = Value::array({1,
                                "\xff"
                                "a"});
  built
      ["\xfe"
       "k"] = true;

  // The clone matches an encode and reparse of the original: every number, built as int or
  // unsigned, reads back as a float, and the invalid byte in a string value and in a key comes
  // back as the same replacement bytes.
  const Value copy = cloneParams(built);
  EXPECT_TRUE(copy["n"].is_number_float());
  EXPECT_TRUE(copy["u"].is_number_float());
  EXPECT_TRUE(copy["list"][0].is_number_float());
  EXPECT_EQ(copy["list"][1],
            "\xef\xbf\xbd"
            "a");
  EXPECT_TRUE(
      copy.contains("\xef\xbf\xbd"
                    "k"));
  EXPECT_EQ(util::json::encode(copy), util::json::encode(*util::json::parse(util::json::encode(built))));
  // A null Value clones to an empty object, which matches how absent parameters are stored.
  EXPECT_EQ(cloneParams(Value()), Value::object());
}

TEST(SameParams, ComparesCanonicalText) {
  Value builtFive = Value::object();
  builtFive["n"] = 5;
  Value builtNested = Value::object();
  builtNested["b"] = Value::array({1, 2});
  builtNested["a"] = 1;

  struct Case {
    Value a;
    Value b;
    bool same;
  };
  // Key order at any depth and the spelling of a number (5, 5.0, 5e0, or an integer built in code)
  // do not matter. Type, array order, null versus a missing key, and the sign of zero do matter. A
  // null Value equals an empty object but not an object that holds a null.
  const Case cases[] = {
      {parsed(R"({"b":1,"a":2})"), parsed(R"({"a":2,"b":1})"), true},
      {parsed(R"({"o":{"y":[{"q":1,"p":2}],"x":0}})"), parsed(R"({"o":{"x":0,"y":[{"p":2,"q":1}]}})"), true},
      {parsed(R"({"n":5})"), parsed(R"({"n":5.0})"), true},
      {parsed(R"({"n":5})"), parsed(R"({"n":5e0})"), true},
      {parsed(R"({"n":5.0})"), builtFive, true},
      // The tools write -0 as "-0", so a token for 0 must not run with -0, at any depth.
      {parsed(R"({"n":0})"), parsed(R"({"n":-0.0})"), false},
      {parsed(R"({"l":[1,{"n":0.0}]})"), parsed(R"({"l":[1,{"n":-0.0}]})"), false},
      {parsed(R"({"n":-0.0})"), parsed(R"({"n":-0e5})"), true},
      {parsed(R"({"n":5})"), parsed(R"({"n":"5"})"), false},
      {builtFive, parsed(R"({"n":"5"})"), false},
      {parsed(R"({"n":5})"), parsed(R"({"n":5.5})"), false},
      {parsed(R"({"a":null})"), parsed("{}"), false},
      {parsed(R"({"a":1,"b":[1,2]})"), parsed(R"({"b":[1.0,2],"a":1.0})"), true},
      {builtNested, parsed(R"({"b":[1.0,2],"a":1.0})"), true},
      {parsed(R"({"a":1,"b":[1,2]})"), parsed(R"({"a":1,"b":[2,1]})"), false},
      {parsed(R"({"a":1,"b":[1,2]})"), parsed(R"({"a":"1","b":[1,2]})"), false},
      {parsed(R"({"a":true})"), parsed(R"({"a":1})"), false},
      {Value(), parsed("{}"), true},
      {Value(), Value(), true},
      {Value(), parsed(R"({"a":null})"), false},
  };
  // Each case is checked in both argument orders, so the comparison must be symmetric.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.a.dump() + " vs " + c.b.dump());
    EXPECT_EQ(sameParams(c.a, c.b), c.same);
    EXPECT_EQ(sameParams(c.b, c.a), c.same);
  }
}

TEST_F(ApprovalManagerTest, ConsumeComparesParametersAsValues) {
  const std::string token =
      issue("file.write", parsed(R"({"path":"/tmp/a","size":10,"opts":{"b":1,"a":2}})"));
  // An object built in code, with its keys inserted in a different order and numbers spelled as
  // floats, still matches the parsed one.
  Value presented = Value::object();
  presented["opts"] = parsed(R"({"a":2.0,"b":1e0})");
  presented["size"] = 10;
  presented["path"] = "/tmp/a";
  EXPECT_EQ(consumeError(token, "file.write", presented), "ok");
}

TEST(RequiresApproval, GuardsExactlyTheSevenNames) {
  // The match is exact and case-sensitive; other letter case, a trailing blank or an empty name
  // does not count.
  for (const char* name : {"file.write", "file.delete", "model.load", "model.pull", "model.remove",
                           "model.unload", "model.download"}) {
    EXPECT_TRUE(requiresApproval(name)) << name;
  }
  for (const char* name :
       {"file.read", "FILE.DELETE", "File.Write", "agent.prompt", "model.use", "chat", "", "file.write "}) {
    EXPECT_FALSE(requiresApproval(name)) << name;
  }
}

TEST(ToolCallRequiresApproval, GuardedNamesAndPromptsThatChangeFiles) {
  using util::json::Value;
  struct Case {
    const char* tool;
    Value params;
    bool guarded;
  };
  // A guarded name needs approval whatever its parameters. agent.prompt needs it only when the
  // field it reads holds a change word. The same text passed to another tool, or no parameters at
  // all, does not.
  for (const Case& c : {
           Case{"file.delete", Value(), true},
           Case{"model.unload", Value::object(), true},
           Case{"agent.prompt", Value{{"prompt", "delete notes.txt"}}, true},
           Case{"agent.prompt", Value{{"prompt", Value::array({"Save it"})}}, true},  // read as its JSON text
           Case{"agent.prompt", Value{{"prompt", "add 2 and 3"}}, false},
           Case{"agent.prompt", Value{{"Prompt", "delete x"}}, false},  // the tool reads only "prompt"
           Case{"agent.prompt", Value(), false},
           Case{"math.add", Value{{"prompt", "delete x"}}, false},
       }) {
    EXPECT_EQ(toolCallRequiresApproval(c.tool, c.params), c.guarded) << c.tool << " " << c.params.dump();
  }
}

TEST(ChatRequiresApproval, FindsApprovalWordsAfterLowerCasing) {
  struct Case {
    const char* message;
    bool guarded;
  };
  // Matching happens after Unicode lower-casing and finds words inside longer ones (rewrite,
  // removed). "wrote" is not matched, and the two-word phrases need exactly one blank between
  // their words.
  for (const Case& c : {
           Case{"please SAVE the notes", true},
           Case{"rewrite this paragraph", true},
           Case{"what was removed?", true},
           Case{"Erase the board", true},
           Case{"create file notes.txt", true},
           Case{"MAKE FILE now", true},
           Case{"ma\u212a"
                "e file here",
                true},  // KELVIN SIGN lower-cases to k
           Case{"delete", true},
           Case{"I wrote a poem", false},
           Case{"createfile notes.txt", false},
           Case{"create  file notes.txt", false},
           Case{"what time is it?", false},
           Case{"", false},
       }) {
    EXPECT_EQ(chatRequiresApproval(c.message), c.guarded) << c.message;
  }
}

TEST(ApprovalRace, ExactlyOnePresentationWins) {
  constexpr int kThreads = 16;
  constexpr int kRounds = 25;
  approvalManager manager;
  const Value params = parsed(R"({"path":"/tmp/x"})");
  for (int round = 0; round < kRounds; ++round) {
    auto token = manager.request("file.delete", params);
    ASSERT_TRUE(token.has_value());
    std::atomic<int> wins{0};
    std::atomic<int> invalid{0};
    // The latch releases all threads together, so the consumes overlap. Each round needs exactly
    // one win, and every loser must report the invalid text, never expired or mismatch.
    std::latch start(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&] {
        start.arrive_and_wait();
        auto status = manager.consume(*token, "file.delete", params);
        if (status) {
          ++wins;
        } else if (status.error().text() == kInvalid) {
          ++invalid;
        }
      });
    }
    for (auto& thread : threads)
      thread.join();
    EXPECT_EQ(wins.load(), 1) << "round " << round;
    EXPECT_EQ(invalid.load(), kThreads - 1) << "round " << round;
  }
}

TEST(ProcessWideApprovals, IssuesAndConsumesOnTheRealClock) {
  const Value params = parsed(R"({"name":"tiny"})");
  // The expiry lies 300 s after a moment within the request, however long the request took.
  const auto before = std::chrono::steady_clock::now();
  auto token = approvals.request("model.remove", params);
  const auto after = std::chrono::steady_clock::now();
  ASSERT_TRUE(token.has_value());
  ASSERT_TRUE(approvals.lookup(*token).has_value());
  EXPECT_GE(approvals.lookup(*token)->ExpiresAt, before + 300s);
  EXPECT_LE(approvals.lookup(*token)->ExpiresAt, after + 300s);
  // On the shared object too, a second consume of the same token fails.
  EXPECT_TRUE(approvals.consume(*token, "model.remove", params).has_value());
  EXPECT_FALSE(approvals.consume(*token, "model.remove", params).has_value());
}

}  // namespace
}  // namespace bridge
