/*
 * Checks the JSON text reader at each of its levels: whole documents through parse, single tokens
 * through Reader, string arrays through parse_string_list, and the wording of describe. Acceptance
 * is judged by Python's json on handwritten documents and on a generated corpus, which also runs
 * through the fuzz check. Error texts and positions, number kinds and the depth limit are pinned
 * by tables. Positions are part of the contract, so a change in where the reader stops shows up
 * here even when the verdict stays the same.
 */
#include "zov/core/json_text.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "process.hpp"

// tests/json_text_fuzz.cpp
std::string check_json_text(std::string_view input);

namespace zov::json_text {
namespace {

using namespace std::string_literals;
using json = nlohmann::json;

// Folds success and failure into one string, so that a table can state "ok" or the exact message
// with its position.
std::string outcome(std::string_view text) {
  const auto value = parse(text);
  return value ? "ok" : value.error().to_string();
}

std::string hex(std::string_view bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  // The bytes must be unsigned: where char is signed, 0xC3 would be negative and the shift would
  // index before the table.
  for (const unsigned char byte : bytes) {
    out += digits[byte >> 4];
    out += digits[byte & 0xF];
  }
  return out;
}

// Each bracket pair is one level, so nested(3) is [[[]]] and has depth 3.
std::string nested(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// Python's json as the judge of what is well-formed: NaN and Infinity refused, control
// characters in strings refused (strict=True), duplicate keys accepted. On top of it the
// limits this reader keeps: numbers must fit a double, strings must be valid UTF-8 (no
// lone surrogates from escapes), nesting at most 127 deep.
constexpr const char* kPythonAccepts = R"(
import json, sys

def refuse(text):
    raise ValueError(text)

def finite(text):
    value = float(text)
    if value in (float('inf'), float('-inf')):
        raise ValueError(text)
    return value

def whole(text):
    float(int(text))  # OverflowError beyond the range of a double
    return int(text)

def depth(value):
    deepest, stack = 0, [(value, 1)]
    while stack:
        item, level = stack.pop()
        if isinstance(item, dict):
            item = list(item.values())
        if isinstance(item, list):
            deepest = max(deepest, level)
            stack.extend((child, level + 1) for child in item)
    return deepest

for arg in sys.argv[1:]:
    try:
        text = bytes.fromhex(arg).decode('utf-8')
        value = json.loads(text, parse_constant=refuse, parse_float=finite, parse_int=whole)
        json.dumps(value, ensure_ascii=False).encode('utf-8')
        print(int(depth(value) <= 127))
    except (ValueError, OverflowError, RecursionError):
        print(0)
)";

// Returns one verdict for each document, in order. Documents go out in batches, so the 3000 of the
// generated corpus take eight runs of the script, the last with 200 documents.
std::vector<bool> python_accepts(const std::vector<std::string>& documents) {
  std::vector<bool> verdicts;
  constexpr std::size_t batch = 400;  // keeps the argument list well below the kernel's limit
  for (std::size_t first = 0; first < documents.size(); first += batch) {
    std::vector<std::string> args;
    // Hex is needed because an argument cannot hold a NUL byte, and some documents contain one or
    // are not valid UTF-8.
    for (std::size_t i = first; i < std::min(documents.size(), first + batch); ++i) args.push_back(hex(documents[i]));
    for (const auto& line : testing::run_python(kPythonAccepts, args)) verdicts.push_back(line == "1");
  }
  // ASSERT cannot be used in a function that returns a value, so callers check the size again
  // before they index.
  EXPECT_EQ(verdicts.size(), documents.size());
  return verdicts;
}

// Documents built to be valid, then broken by a few random edits. Deterministic.
const std::vector<std::string>& mutated_corpus() {
  // Built once on first use and shared, so the Python comparison and the fuzz check see the same
  // documents.
  static const std::vector<std::string> corpus = [] {
    std::mt19937 random(20240607);
    // Returns 0 to n - 1. The remainder is taken directly because the results of
    // std::uniform_int_distribution differ between standard libraries. n must not be 0.
    const auto pick = [&](std::size_t n) { return static_cast<std::size_t>(random() % n); };
    // All are valid and finite. 18446744073709551615 is the largest unsigned 64-bit value, and the
    // next entry is one past it.
    const std::vector<std::string> numbers = {"0", "-0", "7", "-12", "3.25", "-0.5e-3", "1E9", "2e+2", "18446744073709551615",
                                              "18446744073709551616", "-9223372036854775808", "1e308", "5e-324"};
    // These are pieces of JSON source, so "\\n" is a backslash and an n in the document. The
    // surrogate pair is a single piece, so an unedited document never has half of it.
    const std::vector<std::string> fragments = {"a", " ", "\\n", "\\\"", "\\\\", "\\/", "\\u00e9", "\xc3\xa9", "\\ud83d\\ude00",
                                             "\xf0\x9f\x98\x80", "\\u0000", "key", "\\t"};
    // A std::function, because the lambda has to call itself by name.
    std::function<std::string(int)> value = [&](int depth) -> std::string {
      // Yields no whitespace or one character. The start is at most 3 in a string of four, so
      // substr cannot throw.
      const auto space = [&] { return std::string(" \n\t\r").substr(pick(4), pick(2)); };
      std::string text;
      // Past depth 3 only the scalar cases remain, which ends the recursion. Strings have two case
      // numbers and so come up twice as often as null.
      switch (pick(depth > 3 ? 5 : 7)) {
        case 0: return "null";
        case 1: return pick(2) ? "true" : "false";
        case 2: return numbers[pick(numbers.size())];
        case 3:
        case 4:
          text = "\"";
          for (std::size_t n = pick(4); n > 0; --n) text += fragments[pick(fragments.size())];
          return text + "\"";
        case 5:
          text = "[" + space();
          // n counts down, so the comma is left out exactly at the last element, where n is 1.
          for (std::size_t n = pick(4); n > 0; --n) text += value(depth + 1) + space() + (n > 1 ? "," : "") + space();
          return text + "]";
        default:
          text = "{" + space();
          for (std::size_t n = pick(4); n > 0; --n) {
            // Keys come from a short list and can repeat within an object, which both readers
            // accept.
            text += "\"" + fragments[pick(fragments.size())] + "\"" + space() + ":" + value(depth + 1) + (n > 1 ? "," : "");
          }
          return text + space() + "}";
      }
    };
    // Mostly characters of the JSON grammar, so that edits stay close to valid text. The last few
    // bytes add a control character and pieces that can break the UTF-8 encoding.
    const std::string bytes = "{}[]:,\"\\ \n0123456789-+.eEtrufalsn\x01\x7f\xc3\xa9\xed\xff";
    std::vector<std::string> out;
    for (int i = 0; i < 3000; ++i) {
      std::string text = value(0);
      const std::size_t edits = i < 500 ? 0 : 1 + pick(3);  // the first ones stay valid
      // A truncation at position 0 empties the text, and pick(0) would then divide by zero, hence
      // the second condition.
      for (std::size_t e = 0; e < edits && !text.empty(); ++e) {
        const std::size_t at = pick(text.size());
        switch (pick(5)) {
          case 0: text.insert(at, 1, bytes[pick(bytes.size())]); break;
          case 1: text.erase(at, 1); break;
          case 2: text[at] = bytes[pick(bytes.size())]; break;
          // Copies up to seven bytes to another place, which makes doubled brackets, commas and
          // split tokens.
          case 3: text.insert(pick(text.size()), text.substr(at, pick(8))); break;
          default: text.resize(at); break;
        }
      }
      out.push_back(std::move(text));
    }
    return out;
  }();
  return corpus;
}

TEST(JsonText, AcceptsWhatPythonAccepts) {
  // The list pairs each limit with its neighbour. An object counts as a level like an array: {"a":
  // ...} around nested(126) is 127 deep and passes, around nested(127) it is 128 and fails. The
  // entries with a NUL byte are built as std::string, since a plain literal would end at that
  // byte.
  const std::vector<std::string> documents = {
      "null", "true", "false", "0", "-0", "-0.0", "1.0", "1e5", "1E+5", "1e-5", "123.456e-7", " \t\r\n[ ] \n",
      "18446744073709551615", "18446744073709551616", "-9223372036854775808", "-9223372036854775809",
      "18446744073709551616.5", "1" + std::string(400, '0'), "1e308", "1e309", "1e400", "-1e400", "1e-400", "0e99999999999",
      "1e99999999999", "1.7976931348623157e308", "1.7976931348623159e308", "4.9e-324",
      "\"\"", "\"\\u00e9\\u20ac\\ud83d\\ude00\"", "\"\\ud800\"", "\"\\udc00\"", "\"\\ud800\\u0041\"", "\"\\ud800\\udbff\"",
      "\"\\ud83d\\ude00\"", "\"\\DBFF\\uDFFF\"", "\"\\uDBFF\\uDFFF\"", "\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\"", "\"\\u0000\"",
      "\"\xc3\x28\"", "\"\xed\xa0\x80\"", "\"\xf4\x90\x80\x80\"", "\"\xc0\xaf\"", "\"\xff\"", "\"\x7f\"",
      "\"a\tb\"", "\"a\nb\"", "\"\x1f\"", "\xef\xbb\xbf{}", "{\"a\":1,\"a\":2}", "{\"\":{\"\":[]}}",
      "[1,2,[3,[4,{\"x\":null}]]]", "NaN", "[Infinity]", "-Infinity", "+1", ".5", "01", "-01", "1.", "1.e3", "1e", "1e+",
      "-", "0x10", "tru", "nul", "[1,]", "{\"a\":1,}", "[,]", "{,}", "{1:2}", "{\"a\" 1}", "[1 2]", "1 2", "[]]", "'a'",
      "\"\\x\"", "\"\\u12\"", "\"\\u12g4\"", "", "   ", "\"abc", "[", "{", "{\"a\":", std::string(1, '\0'), "[1]"s + '\0',
      nested(127), nested(128), "{\"a\":" + nested(126) + "}", "{\"a\":" + nested(127) + "}",
  };
  const auto verdicts = python_accepts(documents);
  ASSERT_EQ(verdicts.size(), documents.size());
  for (std::size_t i = 0; i < documents.size(); ++i) {
    // The document is cut to 80 bytes in the failure message, because some are hundreds of
    // characters long.
    EXPECT_EQ(parse(documents[i]).has_value(), verdicts[i]) << documents[i].substr(0, 80) << " -> " << outcome(documents[i]);
  }
}

TEST(JsonText, MutatedCorpusAgreesWithPython) {
  const auto& corpus = mutated_corpus();
  const auto verdicts = python_accepts(corpus);
  ASSERT_EQ(verdicts.size(), corpus.size());
  // Agreement would prove little if nearly all documents fell on one side, so between 600 and 2400
  // of the 3000 must be accepted.
  std::size_t accepted = 0;
  for (std::size_t i = 0; i < corpus.size(); ++i) {
    EXPECT_EQ(parse(corpus[i]).has_value(), verdicts[i]) << hex(corpus[i]) << " -> " << outcome(corpus[i]);
    accepted += verdicts[i];
  }
  // Both kinds are well represented.
  EXPECT_GT(accepted, corpus.size() / 5);
  EXPECT_LT(accepted, corpus.size() * 4 / 5);
}

TEST(JsonText, FuzzCheckHoldsOverMutatedCorpus) {
  // Refused documents are useful here too: skip_value has to stop with the same error and position
  // as parse.
  for (const auto& text : mutated_corpus()) EXPECT_EQ(check_json_text(text), "") << hex(text);
  // Adds what the corpus does not reach: nesting on both sides of the limit and a long string.
  for (const auto& text : {nested(127), nested(128), "[\"" + std::string(1000, 'x') + "\"]"s}) {
    EXPECT_EQ(check_json_text(text), "");
  }
}

TEST(JsonText, RefusesWithExactMessagesAndPositions) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "EOF while parsing a value at line 1 column 1"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {"\n\n  ", "EOF while parsing a value at line 3 column 2"},
      {"nul", "EOF while parsing a value at line 1 column 3"},
      {"nulx", "expected ident at line 1 column 4"},
      {"[true,fals]", "expected ident at line 1 column 11"},
      {"{\"a\":tru}", "expected ident at line 1 column 9"},
      {"[1,2", "EOF while parsing a list at line 1 column 4"},
      {"[1,2\n", "EOF while parsing a list at line 2 column 1"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"[\n1\n2]", "expected `,` or `]` at line 3 column 1"},
      {"[1;2]", "expected `,` or `]` at line 1 column 3"},
      {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
      {"{\"a\"", "EOF while parsing an object at line 1 column 4"},
      {"{\"a\"\n:1,\n\"b\" 2}", "expected `:` at line 3 column 5"},
      {"{\"a\"}", "expected `:` at line 1 column 5"},
      {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
      {"{\"a\":", "EOF while parsing a value at line 1 column 5"},
      {"{\"a\":1,", "EOF while parsing a value at line 1 column 7"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"[1,\n]", "trailing comma at line 2 column 1"},
      {"[,1]", "expected value at line 1 column 2"},
      {"{,}", "key must be a string at line 1 column 2"},
      {"{\"a\":1,\n  3:4}", "key must be a string at line 2 column 3"},
      {"[1]x", "trailing characters at line 1 column 4"},
      {"[1] \n x", "trailing characters at line 2 column 2"},
      {"\"a\" \"b\"", "trailing characters at line 1 column 5"},
      {"\r\n[\r\n1,\r\n2,\r\nx]", "expected value at line 5 column 1"},
      {"+1", "expected value at line 1 column 1"},
      {".5", "expected value at line 1 column 1"},
      {"'a'", "expected value at line 1 column 1"},
      {"[NaN]", "expected value at line 1 column 2"},
      {"\xef\xbb\xbf[]", "expected value at line 1 column 1"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"-x", "invalid number at line 1 column 2"},
      {"[-Infinity]", "invalid number at line 1 column 3"},
      {"01", "invalid number at line 1 column 2"},
      {"-01", "invalid number at line 1 column 3"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1.e5", "invalid number at line 1 column 3"},
      {"[1.\n]", "invalid number at line 2 column 1"},
      {"1e", "EOF while parsing a value at line 1 column 2"},
      {"1.5e+", "EOF while parsing a value at line 1 column 5"},
      {"1.5e+x", "invalid number at line 1 column 6"},
      {"1e-x", "invalid number at line 1 column 4"},
      {"1e400", "number out of range at line 1 column 5"},
      {"-1e309", "number out of range at line 1 column 6"},
      {"[\n  1e400]", "number out of range at line 2 column 7"},
      {"123456789012345678901234567890e300", "number out of range at line 1 column 34"},
      {"[1e99999999999]", "number out of range at line 1 column 13"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"\"abc\\", "EOF while parsing a string at line 1 column 5"},
      {"\"\\q\"", "invalid escape at line 1 column 3"},
      {"\"\\u00zz\"", "invalid escape at line 1 column 6"},
      {"\"\\u00", "EOF while parsing a string at line 1 column 5"},
      {"\"\\udc00\"", "lone leading surrogate in hex escape at line 1 column 7"},
      {"\"\\ud800\\udbff\"", "lone leading surrogate in hex escape at line 1 column 13"},
      {"\"\\ud800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13"},
      {"\"\\ud800\"", "unexpected end of hex escape at line 1 column 8"},
      {"\"\\ud800\\x\"", "unexpected end of hex escape at line 1 column 9"},
      {"\"\\ud800", "EOF while parsing a string at line 1 column 7"},
      {"\"\\ud800\\", "EOF while parsing a string at line 1 column 8"},
      {"\"tab\there\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 5"},
      {"\"a\nb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 1"},
      {"\"\xff\x01\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"\xc3\x28\"", "invalid unicode code point at line 1 column 4"},
      {"\"ok\xed\xa0\x80\"", "invalid unicode code point at line 1 column 7"},
      {"[\"a\", \"\xf5\x80\x80\x80\"]", "invalid unicode code point at line 1 column 12"},
      {"\"\xe2\x82\\n\"", "invalid unicode code point at line 1 column 6"},
      {"\"\xff", "EOF while parsing a string at line 1 column 2"},
      {"\"\xff\\q\"", "invalid escape at line 1 column 4"},
      {nested(128), "recursion limit exceeded at line 1 column 128"},
      {"{\"a\":" + nested(127) + "}", "recursion limit exceeded at line 1 column 132"},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(outcome(text), expected) << text;
}

TEST(JsonText, ReadsValuesWithTheirNumberKinds) {
  // Whole numbers stay integers while they fit 64 bits and become doubles beyond that. "-0" is a
  // double as well, since an integer would lose the sign. A magnitude too small for a double
  // becomes 0.0, whereas one too large is refused. When a key repeats, the last value stays.
  const std::vector<std::tuple<std::string, std::string, json::value_t>> cases = {
      {"18446744073709551615", "18446744073709551615", json::value_t::number_unsigned},
      {"18446744073709551616", "1.8446744073709552e+19", json::value_t::number_float},
      {"-9223372036854775808", "-9223372036854775808", json::value_t::number_integer},
      {"-9223372036854775809", "-9.223372036854776e+18", json::value_t::number_float},
      {"-0", "-0.0", json::value_t::number_float},
      {"1.0", "1.0", json::value_t::number_float},
      {"25E-1", "2.5", json::value_t::number_float},
      {"18446744073709551616.5", "1.8446744073709552e+19", json::value_t::number_float},
      {"0.1e-400", "0.0", json::value_t::number_float},
      {"1e-99999999999", "0.0", json::value_t::number_float},
      {"[0.1, 5e-324, 1.7976931348623157e308]", "[0.1,5e-324,1.7976931348623157e+308]", json::value_t::array},
      {R"("\"\\\/\b\f\n\r\t\u00e9\u20AC\ud83d\ude00")", R"("\"\\/\b\f\n\r\té€😀")", json::value_t::string},
      {R"({"b":1,"a":{"x":true},"b":[null],"a":false})", R"({"a":false,"b":[null]})", json::value_t::object},
      {" \t\r\n{ \"k\" : [ ] } \n", R"({"k":[]})", json::value_t::object},
  };
  for (const auto& [text, dump, type] : cases) {
    const auto value = parse(text);
    ASSERT_TRUE(value) << text << " -> " << value.error().to_string();
    // The dump compares the value and the type compares its kind: 1 and 1.0 would be equal as
    // numbers but are stored differently.
    EXPECT_EQ(value->dump(), dump) << text;
    EXPECT_EQ(value->type(), type) << text;
  }
  // -0.0 == 0.0 is true, so only the sign bit shows that the sign was kept.
  EXPECT_TRUE(std::signbit(parse("-0")->get<double>()));
}

TEST(JsonText, DepthLimitCountsArraysAndObjects) {
  EXPECT_EQ(outcome(nested(127)), "ok");
  EXPECT_EQ(outcome("[{\"a\":[]}]"), "ok");
  // With a limit of 2 the array and the object are allowed, and the inner array, whose bracket is
  // at column 7, is the third level.
  const auto shallow = parse("[{\"a\":[]}]", 2);
  ASSERT_FALSE(shallow);
  EXPECT_EQ(shallow.error().to_string(), "recursion limit exceeded at line 1 column 7");
  std::string objects;
  for (int i = 0; i < 127; ++i) objects += "{\"a\":";
  // The innermost scalar adds no level, so 127 objects around a number still pass.
  EXPECT_EQ(outcome(objects + "1" + std::string(127, '}')), "ok");
  // Each prefix is five bytes, so 127 of them take 635 and the brace that goes too deep stands at
  // column 636.
  EXPECT_EQ(outcome(objects + "{}" + std::string(127, '}')), "recursion limit exceeded at line 1 column 636");
}

// One token, the reader's value for it and where the reader stands afterwards.
struct Step {
  Token token;
  std::string value;
  // Counted from 1 and pointing at the token's last byte: the key "a" in {"a" ends at column 4,
  // its closing quote.
  std::size_t column;
};

// Asks the reader only for the kind of value that belongs to the token it has just returned.
// Tokens without a value give an empty string. Floats go through std::to_string, which prints six
// decimals, hence "3.500000" for 3.5.
std::string value_of(const Reader& reader, Token token) {
  switch (token) {
    case Token::key:
    case Token::string: return std::string(reader.text());
    case Token::boolean: return reader.boolean() ? "true" : "false";
    case Token::integer: return std::to_string(reader.integer());
    case Token::unsigned_integer: return std::to_string(reader.unsigned_integer());
    case Token::floating: return std::to_string(reader.floating());
    default: return "";
  }
}

TEST(JsonTextReader, YieldsTokensValuesAndPositions) {
  const std::string text = R"({"a": [1, -2, 3.5, "x\ny", true, null], "a": {}} )";
  // The last step is listed twice because next() goes on returning end_of_document, at the same
  // position, once the end is reached.
  const std::vector<Step> steps = {
      {Token::begin_object, "", 1},     {Token::key, "a", 4},           {Token::begin_array, "", 7},
      {Token::unsigned_integer, "1", 8}, {Token::integer, "-2", 12},     {Token::floating, "3.500000", 17},
      {Token::string, "x\ny", 25},      {Token::boolean, "true", 31},   {Token::null, "", 37},
      {Token::end_array, "", 38},       {Token::key, "a", 43},          {Token::begin_object, "", 46},
      {Token::end_object, "", 47},      {Token::end_object, "", 48},    {Token::end_of_document, "", 49},
      {Token::end_of_document, "", 49},
  };
  Reader reader(text);
  for (const auto& step : steps) {
    const auto token = reader.next();
    ASSERT_TRUE(token) << token.error().to_string();
    EXPECT_EQ(*token, step.token) << step.value;
    EXPECT_EQ(value_of(reader, *token), step.value);
    // Checked after each single step, so the position must move with every token and not run ahead
    // to the next one.
    EXPECT_EQ(reader.position(), (Position{1, step.column})) << step.value;
  }
}

TEST(JsonTextReader, LetsADecoderRefuseARepeatedKeyWhereItStands) {
  Reader reader("{\"a\": 1,\n \"a\": 2}");
  std::vector<std::string> seen;
  std::optional<TextError> refused;
  // Shows the loop of a decoder that does its own duplicate check, since the reader itself lets
  // repeated keys through.
  for (auto token = reader.next(); token && *token != Token::end_of_document && !refused; token = reader.next()) {
    if (*token != Token::key) continue;
    if (std::ranges::find(seen, reader.text()) != seen.end()) {
      refused = reader.error_here("duplicate field `" + std::string(reader.text()) + "`");
    }
    // Stored as a copy, because text() speaks for the current token only.
    seen.emplace_back(reader.text());
  }
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->to_string(), "duplicate field `a` at line 2 column 4");
}

TEST(JsonTextReader, SkipValueSkipsNestedValuesAndStillValidates) {
  Reader reader(R"({"skip": [1, {"x": [true, "\u00e9"]}], "keep": 2})");
  EXPECT_EQ(reader.next(), Token::begin_object);
  EXPECT_EQ(reader.next(), Token::key);
  // Called right after a key, this consumes the whole value, so the next token is the following
  // key.
  ASSERT_TRUE(reader.skip_value());
  EXPECT_EQ(reader.next(), Token::key);
  EXPECT_EQ(reader.text(), "keep");
  ASSERT_TRUE(reader.skip_value());  // a scalar is one token
  EXPECT_EQ(reader.next(), Token::end_object);
  EXPECT_EQ(reader.next(), Token::end_of_document);

  Reader broken(R"({"skip": [1, {"x": tru}], "keep": 2})");
  EXPECT_EQ(broken.next(), Token::begin_object);
  EXPECT_EQ(broken.next(), Token::key);
  // Skipped text is validated as strictly as text that is read: the brace after tru, at column 23,
  // is where the literal breaks.
  const auto skipped = broken.skip_value();
  ASSERT_FALSE(skipped);
  EXPECT_EQ(skipped.error().to_string(), "expected ident at line 1 column 23");
  // The reader stays failed with the same error.
  const auto after = broken.next();
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error(), skipped.error());
}

TEST(JsonTextReader, RefusesTrailingCharactersAfterTheValue) {
  Reader reader("\"done\" \n x");
  // The complete value is delivered first; what follows it is looked at only by the next call.
  EXPECT_EQ(reader.next(), Token::string);
  const auto next = reader.next();
  ASSERT_FALSE(next);
  EXPECT_EQ(next.error().to_string(), "trailing characters at line 2 column 2");
}

TEST(JsonText, ReadsStringLists) {
  // An empty error column means success. A scalar of the wrong type is reported at its last byte,
  // but a list or map at the byte before its opening bracket: in ["a",[]] the inner bracket is at
  // column 6 and the error names column 5. With nothing before it on the line, column 1 is used.
  const std::vector<std::tuple<std::string, std::vector<std::string>, std::string>> cases = {
      {R"(["a", "b\n", "\u00e9"])", {"a", "b\n", "\xc3\xa9"}, ""},
      {" [ ] ", {}, ""},
      {"", {}, "EOF while parsing a value at line 1 column 1"},
      {"tru", {}, "EOF while parsing a value at line 1 column 3"},
      {"{}", {}, "invalid type: map, expected a sequence at line 1 column 1"},
      {"  {\"a\":1}", {}, "invalid type: map, expected a sequence at line 1 column 2"},
      {"\"x\"", {}, "invalid type: string \"x\", expected a sequence at line 1 column 3"},
      {"null", {}, "invalid type: null, expected a sequence at line 1 column 4"},
      {"true", {}, "invalid type: boolean `true`, expected a sequence at line 1 column 4"},
      {"-5 ", {}, "invalid type: integer `-5`, expected a sequence at line 1 column 2"},
      {"1.5", {}, "invalid type: floating point `1.5`, expected a sequence at line 1 column 3"},
      {"[\"a\",1]", {}, "invalid type: integer `1`, expected a string at line 1 column 6"},
      {"[\"a\",[]]", {}, "invalid type: sequence, expected a string at line 1 column 5"},
      {"[\"a\",\n {}]", {}, "invalid type: map, expected a string at line 2 column 1"},
      {"[null]", {}, "invalid type: null, expected a string at line 1 column 5"},
      {"[1e16]", {}, "invalid type: floating point `1e16`, expected a string at line 1 column 5"},
      {"[-0]", {}, "invalid type: floating point `-0.0`, expected a string at line 1 column 3"},
      {"[\"a\", x]", {}, "expected value at line 1 column 7"},
      {"[\"a\"", {}, "EOF while parsing a list at line 1 column 4"},
      {"[\"a\",]", {}, "trailing comma at line 1 column 6"},
      {"[\"a\"] x", {}, "trailing characters at line 1 column 7"},
  };
  for (const auto& [text, strings, error] : cases) {
    const auto list = parse_string_list(text);
    // Only one side is checked for each case: the strings column means nothing when an error is
    // expected.
    if (error.empty()) {
      ASSERT_TRUE(list) << text << " -> " << list.error().to_string();
      EXPECT_EQ(*list, strings);
    } else {
      ASSERT_FALSE(list) << text;
      EXPECT_EQ(list.error().to_string(), error);
    }
  }
}

TEST(JsonText, DescribesValuesTheWayErrorsNameThem) {
  // Floats keep a decimal point or an exponent, so 3.0 is not taken for an integer. Notation
  // changes between 1e15 and 1e16 at the top and between 0.00001 and 9e-6 at the bottom, and
  // exponents have no plus sign, unlike dump(). In strings, control, invisible and combining
  // characters are escaped, while é and emoji stay as they are.
  const std::vector<std::pair<json, std::string>> cases = {
      {nullptr, "null"},
      {false, "boolean `false`"},
      {5, "integer `5`"},
      {-5, "integer `-5`"},
      {std::uint64_t{18446744073709551615u}, "integer `18446744073709551615`"},
      {3.0, "floating point `3.0`"},
      {-2.5, "floating point `-2.5`"},
      {-0.0, "floating point `-0.0`"},
      {0.1, "floating point `0.1`"},
      {1234567.0, "floating point `1234567.0`"},
      {1e15, "floating point `1000000000000000.0`"},
      {1e16, "floating point `1e16`"},
      {1.5e16, "floating point `1.5e16`"},
      {1.8446744073709552e19, "floating point `1.8446744073709552e19`"},
      {0.00001, "floating point `0.00001`"},
      {0.000123, "floating point `0.000123`"},
      {9e-6, "floating point `9e-6`"},
      {1.5e-7, "floating point `1.5e-7`"},
      {5e-324, "floating point `5e-324`"},
      {"x", "string \"x\""},
      {"q\"b\\s\n\r\t'"s + '\0', "string \"q\\\"b\\\\s\\n\\r\\t'\\0\""},
      {"\x01\x7f\xc2\xa0\xe2\x80\x8b\xcc\x81\xc3\xa9\xf0\x9f\x98\x80", "string \"\\u{1}\\u{7f}\\u{a0}\\u{200b}\\u{301}\xc3\xa9\xf0\x9f\x98\x80\""},
      {json::array(), "sequence"},
      {json::object(), "map"},
  };
  for (const auto& [value, text] : cases) EXPECT_EQ(describe(value), text) << value.dump();
}

}  // namespace
}  // namespace zov::json_text
