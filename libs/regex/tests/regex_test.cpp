#include "zov/regex/regex.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "zov/core/utf8.hpp"

namespace zov::regex {
namespace {

std::optional<Span> first(std::string_view pattern, std::string_view subject, Options options = {}) {
  auto regex = Regex::compile(pattern, options);
  EXPECT_TRUE(regex) << pattern;
  Matcher matcher(*regex);
  auto found = matcher.find(subject, 0);
  EXPECT_TRUE(found);
  return *found;
}

TEST(Regex, CompileErrorsCarryPcre2TextAndOffset) {
  auto bad = Regex::compile("a(b");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().offset, 3u);
  EXPECT_EQ(bad.error().text(), "missing closing parenthesis at offset 3");
  EXPECT_FALSE(Regex::compile("[z-a]"));
  EXPECT_TRUE(Regex::compile(""));
}

TEST(Regex, MatchTable) {
  struct Case {
    const char* pattern;
    Options options;
    const char* subject;
    std::optional<Span> expected;
  };
  const Case cases[] = {
      {"b+", {}, "abbbc", Span{1, 4}},
      {"É", {.caseless = true}, "xé", Span{1, 3}},      // Unicode case folding
      {"straße", {.caseless = true}, "STRASSE", std::nullopt},  // simple folding only
      {"k", {.caseless = true}, "\u212A", Span{0, 3}},   // the Kelvin sign folds to k
      {"\\w+", {}, "élan", Span{0, 5}},                  // \w is Unicode with UCP
      {"\\w+", {.ucp = false}, "élan", Span{2, 5}},
      {"^b", {.multiline = true}, "a\nb", Span{2, 3}},
      {"^b", {}, "a\nb", std::nullopt},
      {"a.b", {}, "a\nb", std::nullopt},
      {"a.b", {.dotall = true}, "a\nb", Span{0, 3}},
      {"abc", {}, "x\xFF" "abc", Span{2, 5}},  // invalid bytes before a match
      {"a.c", {}, "a\xFF" "c", std::nullopt},   // and never inside one
      {"(?<!\\w)(?:cat)(?!\\w)", {}, "concatenate cat.", Span{12, 15}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(first(c.pattern, c.subject, c.options), c.expected) << c.pattern << " on " << c.subject;
  }
}

TEST(Regex, StartOffsetKeepsLookbehindContext) {
  auto regex = Regex::compile("(?<!\\w)b");
  Matcher matcher(*regex);
  auto found = matcher.find("ab b", 1);
  ASSERT_TRUE(found && *found);
  EXPECT_EQ(**found, (Span{3, 4}));
  EXPECT_EQ(*matcher.find("ab", 5), std::nullopt);  // beyond the subject: nothing
}

TEST(Regex, EmptyMatchesAndNotEmptyAtStart) {
  auto regex = Regex::compile("x*");
  Matcher matcher(*regex);
  EXPECT_EQ(**matcher.find("ab", 0), (Span{0, 0}));
  EXPECT_EQ(**matcher.find("axx", 1, true), (Span{1, 3}));
  EXPECT_EQ(**matcher.find("ab", 1, true), (Span{2, 2}));
}

TEST(Regex, GroupsByNumberAndName) {
  auto regex = Regex::compile("(?<word>[a-z]+)(\\d)?-(x)?");
  ASSERT_TRUE(regex);
  EXPECT_EQ(regex->capture_count(), 3u);
  EXPECT_EQ(regex->group_number("word"), 1u);
  EXPECT_EQ(regex->group_number("nope"), std::nullopt);
  Matcher matcher(*regex);
  ASSERT_TRUE(*matcher.find("..ab-", 0));
  EXPECT_EQ(matcher.group(0), (Span{2, 5}));
  EXPECT_EQ(matcher.group(1), (Span{2, 4}));
  EXPECT_EQ(matcher.group(2), std::nullopt);  // took no part
  EXPECT_EQ(matcher.group(3), std::nullopt);
  EXPECT_EQ(matcher.group(9), std::nullopt);  // does not exist
}

TEST(Regex, MatchLimitIsAnErrorNotACrash) {
  auto regex = Regex::compile("(a+)+$");
  Matcher matcher(*regex);
  const std::string subject = std::string(40, 'a') + "b";
  auto found = matcher.find(subject, 0);
  ASSERT_FALSE(found);
  EXPECT_FALSE(found.error().empty());
}

TEST(Regex, EscapedTextMatchesItselfOnly) {
  std::mt19937 random(7);
  const std::string alphabet = "ab.*+?()[]{}|^$\\/-#\t \xC3\xA9";
  for (int round = 0; round < 500; ++round) {
    std::string text;
    const int length = 1 + static_cast<int>(random() % 8);
    for (int i = 0; i < length; ++i) text.push_back(alphabet[random() % alphabet.size()]);
    if (!is_valid_utf8(text)) continue;
    auto regex = Regex::compile(escape(text), {.anchored = true, .end_anchored = true});
    ASSERT_TRUE(regex) << escape(text);
    Matcher matcher(*regex);
    EXPECT_TRUE(*matcher.is_match(text)) << text;
    EXPECT_FALSE(*matcher.is_match(text + "a")) << text;
  }
}

TEST(Regex, OneRegexManyThreads) {
  auto regex = Regex::compile("needle\\d+");
  ASSERT_TRUE(regex);
  std::vector<std::thread> threads;
  std::atomic<int> found{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      Matcher matcher(*regex);
      const std::string subject = std::string(1000 + t, 'x') + "needle" + std::to_string(t);
      for (int i = 0; i < 200; ++i) {
        auto m = matcher.find(subject, 0);
        if (m && *m && (*m)->start == 1000u + t) found++;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(found.load(), 8 * 200);
}

}  // namespace
}  // namespace zov::regex
