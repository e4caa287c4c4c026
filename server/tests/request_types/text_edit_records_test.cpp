/*
 * Pins how the text-edit requests decode from JSON and in which order their checks refuse them.
 * Decoding rows compare the full text that `from_value_text` gives, either "ok" with the
 * re-encoded request or the bare error message. The check tests pass each result through
 * `outcome`, so that a success and a refusal code can stand in the same table column. Requests are
 * built valid first and then spoiled in one place, or in two where a row is about which check
 * speaks first.
 */
#include "request_types/text_edit_records.hpp"

#include <gtest/gtest.h>

#include <cctype>

#include "outcome.hpp"
#include "zov/core/crypto.hpp"

namespace zov::server::records {
namespace {

using namespace testing;

// Decoding looks only at shape and number ranges: "x" passes as a hash and version 2 passes as a
// version, since both are left to the checks tested further down. The "ok" text lists its keys
// alphabetically, whatever their order in the input.
TEST(TextEditRecords, Decoding) {
  const std::string edit = R"({"startByte":0,"endByte":0,"expectedText":"","replacement":"a"})";
  // Both arguments are pasted in as raw JSON rather than as quoted strings, so a row can put a map
  // where the list belongs or a number that doesn't fit its type.
  const auto request = [&](std::string_view edits, std::string_view version = "1") {
    return R"({"dto":"TextEditsRequest","version":)" + std::string(version) +
           R"(,"content":"","expectedSha256":"x","edits":)" + std::string(edits) + "}";
  };
  // An edit may be an object or an array in field order, and the first two rows expect the same
  // output from both. A short array names the struct and its length, while a long one is refused
  // for its extra elements. 65536 is one past the largest u16, and byte offsets refuse negative
  // and fractional numbers.
  const std::vector<Row> rows = {
      {request("[" + edit + "]"),
       R"(ok {"content":"","dto":"TextEditsRequest","edits":[{"endByte":0,"expectedText":"","replacement":"a","startByte":0}],)"
       R"("expectedSha256":"x","version":1})"},
      {request(R"([[0,0,"","a"]])"),
       R"(ok {"content":"","dto":"TextEditsRequest","edits":[{"endByte":0,"expectedText":"","replacement":"a","startByte":0}],)"
       R"("expectedSha256":"x","version":1})"},
      {request(R"([[0,0,""]])"), "invalid length 3, expected struct TextEdit with 4 elements"},
      {request(R"([[0,0,"","a",1]])"), "invalid length 5, expected fewer elements in array"},
      {request(R"([{"startByte":0,"endByte":0,"expectedText":"","replacement":"a","x":1}])"),
       "unknown field `x`, expected one of `startByte`, `endByte`, `expectedText`, `replacement`"},
      {request("{}"), "invalid type: map, expected a sequence"},
      {request("[]", "2"), R"(ok {"content":"","dto":"TextEditsRequest","edits":[],"expectedSha256":"x","version":2})"},
      {request("[]", "65536"), "invalid value: integer `65536`, expected u16"},
      {request(R"([{"startByte":-1,"endByte":0,"expectedText":"","replacement":""}])"),
       "invalid value: integer `-1`, expected usize"},
      {request(R"([{"startByte":1.5,"endByte":0,"expectedText":"","replacement":""}])"),
       "invalid type: floating point `1.5`, expected usize"},
      {request(R"([{"startByte":0,"endByte":0,"expectedText":""}])"), "missing field `replacement`"},
      {R"({"dto":"TextEditsRequest","version":1})", "missing field `content`"},
      {R"({"dto":null})", "invalid type: null, expected a string"},
  };
  for (const auto& row : rows) EXPECT_EQ(from_value_text<TextEditsRequest>(row.input), row.expected) << row.input;
  // Array form of a whole request. Each string is a different letter, so two fields read in
  // swapped positions would show up in the named output.
  EXPECT_EQ(from_value_text<PrepareReplaceRequest>(R"(["d",1,"r","p","s","q",false,false,false,"x",[[1,2]]])"),
            R"(ok {"dto":"d","expectedSha256":"s","isCaseSensitive":false,"isRegex":false,"isWholeWords":false,)"
            R"("path":"p","query":"q","ranges":[{"endByte":2,"startByte":1}],"replacement":"x","root":"r","version":1})");
  // A null in the ninth place, the last of the three flags, is an error and doesn't fall back to
  // false.
  EXPECT_EQ(from_value_text<PrepareReplaceRequest>(R"(["d",1,"r","p","s","q",false,false,null,"x",[]])"),
            "invalid type: null, expected a boolean");
  // Six of seven values: the array form can only report a length, where the map form below names
  // the field that is missing.
  EXPECT_EQ(from_value_text<PrepareHunkRequest>(R"(["d",1,"r","p","c","s"])"),
            "invalid length 6, expected struct PrepareHunkRequest with 7 elements");
  EXPECT_EQ(from_value_text<ReverseHunkRequest>(R"(["d",1,"b","c","s",0])"),
            R"(ok {"baseline":"b","content":"c","dto":"d","expectedSha256":"s","hunkIndex":0,"version":1})");
  EXPECT_EQ(from_value_text<DiskEditsRequest>(R"({"dto":"d","version":1,"root":"r","path":"p","expectedSha256":"s"})"),
            "missing field `edits`");
}

// The decoder's own message never shows here: absent parameters and an object of the wrong shape
// give the same fixed text, which differs only between text-edit and disk-edit requests.
TEST(TextEditRecords, PipeRefusalsCarryFixedMessages) {
  EXPECT_EQ(read_text_edit_request<TextEditsRequest>(std::nullopt).error(),
            invalid_params("Invalid text-edit request"));
  EXPECT_EQ(read_text_edit_request<DiskEditsRequest>(std::nullopt).error(), invalid_params("Invalid disk-edit request"));
  EXPECT_EQ(read_text_edit_request<ReverseHunkRequest>(json(R"({"x":1})")).error(),
            invalid_params("Invalid text-edit request"));
  // "s" is no SHA-256 digest, yet the request is read: the value checks come later, in
  // `check_reverse_hunk`.
  EXPECT_TRUE(read_text_edit_request<ReverseHunkRequest>(json(R"(["d",1,"b","c","s",0])")));
}

// The cast to unsigned char matters because `std::toupper` is undefined for negative values, which
// a plain char above 0x7F can have. The tests use it to write hex digests in capitals.
std::string upper(std::string text) {
  for (auto& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// Folds a checked result into one comparable string: the refusal's code, or "ok" followed by the
// new text where the result type carries one.
template <class T>
std::string outcome(const TextEditChecked<T>& checked) {
  // Returning on an error first is what makes `checked->content` below valid to read.
  if (!checked) return std::string(text_edit_code(checked.error()));
  // Has to be `if constexpr`: the branch is then dropped for result types that have no `content`
  // member and would not compile with it.
  if constexpr (std::is_same_v<T, TextEditsResult>) {
    const std::string& text = checked->content;
    // Over 40 bytes only the size is shown, so 384000 letters read "ok 384000 bytes" while "hello
    // there" is compared in full.
    return "ok " + (text.size() > 40 ? std::to_string(text.size()) + " bytes" : text);
  } else {
    return "ok";
  }
}

TEST(TextEditChecks, CodesAndPipeRefusals) {
  // The position in this list is the numeric value of the enumerator, because the loop casts the
  // index to `TextEditCode`. A code put in the middle of the enum has to go in the same place
  // here.
  const std::vector<std::string> codes = {
      "textEdit.invalidContract", "textEdit.limitExceeded", "textEdit.invalidHash",   "textEdit.staleContent",
      "textEdit.invalidRange",    "textEdit.overlap",       "textEdit.expectedTextMismatch", "textEdit.unavailable",
      "textEdit.invalidPath",     "textEdit.unsupportedEncoding", "textEdit.io"};
  for (std::size_t i = 0; i < codes.size(); ++i) EXPECT_EQ(text_edit_code(static_cast<TextEditCode>(i)), codes[i]);
  // The flag selects the message, false for text edits and true for disk edits; the code passes
  // through unchanged.
  EXPECT_EQ(text_edit_failure(TextEditCode::overlap, false), refusal("textEdit.overlap", "Text-edit validation failed"));
  EXPECT_EQ(text_edit_failure(TextEditCode::io, true), refusal("textEdit.io", "Disk-edit validation or write failed"));
}

// `name` labels a failing row, since the request itself can hold hundreds of kilobytes.
struct ComputeRow {
  std::string name;
  TextEditsRequest request;
  std::string expected;
};

TextEditsRequest compute_request(std::string content, std::vector<TextEdit> edits) {
  // Hashed before `content` is moved into the request: the braces evaluate left to right, so
  // hashing inside them would read a moved-from string.
  const std::string hash = sha256_hex(content);
  return {"TextEditsRequest", 1, std::move(content), hash, std::move(edits)};
}

// The rows fix an order of refusal: contract, sizes, form of the hash, its match with the content,
// then the edits. Each edit is taken through range, overlap and expected text before the next one,
// so {0, 1, "x"} reports its mismatch although the edit after it lies out of range. All edit texts
// are summed before any of this.
TEST(TextEditChecks, Compute) {
  const std::string text = "hello w\u00f6rld";  // 12 bytes: the o with umlaut takes 7 and 8
  // Takes the request by value, so `change` spoils a copy and the other rows keep their valid one.
  const auto with = [](TextEditsRequest request, auto change) {
    change(request);
    return request;
  };
  // Ten thousand empty inserts, each at its own offset. Two inserts at the same offset count as an
  // overlap, which would hide the limit being tested.
  std::vector<TextEdit> inserts(10000);
  for (std::size_t i = 0; i < inserts.size(); ++i) inserts[i] = {i, i, "", ""};
  const std::string big(384000, 'a');
  // Offsets refer to the original text, so inserting "> " at 0 doesn't shift the edit at 6. Edits
  // may touch: (0,3) then (3,3) gives "HEL+lo". Two that start at the same offset overlap even
  // when one of them is empty. Byte 8 is the second half of the ö, so a range may neither start
  // nor end there, even if the expected bytes match. In the last row the content is at its limit
  // and the edit adds one byte, so only the size of the result can refuse it.
  const std::vector<ComputeRow> rows = {
      {"edits in any order", compute_request(text, {{6, 12, "w\u00f6rld", "there"}, {0, 0, "", "> "}}), "ok > hello there"},
      {"no edits", compute_request(text, {}), "ok " + text},
      {"dto in other case", with(compute_request(text, {}), [](auto& r) { r.dto = "textEditsRequest"; }),
       "textEdit.invalidContract"},
      {"version 2", with(compute_request(text, {}), [](auto& r) { r.version = 2; }), "textEdit.invalidContract"},
      {"384000 bytes", compute_request(big, {}), "ok 384000 bytes"},
      {"384001 bytes", compute_request(big + "a", {}), "textEdit.limitExceeded"},
      {"size before hash", with(compute_request(big + "a", {}), [](auto& r) { r.expected_sha256 = "x"; }),
       "textEdit.limitExceeded"},
      {"10000 edits", compute_request(big, inserts), "ok 384000 bytes"},
      {"10001 edits", with(compute_request(big, inserts), [](auto& r) { r.edits.push_back({10000, 10000, "", ""}); }),
       "textEdit.limitExceeded"},
      {"hash of 63", with(compute_request(text, {}), [](auto& r) { r.expected_sha256.pop_back(); }), "textEdit.invalidHash"},
      {"hash not hex", with(compute_request(text, {}), [](auto& r) { r.expected_sha256[0] = 'g'; }), "textEdit.invalidHash"},
      {"hash in capitals", with(compute_request(text, {}), [](auto& r) { r.expected_sha256 = upper(r.expected_sha256); }),
       "ok " + text},
      {"stale hash", with(compute_request(text, {}), [](auto& r) { r.expected_sha256 = sha256_hex("other"); }),
       "textEdit.staleContent"},
      {"(5,5) and (5,5)", compute_request(text, {{5, 5, "", "a"}, {5, 5, "", "b"}}), "textEdit.overlap"},
      {"(3,5) and (3,3)", compute_request(text, {{3, 5, "lo", ""}, {3, 3, "", "x"}}), "textEdit.overlap"},
      {"(0,3) and (3,3)", compute_request(text, {{3, 3, "", "+"}, {0, 3, "hel", "HEL"}}), "ok HEL+lo w\u00f6rld"},
      {"(3,3) and (4,6)", compute_request(text, {{4, 6, "o ", "O_"}, {3, 3, "", "+"}}), "ok hel+lO_w\u00f6rld"},
      {"(1,4) and (2,6)", compute_request(text, {{1, 4, "ell", ""}, {2, 6, "llo ", ""}}), "textEdit.overlap"},
      {"start inside a character", compute_request(text, {{8, 9, "", ""}}), "textEdit.invalidRange"},
      {"end inside a character", compute_request(text, {{6, 8, "w\xc3", ""}}), "textEdit.invalidRange"},
      {"end at the length", compute_request(text, {{12, 12, "", "!"}}), "ok hello w\u00f6rld!"},
      {"past the length", compute_request(text, {{12, 13, "", ""}}), "textEdit.invalidRange"},
      {"start after end", compute_request(text, {{4, 3, "", ""}}), "textEdit.invalidRange"},
      {"other expected text", compute_request(text, {{0, 5, "HELLO", ""}}), "textEdit.expectedTextMismatch"},
      {"expected text of other length", compute_request(text, {{0, 5, "hell", ""}}), "textEdit.expectedTextMismatch"},
      {"range checked before the text", compute_request(text, {{8, 9, "x", ""}}), "textEdit.invalidRange"},
      {"overlap checked before the text", compute_request(text, {{0, 2, "he", ""}, {1, 2, "x", ""}}), "textEdit.overlap"},
      {"edits checked one by one", compute_request(text, {{0, 1, "x", ""}, {20, 20, "", ""}}),
       "textEdit.expectedTextMismatch"},
      {"edit texts of 768000 bytes", compute_request(big, {{0, 384000, big, std::string(384000, 'b')}}), "ok 384000 bytes"},
      {"edit texts of 768001 bytes", compute_request(big, {{0, 384000, big, std::string(384001, 'b')}}),
       "textEdit.limitExceeded"},
      {"edit texts summed before the text", compute_request(big, {{0, 0, "", std::string(400000, 'b')},
                                                                  {1, 384000, std::string(383999, 'x'), ""}}),
       "textEdit.limitExceeded"},
      {"size before range", compute_request(big, {{0, 0, "", std::string(768001, 'b')}, {1, 0, "", ""}}),
       "textEdit.limitExceeded"},
      {"result of 384001 bytes", compute_request(big, {{0, 0, "", "b"}}), "textEdit.limitExceeded"},
  };
  for (const auto& row : rows) EXPECT_EQ(outcome(compute_text_edits(row.request)), row.expected) << row.name;
  // fs.textEdits.apply runs the same checks on the file's text.
  EXPECT_EQ(outcome(apply_text_edits(text, upper(sha256_hex(text)), {{0, 5, "hello", "bye"}})), "ok bye w\u00f6rld");
  // The empty hash and empty edit list pass, because `check_contract` judges the name and version
  // here. The name must be that of the request's own type: another valid request's name is refused
  // below.
  EXPECT_EQ(check_contract(DiskEditsRequest{"DiskEditsRequest", 1, "/r", "f", "", {}}).has_value(), true);
  EXPECT_EQ(check_contract(DiskEditsRequest{"TextEditsRequest", 1, "/r", "f", "", {}}).error(), TextEditCode::invalid_contract);
}

TEST(TextEditChecks, ReverseAndPrepareHunk) {
  const std::string content = "b\n";
  // Runs the check at once, so the `input` of a row below already is the outcome and not a
  // request. Version and hunk index are fixed at 1 and 0.
  const auto reverse = [&](std::string dto, std::string baseline, std::string text, std::string hash) {
    return outcome(check_reverse_hunk({std::move(dto), 1, std::move(baseline), std::move(text), std::move(hash), 0}));
  };
  const std::string big(384001, 'a');
  // Rows with two faults show the order: an oversized text wins over a NUL byte in the baseline,
  // and a NUL byte wins over a bad hash. A digest one character short is simply stale here, where
  // `compute_text_edits` calls it an invalid hash. The explicit lengths keep the NUL bytes, since
  // a string built from a bare literal would stop at them.
  const std::vector<Row> rows = {
      {reverse("ReverseHunkRequest", "a\n", content, sha256_hex(content)), "ok"},
      {reverse("ReverseHunkRequest", "a\n", content, upper(sha256_hex(content))), "ok"},
      {reverse("PrepareHunkRequest", "a\n", content, sha256_hex(content)), "textEdit.invalidContract"},
      {reverse("ReverseHunkRequest", big, content, sha256_hex(content)), "textEdit.limitExceeded"},
      {reverse("ReverseHunkRequest", std::string("\0", 1), big, sha256_hex(big)), "textEdit.limitExceeded"},
      {reverse("ReverseHunkRequest", std::string("a\0", 2), content, "x"), "textEdit.unsupportedEncoding"},
      {reverse("ReverseHunkRequest", "a", std::string("b\0", 2), sha256_hex(std::string("b\0", 2))),
       "textEdit.unsupportedEncoding"},
      {reverse("ReverseHunkRequest", "a", content, sha256_hex(content).substr(1)), "textEdit.staleContent"},
      {reverse("ReverseHunkRequest", "a", content, sha256_hex("a")), "textEdit.staleContent"},
  };
  for (const auto& row : rows) EXPECT_EQ(row.input, row.expected);
  // Both texts are empty and the hash fits them, which leaves the version as the only ground for
  // refusal.
  ReverseHunkRequest version_two{"ReverseHunkRequest", 2, "", "", sha256_hex(""), 0};
  EXPECT_EQ(outcome(check_reverse_hunk(version_two)), "textEdit.invalidContract");

  // Forty hex digits. Capitals are accepted; 39 digits, 41 digits or a leading "g" are refused as
  // a broken contract, with no code of their own.
  const std::string commit = "0123456789abcdef0123456789abcdef01234567";
  const auto hunk = [](std::string dto, std::uint16_t version, std::string commit) {
    return outcome(check_prepare_hunk({std::move(dto), version, "/r", "f", std::move(commit), "s", 0}));
  };
  EXPECT_EQ(hunk("PrepareHunkRequest", 1, commit), "ok");
  EXPECT_EQ(hunk("PrepareHunkRequest", 1, upper(commit)), "ok");
  EXPECT_EQ(hunk("PrepareHunkRequest", 1, commit.substr(1)), "textEdit.invalidContract");
  EXPECT_EQ(hunk("PrepareHunkRequest", 1, commit + "0"), "textEdit.invalidContract");
  EXPECT_EQ(hunk("PrepareHunkRequest", 1, "g" + commit.substr(1)), "textEdit.invalidContract");
  EXPECT_EQ(hunk("PrepareHunkRequest", 2, commit), "textEdit.invalidContract");
  EXPECT_EQ(hunk("ReverseHunkRequest", 1, commit), "textEdit.invalidContract");
}

// Two stages: `check_prepare_replace` needs only the request, while `check_replace_ranges` also
// takes the text and compares hash and offsets with it.
TEST(TextEditChecks, PrepareReplace) {
  const std::string text = "a\u00e9b a\u00e9b";  // 9 bytes: the e with acute takes 1 and 2, and 6 and 7
  const auto request = [&](std::vector<ReplaceRange> ranges) {
    return PrepareReplaceRequest{"PrepareReplaceRequest", 1, "/r", "f", sha256_hex(text), "a", false, false, false, "x",
                                 std::move(ranges)};
  };
  const auto with = [](PrepareReplaceRequest r, auto change) {
    change(r);
    return r;
  };
  // 700 ranges are the most a request may have. They are all the same range, and still pass at
  // this stage because repeats are looked for only once the text is known.
  const std::vector<ReplaceRange> seven_hundred(700, ReplaceRange{0, 1});
  // An empty query with no ranges reports the contract, so that check comes before the count. No
  // ranges at all is reported as a limit, like 701. Query and replacement may each hold 384000
  // bytes.
  const std::vector<std::pair<PrepareReplaceRequest, std::string>> before_reading = {
      {request({{0, 1}}), "ok"},
      {with(request({{0, 1}}), [](auto& r) { r.dto = "TextEditsRequest"; }), "textEdit.invalidContract"},
      {with(request({{0, 1}}), [](auto& r) { r.version = 0; }), "textEdit.invalidContract"},
      {with(request({{0, 1}}), [](auto& r) { r.query.clear(); }), "textEdit.invalidContract"},
      {with(request({}), [](auto& r) { r.query.clear(); }), "textEdit.invalidContract"},
      {request({}), "textEdit.limitExceeded"},
      {request(seven_hundred), "ok"},
      {with(request(seven_hundred), [](auto& r) { r.ranges.push_back({0, 1}); }), "textEdit.limitExceeded"},
      {with(request({{0, 1}}), [](auto& r) { r.query = std::string(384000, 'q'); }), "ok"},
      {with(request({{0, 1}}), [](auto& r) { r.query = std::string(384001, 'q'); }), "textEdit.limitExceeded"},
      {with(request({{0, 1}}), [](auto& r) { r.replacement = std::string(384001, 'q'); }), "textEdit.limitExceeded"},
  };
  for (const auto& [r, expected] : before_reading) EXPECT_EQ(outcome(check_prepare_replace(r)), expected) << r.query.size();

  // Ranges may come in any order, and a repeat is found even when it isn't next to its twin. (0,2)
  // ends and (2,3) starts inside the first é, while (9,9) is a valid empty range at the end of the
  // text. Unlike in the compute checks, a digest in capitals counts as stale. The last row has a
  // bad range as well as a wrong hash, and the hash is reported.
  const std::vector<std::pair<PrepareReplaceRequest, std::string>> after_reading = {
      {request({{0, 3}, {5, 8}}), "ok"},
      {request({{5, 8}, {0, 3}}), "ok"},
      {request({{9, 9}, {3, 3}}), "ok"},
      {request({{0, 3}, {0, 3}}), "textEdit.invalidContract"},
      {request({{0, 3}, {5, 8}, {0, 3}}), "textEdit.invalidContract"},
      {request({{3, 0}}), "textEdit.invalidContract"},
      {request({{0, 2}}), "textEdit.invalidContract"},
      {request({{2, 3}}), "textEdit.invalidContract"},
      {request({{9, 11}}), "textEdit.invalidContract"},
      {with(request({{0, 3}}), [&](auto& r) { r.expected_sha256 = upper(r.expected_sha256); }), "textEdit.staleContent"},
      {with(request({{0, 2}}), [&](auto& r) { r.expected_sha256 = sha256_hex("other"); }), "textEdit.staleContent"},
  };
  for (const auto& [r, expected] : after_reading) {
    EXPECT_EQ(outcome(check_replace_ranges(r, text)), expected) << to_compact(show(r));
  }
}

}  // namespace
}  // namespace zov::server::records
