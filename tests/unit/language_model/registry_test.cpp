/*
 * Checks the language-model backend registry. After the built-in backends are registered once,
 * lookup succeeds only for the exact name "llamacpp". A miss reports the requested name escaped,
 * together with the registered list. Registering the built-ins a second time ends the process.
 */
#include <gtest/gtest.h>

#include <memory>
#include <mutex>

#include "language_model/backend.h"

namespace {

void ensureRegistered() {
  // Registration happens once per process, because a second registration exits the process, as the
  // death test below shows.
  static std::once_flag once;
  std::call_once(once, [] { language_model::registerBuiltinBackends(); });
}

}  // namespace

TEST(BackendRegistry, GetsExactlyTheRegisteredName) {
  ensureRegistered();
  auto backend = language_model::Get("llamacpp");
  ASSERT_TRUE(backend) << backend.error().text();
  EXPECT_EQ((*backend)->Name(), "llamacpp");
  EXPECT_NE(dynamic_cast<language_model::ConfigurableBackend*>(backend->get()), nullptr);
  EXPECT_EQ(language_model::List(), std::vector<std::string>{"llamacpp"});

  struct Case {
    std::string name;
    std::string error;
  };
  // Lookup is case-sensitive and the empty name is an ordinary miss. Quotes, newlines and control
  // bytes in the requested name come back escaped inside the quoted name.
  const std::vector<Case> cases = {
      {"LlamaCpp", "plugin \"LlamaCpp\" not found. Registered: [llamacpp]"},
      {"", "plugin \"\" not found. Registered: [llamacpp]"},
      {"a\"b\n\x01", "plugin \"a\\\"b\\n\\x01\" not found. Registered: [llamacpp]"},
  };
  for (const auto& c : cases) {
    auto missing = language_model::Get(c.name);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().text(), c.error);
  }
}

TEST(BackendRegistryDeathTest, DuplicateNameStopsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // In threadsafe style the child process runs only this test, so its first call registers and its
  // second must exit with code 1 and that message.
  EXPECT_EXIT(
      {
        language_model::registerBuiltinBackends();
        language_model::registerBuiltinBackends();
      },
      ::testing::ExitedWithCode(1), "plugin \"llamacpp\" already registered");
}
