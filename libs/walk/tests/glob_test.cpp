/*
 * Checks the glob dialect of GlobSet from four sides: a table of single patterns, the exact error
 * texts, sets of several patterns, and random patterns compared with Python's fnmatchcase. The
 * table and the random test go through a helper that builds a set of one pattern. The other two
 * build their sets directly, since they need the error or more than one pattern.
 */
#include "zov/walk/glob.hpp"

#include <gtest/gtest.h>

#include <random>

#include "process.hpp"

namespace zov::walk {
namespace {

bool matches(std::string_view glob, std::string_view candidate) {
  const std::vector<std::string> patterns{std::string(glob)};
  auto set = GlobSet::build(patterns);
  // A glob that fails to build is recorded as a failure here, so a case expecting false cannot
  // pass just because its pattern was rejected.
  EXPECT_TRUE(set) << glob << ": " << (set ? "" : set.error());
  return set && set->is_match(candidate);
}

TEST(Glob, OwnTable) {
  struct Case {
    const char* glob;
    const char* candidate;
    bool expected;
  };
  const Case cases[] = {
      {"*.ts", "a.ts", true},
      {"*.ts", "src/a.ts", true},  // a star crosses "/"
      {"*.TS", "a.ts", false},     // case-sensitive
      {"src", "src", true},
      {"src", "src/a.ts", false},
      {"node_modules", "node_modules/x", false},
      {"node_modules/**", "node_modules/x/y", true},
      {"node_modules/**", "node_modules", false},
      {"**/x", "x", true},
      {"**/x", "a/b/x", true},
      {"**/x", "ax", false},
      {"a/**/b", "a/b", true},
      {"a/**/b", "a/x/y/b", true},
      {"a/**/b", "ab", false},
      {"**", "anything/at/all", true},
      {"a**b", "a/x/b", true},  // not a whole component: one more star
      {"?", "é", true},         // one character, not one byte
      {"?", "/", true},
      {"[abc].rs", "b.rs", true},
      {"[!abc].rs", "b.rs", false},
      {"[^abc].rs", "d.rs", true},
      {"[a-c]", "b", true},
      {"[]]", "]", true},
      {"[!]]", "]", false},
      {"*.{ts,tsx}", "a.tsx", true},
      {"*.{ts,tsx}", "a.js", false},
      {"{src,lib}/**", "lib/a", true},
      {"{,x}a", "a", true},
      {"\\*", "*", true},
      {"\\*", "a", false},
      {"\\{a\\}", "{a}", true},
      {"[{]a[}]", "{a}", true},
      {"a,b", "a,b", true},
      {"*_*", "a_b.py", true},
      {"", "", true},
      {"", "a", false},
  };
  for (const auto& c : cases) EXPECT_EQ(matches(c.glob, c.candidate), c.expected) << c.glob << " vs " << c.candidate;
}

TEST(Glob, ErrorsNameThePatternAndTheReason) {
  struct Case {
    const char* glob;
    const char* error;
  };
  // In "[]" the "]" is the first member and closes nothing, hence the same error as for "[a".
  const Case cases[] = {
      {"[a", "error parsing glob '[a': unclosed character class; missing ']'"},
      {"a[", "error parsing glob 'a[': unclosed character class; missing ']'"},
      {"[]", "error parsing glob '[]': unclosed character class; missing ']'"},
      {"[z-a]", "error parsing glob '[z-a]': invalid range; 'z' > 'a'"},
      {"{a,b", "error parsing glob '{a,b': unclosed alternate group; missing '}' (maybe escape '{' with '[{]'?)"},
      {"a}", "error parsing glob 'a}': unopened alternate group; missing '{' (maybe escape '}' with '[}]'?)"},
      {"{a,{b}}", "error parsing glob '{a,{b}}': nested alternate groups are not allowed"},
      {"a\\", "error parsing glob 'a\\': dangling '\\'"},
  };
  for (const auto& c : cases) {
    // A valid pattern comes first, so the message has to name the faulty glob and not simply the
    // first one.
    const std::vector<std::string> patterns{"ok", c.glob};
    auto set = GlobSet::build(patterns);
    ASSERT_FALSE(set) << c.glob;
    EXPECT_EQ(set.error(), c.error);
  }
}

TEST(Glob, SetMatchesAnyOfItsPatterns) {
  const std::vector<std::string> patterns{"*.py", "docs", "build/*", "x?z", "[0-9]*"};
  auto set = GlobSet::build(patterns);
  ASSERT_TRUE(set);
  for (const char* yes : {"a.py", "t/run.py", "docs", "build/a", "xyz", "9lives"}) EXPECT_TRUE(set->is_match(yes)) << yes;
  for (const char* no : {"a.pyc", "docs/a", "xbuild/a", "xz", "a9"}) EXPECT_FALSE(set->is_match(no)) << no;
  // A set without patterns matches nothing, not even the empty candidate, whereas a set holding
  // the pattern "" does match it.
  EXPECT_FALSE(GlobSet::build(std::vector<std::string>{})->is_match(""));
}

// Python's fnmatchcase agrees wherever the dialects meet: no braces, escapes, "^" negation or
// component-spanning "**/".
TEST(Glob, AgreesWithFnmatchcase) {
  // The fixed seed and plain remainders, instead of library distributions, give the same cases on
  // every run and every standard library.
  std::mt19937 random(11);
  const std::vector<std::string> atoms = {"a", "b", ".", "/", "*", "?", "[ab]", "[!a]", "[a-c]", "é", "[é]", "x"};
  const std::vector<std::string> letters = {"a", "b", ".", "/", "x", "é", "c"};
  std::vector<std::string> globs, candidates;
  for (int i = 0; i < 400; ++i) {
    std::string glob, candidate;
    for (int k = 1 + static_cast<int>(random() % 5); k > 0; --k) glob += atoms[random() % atoms.size()];
    for (int k = static_cast<int>(random() % 6); k > 0; --k) candidate += letters[random() % letters.size()];
    if (glob.find("**/") != std::string::npos || glob.find("/**") != std::string::npos) continue;
    globs.push_back(glob);
    candidates.push_back(candidate);
  }
  std::vector<std::string> args;
  // Arguments go in pairs, glob first and then candidate. An empty candidate still takes its own
  // place, or all later pairs would shift.
  for (std::size_t i = 0; i < globs.size(); ++i) {
    args.push_back(globs[i]);
    args.push_back(candidates[i]);
  }
  const auto lines = testing::run_python(
      "import fnmatch, sys\n"
      "a = sys.argv[1:]\n"
      "for i in range(0, len(a), 2): print(int(fnmatch.fnmatchcase(a[i + 1], a[i])))\n",
      args);
  // One answer per pair is required before the loop indexes both lists together.
  ASSERT_EQ(lines.size(), globs.size());
  for (std::size_t i = 0; i < globs.size(); ++i) {
    EXPECT_EQ(matches(globs[i], candidates[i]) ? "1" : "0", lines[i]) << globs[i] << " vs " << candidates[i];
  }
}

}  // namespace
}  // namespace zov::walk
