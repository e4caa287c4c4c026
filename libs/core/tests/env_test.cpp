/*
 * Checks how environment variables are read one by one, copied as a map, and turned into the block
 * for a child process. The fixture sets text, empty and non-UTF-8 entries before each test and
 * removes them afterwards. The last test uses a map of its own and has a real child print what it
 * received.
 */
#include "zov/core/env.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "process.hpp"

namespace zov {
namespace {

class Env : public ::testing::Test {
 protected:
  // The byte 0xFF never occurs in valid UTF-8, so one entry is bad in its value and another in its
  // name.
  void SetUp() override {
    ::setenv("ZOV_TEST_TEXT", "caf\xC3\xA9=1", 1);
    ::setenv("ZOV_TEST_EMPTY", "", 1);
    ::setenv("ZOV_TEST_BYTES", "bad\xFF", 1);
    ::setenv("ZOV_TEST_NAME_\xFF", "ok", 1);
    ::unsetenv("ZOV_TEST_UNSET");
  }
  void TearDown() override {
    for (const char* name : {"ZOV_TEST_TEXT", "ZOV_TEST_EMPTY", "ZOV_TEST_BYTES", "ZOV_TEST_NAME_\xFF"})
      ::unsetenv(name);
  }
};

TEST_F(Env, GetReportsStateAndRawBytes) {
  struct Case {
    const char* name;
    EnvValue::State state;
    std::string value;
    std::optional<std::string> text;
  };
  // A variable set to nothing counts as text, distinct from an unset one. Invalid bytes are kept
  // in value, while env_text gives nothing for them.
  const Case cases[] = {
      {"ZOV_TEST_TEXT", EnvValue::State::text, "caf\xC3\xA9=1", "caf\xC3\xA9=1"},
      {"ZOV_TEST_EMPTY", EnvValue::State::text, "", ""},
      {"ZOV_TEST_BYTES", EnvValue::State::not_unicode, "bad\xFF", std::nullopt},
      {"ZOV_TEST_UNSET", EnvValue::State::unset, "", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto got = env_get(c.name);
    EXPECT_EQ(got.state, c.state) << c.name;
    EXPECT_EQ(got.value, c.value) << c.name;
    EXPECT_EQ(env_text(c.name), c.text) << c.name;
  }
}

TEST_F(Env, GetSeesLaterChanges) {
  ::setenv("ZOV_TEST_TEXT", "changed", 1);
  // Fails if values were cached when first read.
  EXPECT_EQ(env_text("ZOV_TEST_TEXT"), "changed");
}

TEST_F(Env, SnapshotSkipsEntriesThatAreNotUnicode) {
  const auto env = env_snapshot();
  EXPECT_EQ(env.at("ZOV_TEST_TEXT"), "caf\xC3\xA9=1");
  EXPECT_EQ(env.at("ZOV_TEST_EMPTY"), "");
  EXPECT_FALSE(env.contains("ZOV_TEST_BYTES"));
  EXPECT_FALSE(env.contains("ZOV_TEST_NAME_\xFF"));
  EXPECT_FALSE(env.contains("ZOV_TEST_UNSET"));
  // A null pointer could not be compared as text below, so the test stops here if PATH is unset.
  ASSERT_TRUE(std::getenv("PATH") != nullptr);
  EXPECT_EQ(env.at("PATH"), std::getenv("PATH"));
}

TEST_F(Env, BlockIsWhatAChildProcessSees) {
  const EnvMap env{
      {"A", "1"}, {"EMPTY", ""}, {"WITH_EQUALS", "x=y=z"}, {"UNICODE", "\xE2\x82\xAC"}, {"SPACES", " a b "}};
  const auto block = env_to_block(env);
  // The entries come out sorted by name, not in the order written above.
  EXPECT_EQ(block,
            (std::vector<std::string>{"A=1", "EMPTY=", "SPACES= a b ", "UNICODE=\xE2\x82\xAC", "WITH_EQUALS=x=y=z"}));

  // env -0 prints exactly the environment it was given, one NUL-terminated entry each.
  const auto child = testing::run_process({"/usr/bin/env", "-0"}, block);
  ASSERT_EQ(child.exit_code, 0);
  EnvMap seen;
  std::size_t start = 0;
  while (start < child.output.size()) {
    const auto end = child.output.find('\0', start);
    const auto entry = child.output.substr(start, end - start);
    // Only the first "=" separates: "WITH_EQUALS=x=y=z" gives the name WITH_EQUALS and the value
    // "x=y=z".
    const auto eq = entry.find('=');
    seen.emplace(entry.substr(0, eq), entry.substr(eq + 1));
    start = end + 1;
  }
  EXPECT_EQ(seen, env);
}

}  // namespace
}  // namespace zov
