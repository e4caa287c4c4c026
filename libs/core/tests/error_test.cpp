/*
 * Checks how an Error carries its chain of causes, how report() lays that chain out, and how a
 * system error number becomes a message.
 */
#include "zov/core/error.hpp"

#include <gtest/gtest.h>

#include "zov/core/os_error.hpp"

namespace zov {
namespace {

// Takes messages outermost first, the order report() prints them, and wraps from the back:
// {"outer", "mid", "inner"} starts as Error("inner"), then gains "mid", then "outer". The list
// must not be empty, because back() needs an element.
Error chain(std::vector<std::string> messages) {
  Error error(messages.back());
  for (auto it = messages.rbegin() + 1; it != messages.rend(); ++it) error = error.context(*it);
  return error;
}

TEST(ErrorReport, FormatsTheCauseChain) {
  struct Case {
    std::vector<std::string> chain;
    std::string report;
  };
  // A single cause is printed without a number; two or more are numbered from 0, right-aligned so
  // that 10 still lines up.
  const Case cases[] = {
      {{"alone"}, "alone"},
      {{"outer", "inner"}, "outer\n\nCaused by:\n    inner"},
      {{"outer", "mid", "inner"}, "outer\n\nCaused by:\n    0: mid\n    1: inner"},
      {{"a", "b", "c", "d"}, "a\n\nCaused by:\n    0: b\n    1: c\n    2: d"},
      {{"top", "c0", "c1", "c2", "c3", "c4", "c5", "c6", "c7", "c8", "c9", "c10"},
       "top\n\nCaused by:\n    0: c0\n    1: c1\n    2: c2\n    3: c3\n    4: c4\n    5: c5\n"
       "    6: c6\n    7: c7\n    8: c8\n    9: c9\n   10: c10"},
  };
  for (const auto& c : cases) EXPECT_EQ(chain(c.chain).report(), c.report);
}

TEST(ErrorReport, ContextKeepsCausesNearestFirst) {
  const Error error = Error("inner").context("mid").context("outer");
  EXPECT_EQ(error.message(), "outer");
  EXPECT_EQ(error.causes(), (std::vector<std::string>{"mid", "inner"}));
  // fail() puts its message in front of the whole existing chain.
  const Result<int> result = fail("top", error);
  EXPECT_EQ(result.error().chain(), (std::vector<std::string>{"top", "outer", "mid", "inner"}));
}

TEST(OsError, NamesTheSystemErrorAndItsNumber) {
  EXPECT_EQ(os_error(ENOENT).message(), "No such file or directory (os error 2)");
  EXPECT_EQ(os_error(EACCES).message(), "Permission denied (os error 13)");
}

}  // namespace
}  // namespace zov
