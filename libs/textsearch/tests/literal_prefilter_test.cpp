/*
 * Pins down which run of bytes LiteralPrefilter scans for and how its scans behave. Two tables fix
 * the run taken from a literal or a pattern. Random texts then hold find against a naive scan,
 * find_checking_nul against a plain look for the NUL byte, and a whole FileSearcher run with the
 * prefilter against one without. The first test checks the folding fact that caseless runs depend
 * on. The random engines have fixed seeds, so a failure comes back on the next run.
 */
#include "zov/textsearch/literal_prefilter.hpp"

#include <gtest/gtest.h>

#include <random>

#include "zov/core/utf8.hpp"
#include "zov/regex/regex.hpp"
#include "zov/textsearch/searcher.hpp"

namespace zov::textsearch {
namespace {

// The case-blind run rests on this: among ASCII characters only k and s have case variants
// outside ASCII, and a letter's ASCII variants are its two cases. Checked against PCRE2 itself,
// over every code point.
TEST(LiteralPrefilter, OnlyKAndSFoldOutsideAscii) {
  std::string beyond;
  for (std::uint32_t cp = 0x80; cp <= 0x10FFFF; ++cp) {
    // Surrogates have no UTF-8 encoding, so they cannot be part of the haystack.
    if (cp >= 0xD800 && cp <= 0xDFFF) continue;
    append_utf8(beyond, cp);
    beyond += '\n';
  }
  // The offset of each character equals its value, so matches come back in ascending order, upper
  // case before lower.
  std::string ascii;
  for (int c = 0; c < 0x80; ++c) ascii += static_cast<char>(c);
  for (int c = 0x20; c < 0x7F; ++c) {
    const char ch = static_cast<char>(c);
    auto regex = regex::Regex::compile(regex::escape(std::string(1, ch)), {.caseless = true, .multiline = true});
    ASSERT_TRUE(regex);
    regex::Matcher matcher(*regex);
    auto found = matcher.find(beyond, 0);
    ASSERT_TRUE(found);
    // Setting bit 0x20 folds an ASCII letter to lower case: 'K' is 0x4B and becomes 0x6B, which is
    // 'k'.
    const bool unsafe = (c | 0x20) == 'k' || (c | 0x20) == 's';
    EXPECT_EQ(found->has_value(), unsafe) << ch;
    std::string variants;
    for (std::size_t pos = 0;;) {
      auto in_ascii = matcher.find(ascii, pos);
      ASSERT_TRUE(in_ascii);
      if (!*in_ascii) break;
      variants += ascii[(*in_ascii)->start];
      // A match here is one byte long and not empty, so resuming at its end moves the loop forward
      // until nothing is found.
      pos = (*in_ascii)->end;
    }
    const bool letter = (c | 0x20) >= 'a' && (c | 0x20) <= 'z';
    // Upper case comes first, as in the haystack: 'k' must yield "Kk", while '-' must yield just
    // "-".
    const std::string expected = letter ? std::string{static_cast<char>(c & ~0x20), static_cast<char>(c | 0x20)} : std::string(1, ch);
    EXPECT_EQ(variants, expected) << ch;
  }
}

TEST(LiteralPrefilter, RunsOfLiterals) {
  struct Case {
    const char* text;
    bool caseless;
    // Empty when no prefilter can be built, which is a valid answer and not an error.
    std::optional<std::string> run;
  };
  // A caseless run is stored in lower case and leaves out k, s and non-ASCII bytes, since those
  // can match text of other bytes or another length. "sks" has nothing left after that, so it gets
  // no prefilter.
  const Case cases[] = {
      {"", false, std::nullopt},
      {"", true, std::nullopt},
      {"zqxjvkw", false, "zqxjvkw"},
      {"Import", true, "import"},
      // k and s fold onto the Kelvin sign and the long s; non-ASCII varies in length.
      {"Kelvin", true, "elvin"},
      {"sks", true, std::nullopt},
      {"\xC3\xA9" "cole", true, "cole"},
      {"\xC3\xA9" "cole", false, "\xC3\xA9" "cole"},
      {"a(b)", true, "a(b)"},
  };
  for (const auto& c : cases) {
    const auto prefilter = LiteralPrefilter::for_literal(c.text, c.caseless);
    EXPECT_EQ(prefilter ? std::optional<std::string>(prefilter->run()) : std::nullopt, c.run) << c.text;
  }
}

TEST(LiteralPrefilter, RunsOfPatterns) {
  struct Case {
    const char* pattern;
    bool caseless;
    std::optional<std::string> run;
  };
  // A run has to occur in every match, so optional and alternating parts break it: "colou?r"
  // leaves "colo" because the u may be absent, while "ab+c" is sure of one b and gives "ab". The
  // longer stretch wins, and "a.b" shows the later one taken at equal length. Inline options,
  // comments, \Q quoting, hex escapes, back references, POSIX classes and a top-level alternation
  // all end in no prefilter.
  const Case cases[] = {
      {"[A-Z][a-z]+Error", false, "Error"},
      {"\\bint\\b", false, "int"},
      {"(get|set)Value", false, "Value"},
      {"(?:a|b)cd", false, "cd"},
      {"(?<name>x)yz", false, "yz"},
      {"(?<=q)abc", false, "abc"},
      {"colou?r", false, "colo"},
      {"ab+c", false, "ab"},
      {"x{0}abc", false, "abc"},
      {"\\.foo\\(", false, ".foo("},
      {"[]x]yz", false, "yz"},
      {"[^\\]]yz", false, "yz"},
      {"a.b", false, "b"},
      {"^$", false, std::nullopt},
      {"x*", false, std::nullopt},
      {"foo|bar", false, std::nullopt},
      {"(?i)foo", false, std::nullopt},
      {"(?i:foo)bar", false, std::nullopt},
      {"(?x)a b", false, std::nullopt},
      {"(a(?x) # )\n)b", false, std::nullopt},
      {"(?#c)x", false, std::nullopt},
      {"(*UCP)x", false, std::nullopt},
      {"\\Qa.b\\E", false, std::nullopt},
      {"\\x41bc", false, std::nullopt},
      {"\\1abc", false, std::nullopt},
      {"a{,3}", false, std::nullopt},
      {"[[:alpha:]]x", false, std::nullopt},
      {"Kelvin", true, "elvin"},
      {"\\w+Sun", true, "un"},
  };
  for (const auto& c : cases) {
    const auto prefilter = LiteralPrefilter::for_pattern(c.pattern, c.caseless);
    EXPECT_EQ(prefilter ? std::optional<std::string>(prefilter->run()) : std::nullopt, c.run) << c.pattern;
  }
}

// Every start where the run sits, against a plain scan, from every starting point, over random
// text whose length crosses the vector widths.
TEST(LiteralPrefilter, FindsEveryOccurrence) {
  std::mt19937 random(7);
  // The Kelvin sign and é put multi-byte characters between the ASCII pieces, so candidates also
  // sit next to bytes above 0x7F.
  const std::vector<std::string> pieces = {"a", "B", "b", "A", "ab", "AB", "\n", "x", "\xE2\x84\xAA", "\xC3\xA9", "-", "."};
  for (const auto& [run, caseless] : std::vector<std::pair<std::string, bool>>{
           {"ab", false}, {"ab", true}, {"a", true}, {"b", false}, {"a-b", true}, {"xab.", false}, {"\xC3\xA9" "a", false}}) {
    const auto prefilter = LiteralPrefilter::for_literal(run, caseless);
    ASSERT_TRUE(prefilter) << run;
    for (int round = 0; round < 200; ++round) {
      std::string data;
      for (int k = static_cast<int>(random() % 120); k > 0; --k) data += pieces[random() % pieces.size()];
      // The reference answer, byte by byte. Case is ignored just for letters of the run: without
      // the isalpha test, '-' (0x2D) would also equal a carriage return, as 0x0D | 0x20 is 0x2D.
      auto sits_at = [&](std::size_t i) {
        if (i + run.size() > data.size()) return false;
        for (std::size_t j = 0; j < run.size(); ++j) {
          const char a = data[i + j];
          const char b = run[j];
          if (a != b && !(caseless && std::isalpha(static_cast<unsigned char>(b)) && (a | 0x20) == (b | 0x20))) return false;
        }
        return true;
      };
      // Starting at data.size() is allowed and has to answer npos.
      for (std::size_t from = 0; from <= data.size(); ++from) {
        std::size_t expected = from;
        while (expected < data.size() && !sits_at(expected)) ++expected;
        if (expected >= data.size()) expected = std::string_view::npos;
        ASSERT_EQ(prefilter->find(data, from), expected) << run << " in " << data << " from " << from;
      }
    }
  }
}

// The binary test rides on the scan: its answer is memchr's over data[check_from, end) wherever the
// NUL bytes, the occurrences and the two starts lie, and without a NUL the position is find()'s.
TEST(LiteralPrefilter, FindCheckingNulAgreesWithMemchr) {
  std::mt19937 random(5);
  // The NUL piece is built with a count because a plain "\0" literal would convert to an empty
  // string. The 37 y's give long stretches without a byte of any run.
  const std::vector<std::string> pieces = {"ab", "a", "b", "x", "xyzw", "\n", std::string(1, '\0'), std::string(37, 'y')};
  for (const auto& [run, caseless] : std::vector<std::pair<std::string, bool>>{{"ab", false}, {"xab", true}, {"b", false}}) {
    const auto prefilter = LiteralPrefilter::for_literal(run, caseless);
    ASSERT_TRUE(prefilter) << run;
    for (int round = 0; round < 300; ++round) {
      std::string data;
      for (int k = static_cast<int>(random() % 60); k > 0; --k) {
        const std::size_t piece = random() % pieces.size();
        // NUL bytes rarely, so that most data holds none.
        if (pieces[piece][0] != '\0' || random() % 8 == 0) data += pieces[piece];
      }
      // Both strides are at least 1, so the loops end. The two starts move independently, so the
      // NUL check may begin before, at or after the scan.
      for (std::size_t from = 0; from <= data.size(); from += 1 + random() % 7) {
        for (std::size_t check_from = 0; check_from <= data.size(); check_from += 1 + random() % 11) {
          const auto scan = prefilter->find_checking_nul(data, from, check_from);
          const bool nul = data.find('\0', check_from) != std::string::npos;
          ASSERT_EQ(scan.nul, nul) << run << " from " << from << " checking from " << check_from << " in " << data.size();
          // With a NUL present the position is left unchecked; callers can rely on it only when
          // nul is false.
          if (!nul) {
            ASSERT_EQ(scan.at, prefilter->find(data, from)) << run << " from " << from;
          }
        }
      }
    }
  }
}

// The lines a search with the prefilter reports hold exactly the matches of one without it.
TEST(LiteralPrefilter, SearchFindsWhatThePatternFinds) {
  // Collects each match as line number, start and end, so two searches can be compared match by
  // match and not just line by line.
  class Matches : public LineSink {
   public:
    std::vector<std::tuple<std::uint64_t, std::size_t, std::size_t>> seen;
    bool line(const Line& line, regex::Matcher& matcher) override {
      std::string_view text = line.bytes;
      // The terminator goes first, so that offsets and `$` relate to the text of the line alone.
      if (text.ends_with('\n')) text.remove_suffix(text.ends_with("\r\n") ? 2 : 1);
      for (std::size_t pos = 0; pos <= text.size();) {
        auto found = matcher.find(text, pos);
        if (!found || !*found) break;
        seen.emplace_back(line.number, (*found)->start, (*found)->end);
        // An empty match does not move the position by itself, so the next search starts one byte
        // later: a match at 3 to 3 resumes at 4.
        pos = (*found)->end > (*found)->start ? (*found)->end : (*found)->end + 1;
      }
      return true;
    }
  };
  std::mt19937 random(11);
  // The Kelvin sign before "ey" and the long s before "un" are caseless matches of "key" and "sun"
  // without an ASCII k or s, which a run holding those letters would miss.
  const std::vector<std::string> pieces = {"int", "INT", "print", " ", "\n", "\r\n", "\xE2\x84\xAA" "ey", "key", "Key",
                                           "\xC5\xBF" "un", "sun", "\xC3\xA9", "Error", "TypeError", "_", "(x)"};
  struct Query {
    const char* text;
    bool regex, caseless, words;
  };
  const Query queries[] = {
      {"int", false, false, false}, {"int", false, true, true},     {"key", false, true, false},
      {"sun", false, true, false},  {"Key", false, false, false},   {"[A-Z][a-z]+Error", true, false, false},
      {"\\w+un", true, true, false}, {"(x)", false, false, false},  {"pr.nt$", true, true, false},
      {"nt\\b", true, false, true},
  };
  for (const auto& q : queries) {
    std::string pattern = q.regex ? q.text : regex::escape(q.text);
    if (q.words) pattern = "(?<!\\w)(?:" + pattern + ")(?!\\w)";
    auto regex = regex::Regex::compile(pattern, {.caseless = q.caseless, .multiline = true});
    ASSERT_TRUE(regex) << pattern;
    // The run comes from the bare query, not from the word-bounded pattern. The lookarounds only
    // narrow the matches, so each one still holds the run.
    auto prefilter = q.regex ? LiteralPrefilter::for_pattern(q.text, q.caseless) : LiteralPrefilter::for_literal(q.text, q.caseless);
    ASSERT_TRUE(prefilter) << q.text;
    // Both matchers get the same flag, which leaves the prefilter as their one difference.
    const bool safe = !q.regex || pattern_is_buffer_safe(q.text);
    const LineMatcher with(*regex, safe, prefilter);
    const LineMatcher without(*regex, safe);
    for (int round = 0; round < 300; ++round) {
      std::string data;
      for (int k = static_cast<int>(random() % 40); k > 0; --k) data += pieces[random() % pieces.size()];
      FileSearcher a(with);
      FileSearcher b(without);
      Matches ma;
      Matches mb;
      a.search_bytes(data, ma);
      b.search_bytes(data, mb);
      ASSERT_EQ(ma.seen, mb.seen) << q.text << " in " << data;
    }
  }
}

}  // namespace
}  // namespace zov::textsearch
