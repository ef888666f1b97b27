/*
 * Tests the approved-action flow built on the process-wide approvals store.
 * requestOrExecuteApproval answers a guarded action with a confirmation text that carries a token.
 * confirmCommand (text) or executeApprovedJSON (JSON) later runs the stored action from the token
 * alone. The BridgeTest fixture supplies probe tools whose call count and token watch show
 * whether, and when, an action ran. Cases cover single use, spending the token before the action
 * runs, concurrent confirmations on both paths, how model parameters become names, and the reply
 * shape of each path.
 */
#include "bridge/approved_actions.h"

#include <unistd.h>

#include <cctype>
#include <fstream>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/approval.h"
#include "unit/bridge/bridge_fixture.h"

namespace bridge {
namespace {

using testsupport::tokenOf;

using testing::BridgeTest;
using testing::probe;
using util::json::Value;

// Reply when confirmCommand cannot find the token; a look-up that succeeds and then loses the
// consume gets a different text.
constexpr const char* kUnknownText = "[ERROR] Approval token is invalid, expired, or already used\n";

Value parsed(std::string_view text) {
  auto value = util::json::parse(text);
  EXPECT_TRUE(value.has_value()) << text;
  return value ? *value : Value();
}

// The token at the end of a confirmation request ("... Repeat with: confirm <token>\n").
std::string issue(std::string_view action, const Value& params) {
  // Issues directly through the store, skipping requestOrExecuteApproval; on failure the test is
  // marked failed and an empty token is returned.
  auto token = approvals.request(action, params);
  EXPECT_TRUE(token.has_value());
  return token.value_or("");
}

using ApprovedActions = BridgeTest;

TEST_F(ApprovedActions, RequestOnlyIssuesATokenBoundToTheAction) {
  const Value params = parsed(R"({"x": 1, "label": "Mixed Case"})");
  const std::string reply = requestOrExecuteApproval("probe.echo", params);
  const std::string token = tokenOf(reply);
  EXPECT_EQ(reply,
            "[CONFIRMATION_REQUIRED] Action \"probe.echo\" requires user approval. Repeat with: confirm " +
                token + "\n");
  // Only a token is issued; the probe is not called.
  EXPECT_EQ(probe().calls, 0);

  const auto entry = approvals.lookup(token);
  ASSERT_TRUE(entry.has_value());
  EXPECT_EQ(entry->Tool, "probe.echo");
  EXPECT_TRUE(sameParams(entry->Params, params));
  // An action name is quoted as %q quotes it.
  EXPECT_TRUE(requestOrExecuteApproval("a\"b\n", Value::object())
                  .starts_with("[CONFIRMATION_REQUIRED] Action \"a\\\"b\\n\" requires user approval."));
}

TEST_F(ApprovedActions, ConfirmRunsTheStoredCallOnceFromTheTokenAlone) {
  const std::string token = issue("probe.echo", parsed(R"({"x": 5, "b": [1, 2.5]})"));
  // Blanks around the token do not matter; the action comes from the token, never from the request.
  EXPECT_EQ(confirmCommand("  " + token + " \t"), "[OK] probe.echo\nargs {\"b\":[1,2.5],\"x\":5}\n");
  EXPECT_EQ(probe().calls, 1);
  EXPECT_EQ(confirmCommand(token), kUnknownText);
  EXPECT_EQ(probe().calls, 1);
}

TEST_F(ApprovedActions, ConfirmWithoutAKnownToken) {
  for (const std::string text : {"", "   ", "\t\n"}) {
    EXPECT_EQ(confirmCommand(text), "[ERROR] Usage: mcp confirm <approval_token>\n") << text;
  }
  // A well-formed token that was never issued gets the not-found text; only empty or blank input
  // gets the usage text.
  EXPECT_EQ(confirmCommand("0123456789abcdef0123456789abcdef"), kUnknownText);
  // Tokens are compared exactly: the same digits in capitals are another token.
  const std::string token = issue("probe.echo", Value::object());
  std::string upper = token;
  for (char& c : upper)
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Skips the check when the token has no letters, since upper-casing would then change nothing.
  if (upper != token) {
    EXPECT_EQ(confirmCommand(upper), kUnknownText);
  }
  EXPECT_EQ(probe().calls, 0);
}

TEST_F(ApprovedActions, TheTokenIsSpentBeforeTheActionAndAFailureDoesNotReturnIt) {
  const std::string token = issue("probe.fail", Value::object());
  {
    // Under the probe's mutex, this tells the probe which token to check; while running, it
    // records whether that token was still pending.
    std::lock_guard lock(probe().mu);
    probe().watchedToken = token;
  }
  // The action's error reaches the reply, yet the token stays spent.
  EXPECT_EQ(confirmCommand(token), "[ERROR] probe failed\n");
  EXPECT_FALSE(probe().watchedWasPending) << "the token was still pending while its action ran";
  EXPECT_EQ(confirmCommand(token), kUnknownText);
  EXPECT_EQ(probe().calls, 1);
}

TEST_F(ApprovedActions, ToolTokensForUnknownNamesFailAsNotFound) {
  const std::string token = issue("Probe.Echo", Value::object());
  // The tool name stored in the token is resolved case-sensitively when confirmed, so the probe
  // registered under lower-case names is never called.
  EXPECT_EQ(confirmCommand(token), "[ERROR] tool \"Probe.Echo\" not found\n");
  EXPECT_EQ(probe().calls, 0);
}

TEST_F(ApprovedActions, ManySimultaneousConfirmationsRunTheActionOnce) {
  const std::string token = issue("probe.echo", parsed(R"({"x": 1})"));
  constexpr int kThreads = 32;
  std::latch start(kThreads);
  std::vector<std::string> replies(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      // Half on each road: the text confirmation and the JSON one.
      replies[i] = i % 2 == 0 ? confirmCommand(token) : util::json::encode(executeApprovedJSON(token));
    });
  }
  for (auto& t : threads)
    t.join();
  // Exactly one reply, in either form, may carry the probe's output; every other reply must be one
  // of the four losing texts.
  int winners = 0;
  for (const std::string& reply : replies) {
    if (reply == "[OK] probe.echo\nargs {\"x\":1}\n" ||
        reply == R"({"approved":true,"result":"args {\"x\":1}"})") {
      ++winners;
      continue;
    }
    // A loser either no longer finds the token or loses the consumption after finding it.
    EXPECT_TRUE(reply == kUnknownText || reply == "[ERROR] approval token is invalid or already used\n" ||
                reply == R"({"error":"approval token is invalid, expired, or already used"})" ||
                reply == R"({"error":"approval token is invalid or already used"})")
        << reply;
  }
  EXPECT_EQ(winners, 1);
  EXPECT_EQ(probe().calls, 1);
}

TEST_F(ApprovedActions, ParametersOfModelActionsAreTakenInTheirDefaultTextForm) {
  // The store answers a name it does not have with the name as it arrived, which shows the text form.
  struct Case {
    const char* params;
    const char* name;
  };
  // Non-string names are turned into text: 1000000 becomes 1e+06 and 0.00001 becomes 1e-05, while
  // a null or missing name becomes <nil>.
  for (const Case& c : {Case{R"({"name": "Mixed Case"})", "Mixed Case"}, Case{R"({"name": 5})", "5"},
                        Case{R"({"name": 2.5})", "2.5"}, Case{R"({"name": 1000000})", "1e+06"},
                        Case{R"({"name": 0.00001})", "1e-05"}, Case{R"({"name": true})", "true"},
                        Case{R"({"name": null})", "<nil>"}, Case{R"({})", "<nil>"}}) {
    const std::string token = issue("model.remove", parsed(c.params));
    EXPECT_EQ(confirmCommand(token), "[ERROR] model \"" + std::string(c.name) + "\" not found\n") << c.params;
  }
}

TEST_F(ApprovedActions, ApprovedRemoveDeletesTheModelFile) {
  const std::string file = modelsDir() + "/victim.gguf";
  // Creates the file that the name victim maps to in the fixture's models directory.
  std::ofstream(file) << "x";
  ASSERT_EQ(::access(file.c_str(), F_OK), 0);
  const std::string token = issue("model.remove", parsed(R"({"name": "victim"})"));
  EXPECT_EQ(confirmCommand(token), "[OK] Removed model: victim\n");
  EXPECT_NE(::access(file.c_str(), F_OK), 0);
}

TEST_F(ApprovedActions, UnloadNameIsEmptyOnlyWhenMissing) {
  struct Case {
    const char* params;
    const char* name;
    const char* reply;
  };
  for (const Case& c : {
           Case{R"({})", "", "[WARN] No model loaded\n"},
           Case{"null", "", "[WARN] No model loaded\n"},
           Case{R"({"name": null})", "<nil>", "[WARN] Configured model \"<nil>\" is not loaded\n"},
           Case{R"({"name": "m1"})", "m1", "[WARN] Configured model \"m1\" is not loaded\n"},
           Case{R"({"name": 7})", "7", "[WARN] Configured model \"7\" is not loaded\n"},
       }) {
    // The name is empty only when the key is missing or the parameters are null; an explicit null
    // becomes <nil> and a number its text, and unload then reports that name as not loaded.
    EXPECT_EQ(approvalModelName(parsed(c.params)), c.name) << c.params;
    const std::string token = issue("model.unload", parsed(c.params));
    EXPECT_EQ(confirmCommand(token), c.reply) << c.params;
  }
}

TEST_F(ApprovedActions, ChatTokensRunOnlyTheKeywordRouter) {
  // The message is routed through the keyword plugins; here the adder prints 42 with two decimals.
  EXPECT_EQ(confirmCommand(issue("chat", parsed(R"({"message": "add 15 and 27"})"))),
            "[OK] Result:\n42.00\n");
  EXPECT_TRUE(confirmCommand(issue("chat", parsed(R"({"message": "tell me a story"})")))
                  .starts_with("[ERROR] unrecognized prompt. Available plugins: "));
  // A missing message routes "<nil>", which the router does not recognise either.
  EXPECT_TRUE(confirmCommand(issue("chat", Value::object())).starts_with("[ERROR] unrecognized prompt."));
}

TEST_F(ApprovedActions, JsonConfirmation) {
  struct Case {
    const char* action;
    const char* params;
    const char* reply;
  };
  for (const Case& c : {
           Case{"chat", R"({"message": "add 2 and 3"})", R"({"approved":true,"response":"5.00"})"},
           Case{"chat", R"({"message": "read notes"})",
                R"({"error":"file path not found. Example: 'read /path/to/file.txt'"})"},
           Case{"probe.echo", R"({"x": 2})", R"({"approved":true,"result":"args {\"x\":2}"})"},
           Case{"probe.fail", "{}", R"({"error":"probe failed"})"},
           // A model command's reply is passed on whole, even when it failed.
           Case{"model.remove", R"({"name": "absent"})",
                R"({"approved":true,"result":"[ERROR] model \"absent\" not found\n"})"},
           Case{"model.unload", "{}", R"({"approved":true,"result":"[WARN] No model loaded\n"})"},
       }) {
    const std::string token = issue(c.action, parsed(c.params));
    // On success, chat puts its answer under "response", while tools and model commands put theirs
    // under "result"; a failed action carries only its error text.
    EXPECT_EQ(util::json::encode(executeApprovedJSON(token)), c.reply) << c.action << " " << c.params;
    // The token is gone after one JSON confirmation, whether its action succeeded or failed.
    EXPECT_EQ(util::json::encode(executeApprovedJSON(token)),
              R"({"error":"approval token is invalid, expired, or already used"})");
  }
}

TEST_F(ApprovedActions, JsonConfirmationUsesTheTokenExactlyAsSent) {
  const std::string token = issue("probe.echo", Value::object());
  const std::string unknown = R"({"error":"approval token is invalid, expired, or already used"})";
  // The JSON path does not trim blanks, so a trailing blank makes an unknown token, and the real
  // token stays pending.
  EXPECT_EQ(util::json::encode(executeApprovedJSON(token + " ")), unknown);
  EXPECT_EQ(util::json::encode(executeApprovedJSON("")), unknown);
  EXPECT_EQ(probe().calls, 0);
  // Still pending after those.
  EXPECT_EQ(util::json::encode(executeApprovedJSON(token)), R"({"approved":true,"result":"args {}"})");
}

TEST_F(ApprovedActions, ExecuteApprovedTextReportsALostRace) {
  // The look-up found the entry, but another confirmation consumed it first.
  const std::string token = issue("probe.echo", Value::object());
  const auto entry = approvals.lookup(token);
  ASSERT_TRUE(entry.has_value());
  // Spending the token directly leaves executeApprovedText holding a stale entry; it must not run
  // the probe, and it passes on the consume's own error text.
  ASSERT_TRUE(approvals.consume(token, entry->Tool, entry->Params).has_value());
  EXPECT_EQ(executeApprovedText(token, *entry), "[ERROR] approval token is invalid or already used\n");
  EXPECT_EQ(probe().calls, 0);
}

}  // namespace
}  // namespace bridge
