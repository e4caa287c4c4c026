// Random edit sets applied by fs.textEdits.compute, against Python doing the same and hashlib.

#include <gtest/gtest.h>

#include <random>

#include "process.hpp"
#include "request_types/text_edit_records.hpp"
#include "zov/core/crypto.hpp"

namespace zov::server::records {
namespace {

std::string hex(std::string_view bytes) { return to_hex({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()}); }

// Each round builds a random text and a valid set of edits and applies them here. One Python
// process then repeats all rounds, and the results are compared line by line.
TEST(ComputeTextEdits, RandomEditSetsAgreeWithPython) {
  // A fixed seed gives the same sequence of draws on every run.
  std::mt19937 random(5);
  // Characters of one, two and three bytes, so byte offsets and character counts drift apart.
  // "\r\n" is two characters, and an edit may fall between them.
  const std::vector<std::string> alphabet = {"a", "b", "\n", "é", " ", "€", "\r\n"};
  std::vector<std::string> args;
  std::vector<TextEditsResult> ours;
  for (int round = 0; round < 150; ++round) {
    std::string text;
    for (int k = static_cast<int>(random() % 40); k > 0; --k) text += alphabet[random() % alphabet.size()];
    // Character boundaries, then non-overlapping ranges between them, in shuffled order.
    std::vector<std::uint64_t> bounds{0};
    for (std::size_t i = 1; i <= text.size(); ++i) {
      // A byte of the form 10xxxxxx continues a character. In "é", C3 A9, there is a boundary
      // before C3 but none before A9. The end of the text counts as a boundary as well.
      if (i == text.size() || (static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) bounds.push_back(i);
    }
    std::vector<TextEdit> edits;
    // Moving on by one to three boundaries keeps the starts distinct and the ranges apart, though
    // neighbours may touch. An empty text has a single boundary and gets no edits.
    for (std::size_t i = 0; i + 1 < bounds.size(); i += 1 + random() % 3) {
      const std::uint64_t start = bounds[i];
      // About one range in three is empty, which makes the edit an insertion.
      const std::uint64_t end = random() % 3 == 0 ? start : bounds[i + 1];
      std::string replacement;
      for (int k = static_cast<int>(random() % 3); k > 0; --k) replacement += alphabet[random() % alphabet.size()];
      if (random() % 4 == 0) replacement = text.substr(start, end - start);  // unchanged, not counted
      edits.push_back({start, end, text.substr(start, end - start), replacement});
    }
    // The request may list its edits in any order; offsets refer to the original text.
    std::shuffle(edits.begin(), edits.end(), random);
    auto result = compute_text_edits({"TextEditsRequest", 1, text, sha256_hex(text), edits});
    ASSERT_TRUE(result) << text_edit_code(result.error());
    ours.push_back(*result);
    // One argument per round: the text in hex, then start:end:replacement for each edit. Replacing
    // the "a" of "ab" by "b" gives "6162 0:1:62", for which Python prints 6262, the two hashes, 1
    // and 1.
    std::string spec = hex(text);
    for (const auto& e : edits) spec += " " + std::to_string(e.start_byte) + ":" + std::to_string(e.end_byte) + ":" + hex(e.replacement);
    args.push_back(spec);
  }
  const auto lines = zov::testing::run_python(R"(
import hashlib, sys
for arg in sys.argv[1:]:
    parts = arg.split(' ')
    text = bytes.fromhex(parts[0])
    edits = sorted((int(s), int(e), bytes.fromhex(r)) for s, e, r in (p.split(':') for p in parts[1:]))
    out, at, applied = b'', 0, 0
    for s, e, r in edits:
        out += text[at:s] + r
        at = e
        applied += r != text[s:e]
    out += text[at:]
    print(out.hex(), hashlib.sha256(text).hexdigest(), hashlib.sha256(out).hexdigest(), int(out != text), applied)
)",
                                              args);
  // Must stop the test on a mismatch, since the loop indexes lines by round.
  ASSERT_EQ(lines.size(), ours.size());
  for (std::size_t i = 0; i < ours.size(); ++i) {
    const auto& r = ours[i];
    // The changed flag compares whole texts, while the count looks at single edits. In "aa",
    // deleting the first letter and inserting "a" after it counts two edits yet changes nothing.
    EXPECT_EQ(hex(r.content) + " " + r.source_sha256 + " " + r.content_sha256 + " " + (r.changed ? "1" : "0") + " " +
                  std::to_string(r.applied_edits),
              lines[i])
        << args[i];
  }
}

TEST(ComputeTextEdits, ResultRecord) {
  const std::string text = "abc";
  // The replacement equals the text it covers, so the edit is accepted but not counted.
  auto same = compute_text_edits({"TextEditsRequest", 1, text, sha256_hex(text), {{0, 3, "abc", "abc"}}});
  ASSERT_TRUE(same);
  EXPECT_FALSE(same->changed);
  EXPECT_EQ(same->applied_edits, 0u);
  EXPECT_EQ(same->content_sha256, same->source_sha256);
  auto json = *same->to_reply();
  EXPECT_EQ(to_compact(json), R"({"appliedEdits":0,"changed":false,"content":"abc","contentSha256":")" +
                                  sha256_hex(text) + R"(","dto":"TextEditsResult","sourceSha256":")" + sha256_hex(text) +
                                  R"(","version":1})");
}

}  // namespace
}  // namespace zov::server::records
