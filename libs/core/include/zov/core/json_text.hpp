#pragma once
// A strict JSON text reader for documents from outside (environment, files, request
// bodies). Its error texts and positions are the ones serde_json gives, which the users
// and peers of this system already see: "expected `,` or `]` at line 1 column 4" (only
// columns start at 1, see Position).
// Duplicate keys are kept apart as separate key tokens, so record decoders can refuse
// them; the DOM reader keeps the last value.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace zov::json_text {

// Both from 1; the column counts bytes within the line up to the reader's position,
// and is 1 where the reader has not yet passed a byte of the line (at the very start,
// right after a line feed) rather than serde_json's 0.
struct Position {
  std::size_t line;
  std::size_t column;
  friend bool operator==(const Position&, const Position&) = default;
};

struct TextError {
  std::string message;
  Position position;
  std::string to_string() const;  // "<message> at line L column C"
  friend bool operator==(const TextError&, const TextError&) = default;
};

enum class Token {
  begin_object,
  end_object,
  begin_array,
  end_array,
  key,
  null,
  boolean,
  integer,           // negative and fits int64
  unsigned_integer,  // non-negative and fits uint64
  floating,          // with a fraction or exponent, "-0", or an integer too big for 64 bits
  string,
  end_of_document,
};

inline constexpr std::size_t default_max_depth = 127;

// A pull reader: next() yields one token at a time and validates as it goes. After
// the first error every further call answers the same error.
class Reader {
 public:
  // Arrays and objects may nest `max_depth` deep; opening one more is refused.
  explicit Reader(std::string_view text, std::size_t max_depth = default_max_depth);

  std::expected<Token, TextError> next();

  // The value of the last token. text() is valid until the next call to next().
  std::string_view text() const { return escaped_ ? std::string_view(scratch_) : raw_text_; }
  bool boolean() const { return boolean_; }
  std::int64_t integer() const { return integer_; }
  std::uint64_t unsigned_integer() const { return unsigned_; }
  double floating() const { return floating_; }

  // Reads and validates the value that starts at the next token, nested values and
  // all; meant for where a value must come (at the start, after a key).
  std::expected<void, TextError> skip_value();

  // For a decoder that stopped reading an array before its end (a record in array
  // form): consumes the closing bracket, or refuses what is left as serde_json does
  // ("trailing characters", "trailing comma").
  std::expected<void, TextError> end_array();

  // The position after the bytes consumed so far, right after the last token.
  // Positions are counted on demand from the start of the text: they are for errors.
  Position position() const;
  // Where the last token began; a decoder refusing an array or object reports it
  // there, before the bracket, as serde_json does.
  Position token_position() const;
  // Where serde_json places an error that a record raises between tokens (an unknown or
  // repeated key): after the white space that follows the last token.
  Position resume_position() const;
  TextError error_here(std::string message) const;

 private:
  enum class State { top, top_done, array_first, array_next, object_first, object_next, after_key, done };

  std::expected<Token, TextError> advance();
  std::expected<Token, TextError> value();
  std::expected<Token, TextError> literal(std::string_view word, Token token);
  std::expected<Token, TextError> number();
  std::expected<Token, TextError> string(Token token);
  std::expected<void, TextError> escape();
  std::expected<std::uint16_t, TextError> hex_escape();
  std::expected<Token, TextError> open(Token token, bool object);
  Token close(Token token);
  void finish_value();

  bool at_end() const { return index_ == text_.size(); }
  int peek() const { return at_end() ? -1 : static_cast<unsigned char>(text_[index_]); }
  int skip_white_space();
  Position position_of(std::size_t index) const;
  // Errors found on a consumed byte sit after it; errors found on a byte only looked at
  // (peek errors) sit on it.
  std::unexpected<TextError> error(std::string_view message) const;
  std::unexpected<TextError> peek_error(std::string_view message) const;

  std::string_view text_;
  std::size_t max_depth_;
  std::size_t index_ = 0;
  std::size_t token_start_ = 0;
  State state_ = State::top;
  std::vector<bool> open_;  // true for an object, innermost last
  std::optional<TextError> failure_;

  std::string_view raw_text_;  // a string without escapes, borrowed from the input
  bool escaped_ = false;       // else decoded into scratch_
  std::string scratch_;
  bool boolean_ = false;
  std::int64_t integer_ = 0;
  std::uint64_t unsigned_ = 0;
  double floating_ = 0;
};

// The whole document as a DOM; a repeated key keeps its last value.
std::expected<nlohmann::json, TextError> parse(std::string_view text, std::size_t max_depth = default_max_depth);

// The value whose first token `first` the reader just yielded, read to its end.
std::expected<nlohmann::json, TextError> read_value(Reader& reader, Token first);

// "invalid type: <the value of the token just read>, expected <expected>", placed where
// serde_json places it: before a refused array or object, after anything else.
TextError invalid_type(const Reader& reader, Token token, std::string_view expected);

// A JSON array of strings, nothing else: "invalid type: integer `5`, expected a string".
std::expected<std::vector<std::string>, TextError> parse_string_list(std::string_view text);

// How a value is named in "invalid type" errors: null, boolean `true`, integer `5`,
// floating point `3.0`, string "x", sequence, map.
std::string describe(const nlohmann::json& value);

}  // namespace zov::json_text
