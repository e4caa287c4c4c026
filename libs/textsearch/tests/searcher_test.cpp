/*
 * Runs FileSearcher over bytes in memory and over real file descriptors and checks which lines,
 * numbers, offsets and stop reasons come out. The in-memory tests compare the buffer-safe mode
 * with the line mode; the FileCase tests write a temporary file, open it and read it through
 * search_fd. Nearly all of them collect results in a Lines sink, which runs the regex again on
 * each line it is handed. The cases around NUL bytes and long lines are laid out by kBlockBytes
 * and depend on it.
 */
#include "zov/textsearch/searcher.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <random>

#include "temp_tree.hpp"

namespace zov::textsearch {
namespace {

// Records the lines that really hold a match, as the content search's sink does.
class Lines : public LineSink {
 public:
  std::vector<std::pair<std::uint64_t, std::string>> seen;
  // The default is out of reach, so the sink accepts lines to the end unless a test lowers it.
  std::size_t stop_after = SIZE_MAX;
  bool line(const Line& line, regex::Matcher& matcher) override {
    std::string_view text = line.bytes;
    if (text.ends_with('\n')) text.remove_suffix(text.ends_with("\r\n") ? 2 : 1);
    auto found = matcher.find(text, 0);
    if (found && *found) seen.emplace_back(line.number, std::string(text));
    // Returning false asks the searcher to stop. With stop_after at 2, the second matching line is
    // still recorded and then ends the search.
    return seen.size() < stop_after;
  }
};

// EXPECT is used because ASSERT needs a function returning void. A pattern that does not compile
// is therefore reported, but the next line still dereferences the result, so pass valid patterns.
LineMatcher make(std::string_view pattern, bool buffer_safe) {
  auto regex = regex::Regex::compile(pattern, {.multiline = true});
  EXPECT_TRUE(regex) << pattern;
  return LineMatcher(std::move(*regex), buffer_safe);
}

// Expects the search to run to the end, so the data must not hold anything that stops it early,
// such as a NUL byte.
std::vector<std::pair<std::uint64_t, std::string>> lines_of(std::string_view pattern, std::string_view data,
                                                            bool buffer_safe) {
  auto matcher = make(pattern, buffer_safe);
  FileSearcher searcher(matcher);
  Lines sink;
  const auto outcome = searcher.search_bytes(data, sink);
  EXPECT_EQ(outcome.stop, Outcome::Stop::none);
  return sink.seen;
}

TEST(BufferSafety, Table) {
  struct Case {
    const char* pattern;
    bool safe;
  };
  // The check reads the pattern's text and leans towards false: "[$]" is refused although the
  // dollar is literal inside a class, while an escaped or \Q-quoted dollar passes, even when the
  // quote is not closed.
  const Case cases[] = {
      {"foo", true},         {"^foo", true},       {"foo$", false},        {"a\\$", true},
      {"\\bword\\b", true},  {"(?i)x", true},      {"(?i:x)", true},       {"(?-i)x", false},
      {"(?=x)", false},      {"(?!x)", false},     {"(?<=x)y", false},     {"(?<!x)y", false},
      {"(?<name>x)", true},  {"(?:a|b)", true},    {"\\Ax", false},        {"x\\z", false},
      {"\\Qa$b\\E", true},   {"\\Qa$b", true},     {"(*CR)x", false},      {"[$]", false},
      {"a\\s+b", true},      {"(?s).", true},      {"(?m)x", true},        {"(?^)x", false},
  };
  for (const auto& c : cases) EXPECT_EQ(pattern_is_buffer_safe(c.pattern), c.safe) << c.pattern;
}

TEST(FileSearcher, BufferAndLineModesReportTheSameLines) {
  std::mt19937 random(3);
  const std::vector<std::string> pieces = {"ab", "a", "b", " ", "\n", "\r\n", "é", "x\ty", "ab ab", "\r"};
  // "a\s+b" and "[^a]+" can match across a newline when run over a whole buffer, as in "a\nb".
  // Such a match belongs to no single line, so the buffer mode must not report more than the line
  // mode does. "x*" matches the empty string and so covers lines without an x.
  const std::vector<std::string> patterns = {"ab", "a\\s+b", "^b", "\\bab\\b", "b.a", "x*", "é+", "[^a]+", "a\\sb"};
  for (int round = 0; round < 300; ++round) {
    std::string data;
    for (int k = static_cast<int>(random() % 30); k > 0; --k) data += pieces[random() % pieces.size()];
    for (const auto& pattern : patterns) {
      ASSERT_TRUE(pattern_is_buffer_safe(pattern));
      EXPECT_EQ(lines_of(pattern, data, true), lines_of(pattern, data, false)) << pattern << " in " << data;
    }
  }
}

TEST(FileSearcher, LineNumbersAndOffsets) {
  auto matcher = make("x", true);
  FileSearcher searcher(matcher);
  class Offsets : public LineSink {
   public:
    std::vector<std::uint64_t> numbers, offsets;
    bool line(const Line& line, regex::Matcher&) override {
      numbers.push_back(line.number);
      offsets.push_back(line.offset);
      return true;
    }
  } sink;
  searcher.search_bytes("a\nx\n\nbx\r\nx", sink);
  EXPECT_EQ(sink.numbers, (std::vector<std::uint64_t>{2, 4, 5}));
  EXPECT_EQ(sink.offsets, (std::vector<std::uint64_t>{2, 5, 9}));
}

// Each helper call writes its contents to the same name "f" in the temporary tree, so a test can
// call it repeatedly, but only the latest contents exist on disk.
class FileCase : public ::testing::Test {
 protected:
  std::vector<std::pair<std::uint64_t, std::string>> stream(const std::string& contents, std::string_view pattern,
                                                            Outcome::Stop expected = Outcome::Stop::none,
                                                            std::uint64_t size_hint = 0) {
    tree_.file("f", contents);
    const int fd = ::open(tree_.path("f").c_str(), O_RDONLY | O_CLOEXEC);
    // The pattern is taken as buffer safe without a check, so callers must pass one for which that
    // holds.
    auto matcher = make(pattern, true);
    FileSearcher searcher(matcher);
    Lines sink;
    const auto outcome = searcher.search_fd(fd, sink, size_hint);
    ::close(fd);
    EXPECT_EQ(outcome.stop, expected);
    return sink.seen;
  }
  // The lines of a literal's search with and without its prefilter, which must agree.
  std::vector<std::pair<std::uint64_t, std::string>> stream_literal(const std::string& contents, std::string_view literal,
                                                                    Outcome::Stop expected) {
    tree_.file("f", contents);
    // The literal is compiled without escaping, so it must hold no regex metacharacters.
    auto regex = regex::Regex::compile(literal, {.multiline = true});
    EXPECT_TRUE(regex);
    // This matcher has to be built before the other one, which moves the regex away.
    const LineMatcher with(*regex, true, LiteralPrefilter::for_literal(literal, false));
    // Without a prefilter both runs would be the same search and their agreement would prove
    // nothing.
    EXPECT_TRUE(with.prefilter());
    const LineMatcher without(std::move(*regex), true);
    std::vector<std::pair<std::uint64_t, std::string>> seen[2];
    for (int i = 0; i < 2; ++i) {
      // Opened anew for each run, since the first search leaves the file offset behind it.
      const int fd = ::open(tree_.path("f").c_str(), O_RDONLY | O_CLOEXEC);
      FileSearcher searcher(i == 0 ? with : without);
      Lines sink;
      EXPECT_EQ(searcher.search_fd(fd, sink).stop, expected) << (i == 0 ? "with" : "without") << " the prefilter";
      ::close(fd);
      seen[i] = std::move(sink.seen);
    }
    EXPECT_EQ(seen[0], seen[1]);
    return seen[0];
  }
  zov::testing::TempTree tree_;
};

TEST_F(FileCase, StreamsLinesAcrossBlocks) {
  std::string text;
  std::vector<std::pair<std::uint64_t, std::string>> expected;
  // About 189 KB of text, so it spans several blocks. The step of 997 is prime, which puts the
  // twenty needles at unrelated places within the blocks.
  for (int i = 1; i <= 20000; ++i) {
    const std::string line = (i % 997 == 0 ? "needle " : "hay ") + std::to_string(i);
    text += line + "\n";
    if (i % 997 == 0) expected.emplace_back(i, line);
  }
  EXPECT_EQ(stream(text, "needle"), expected);
  // The extra line has no newline, so it is reported only if the rest left at the end of the file
  // is searched too.
  EXPECT_EQ(stream(text + "needle at the end", "needle").back(), (std::pair<std::uint64_t, std::string>{20001, "needle at the end"}));
}

TEST_F(FileCase, LongLinesGrowTheBuffer) {
  // The line is 400,006 bytes long, several blocks, and has its match deep inside, so it must be
  // gathered whole before it is reported.
  const std::string line = std::string(300000, 'a') + "needle" + std::string(100000, 'b');
  const std::string text = "first\n" + line + "\nlast needle\n";
  // The size hint only sizes the buffer: none, the true size, too small, too large.
  for (const std::uint64_t hint : {std::uint64_t{0}, std::uint64_t{text.size()}, std::uint64_t{10}, std::uint64_t{1} << 40}) {
    SCOPED_TRACE(hint);
    const auto seen = stream(text, "needle", Outcome::Stop::none, hint);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].first, 2u);
    EXPECT_EQ(seen[0].second.size(), line.size());
    EXPECT_EQ(seen[1].first, 3u);
  }
}

TEST_F(FileCase, ALineBeyondTheLimitEndsTheFile) {
  stream("needle\n" + std::string(kMaxLineBytes + 10, 'a'), "needle", Outcome::Stop::line_too_long);
}

TEST_F(FileCase, NulStopsAtItsBlock) {
  EXPECT_TRUE(stream(std::string("needle\nmore\0\n", 13), "needle", Outcome::Stop::binary).empty());
  std::string text = "needle first\n";
  while (text.size() < 3 * kBlockBytes) text += "filler line\n";
  text += std::string("\0", 1) + "needle after\n";
  // The first needle lies in a block before the NUL's and is kept, while the one after the NUL is
  // dropped.
  const auto seen = stream(text, "needle", Outcome::Stop::binary);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].second, "needle first");
}

// Nothing of the block holding a NUL is searched, everything before it is: a NUL at either edge of
// a block, at the first and the last byte, after a match in its block, inside a line longer than a
// block and right after one.
TEST_F(FileCase, NulAtBlockEdges) {
  // 16-byte lines: the blocks end on line ends, so the b-th block holds lines 4096 (b - 1) + 1 to
  // 4096 b; every thousandth line holds the needle.
  constexpr std::size_t kLinesPerBlock = kBlockBytes / 16;
  std::string text;
  for (std::size_t i = 1; i <= 3 * kLinesPerBlock + 10; ++i) {
    // Sixteen characters and the terminator: six for the word, a space, eight digits and the
    // newline. Both words need the same length, or the lines would drift off the block ends.
    char line[17];
    std::snprintf(line, sizeof line, "%s %08zu\n", i % 1000 == 1 ? "needle" : "hay..!", i);
    text += line;
  }
  auto needles_through = [](std::uint64_t last_line) {
    std::vector<std::pair<std::uint64_t, std::string>> lines;
    for (std::uint64_t i = 1; i <= last_line; i += 1000) lines.emplace_back(i, "needle " + std::string(8 - std::to_string(i).size(), '0') + std::to_string(i));
    return lines;
  };
  // Each pair is the NUL's offset and the last line still searched. Moving the NUL by one byte,
  // from 2 * kBlockBytes - 1 to 2 * kBlockBytes, takes it from the second block into the third and
  // so adds the second block's lines.
  const std::pair<std::size_t, std::uint64_t> cases[] = {
      {0, 0},
      {16 * 1000 + 9, 0},  // after the first match of its block
      {kBlockBytes - 1, 0},
      {kBlockBytes, kLinesPerBlock},
      {2 * kBlockBytes - 1, kLinesPerBlock},
      {2 * kBlockBytes, 2 * kLinesPerBlock},
      {text.size() - 1, 3 * kLinesPerBlock},
  };
  for (const auto& [at, through] : cases) {
    SCOPED_TRACE(at);
    std::string binary = text;
    binary[at] = '\0';
    EXPECT_EQ(stream_literal(binary, "needle", Outcome::Stop::binary), needles_through(through));
  }
  EXPECT_EQ(stream_literal(text, "needle", Outcome::Stop::none), needles_through(3 * kLinesPerBlock + 10));

  // A line of three blocks with a match at its start.
  const std::string head = "needle first\n";
  const std::string line = "needle " + std::string(3 * kBlockBytes, 'x');
  const std::string tail = "\nneedle last\n";
  const std::string whole = head + line + tail;
  const std::vector<std::pair<std::uint64_t, std::string>> all = {{1, "needle first"}, {2, line}, {3, "needle last"}};
  EXPECT_EQ(stream_literal(whole, "needle", Outcome::Stop::none), all);
  for (const std::size_t at : {head.size() + kBlockBytes, head.size() + 2 * kBlockBytes + 100, head.size() + line.size() + 3,
                               whole.size() - 1}) {
    SCOPED_TRACE(at);
    std::string binary = whole;
    binary[at] = '\0';
    // The long line starts in the first block but ends in the fourth. Each of these NULs comes
    // before or in the block where it ends, so it is not reported even though its match lies near
    // its start.
    EXPECT_EQ(stream_literal(binary, "needle", Outcome::Stop::binary), std::vector(all.begin(), all.begin() + 1));
  }
}

TEST_F(FileCase, ByteOrderMarks) {
  EXPECT_EQ(stream("\xEF\xBB\xBF" "needle\nx needle\n", "^needle"), (std::vector<std::pair<std::uint64_t, std::string>>{{1, "needle"}}));
  // UTF-16 with a surrogate pair (U+1F600), both byte orders.
  const std::string le("\xFF\xFEn\0e\0\n\0\x3D\xD8\x00\xDE" "a\0\n\0", 16);
  const std::string be("\xFE\xFF\0n\0e\0\n\xD8\x3D\xDE\x00\0a\0\n", 16);
  // The zero bytes of UTF-16 must not count as binary, and the reported text is UTF-8: the
  // surrogate pair D83D DE00 comes back as the four bytes F0 9F 98 80.
  for (const auto& file : {le, be}) {
    EXPECT_EQ(stream(file, "a"), (std::vector<std::pair<std::uint64_t, std::string>>{{2, "\xF0\x9F\x98\x80" "a"}}));
  }
  // An unpaired surrogate and an odd last byte become U+FFFD.
  EXPECT_EQ(stream(std::string("\xFF\xFE\x00\xD8x\0y", 7), "x"),
            (std::vector<std::pair<std::uint64_t, std::string>>{{1, "\xEF\xBF\xBDx\xEF\xBF\xBD"}}));
}

TEST_F(FileCase, SinkStopsTheSearch) {
  tree_.file("f", "a1\na2\na3\n");
  const int fd = ::open(tree_.path("f").c_str(), O_RDONLY | O_CLOEXEC);
  auto matcher = make("a", true);
  FileSearcher searcher(matcher);
  Lines sink;
  sink.stop_after = 2;
  EXPECT_EQ(searcher.search_fd(fd, sink).stop, Outcome::Stop::sink);
  ::close(fd);
  // The third line matches too but is not recorded, since the search ended at the second.
  EXPECT_EQ(sink.seen.size(), 2u);
}

}  // namespace
}  // namespace zov::textsearch
