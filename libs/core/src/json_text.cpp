/*
 * Reads JSON as a stream of tokens, with error messages and positions modelled on serde_json, and
 * builds values or string lists from that stream. Reader.next() runs a small state machine: state_
 * says what may come next, and open_ records the enclosing containers, so finish_value can tell
 * where to go on after a value. Scalar results stay in the Reader's fields until a later token
 * overwrites them, so callers must take them before calling next() again. The first error from
 * next() is kept and returned by later calls. read_value, skip_value and parse_string_list are all
 * loops over next().
 */
#include "zov/core/json_text.hpp"

#include <algorithm>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <locale.h>
#include <utility>

#include "zov/core/utf8.hpp"

namespace zov::json_text {
namespace {

bool is_digit(int c) { return c >= '0' && c <= '9'; }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// strtod rounds correctly and tells overflow (infinity) from underflow (zero); the C
// locale keeps '.' the decimal point whatever the process locale is.
double to_double(std::string_view literal) {
  // Created once on first use and kept for the life of the process.
  static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", locale_t{});
  // strtod needs a terminating NUL, which a view into the input doesn't have.
  const std::string copy(literal);
  return strtod_l(copy.c_str(), nullptr, c_locale);
}

// Shortest round-trip digits laid out as serde_json prints them: plain notation, with
// ".0" when integral, from 1e-5 up to 1e16; exponent notation ("1e16", "1.5e-7") outside.
std::string float_text(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  char buffer[32];
  const auto written = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific).ptr;
  std::string_view scientific(buffer, static_cast<std::size_t>(written - buffer));  // "-1.25e+06"
  std::string out;
  if (scientific.front() == '-') {
    out += '-';
    scientific.remove_prefix(1);
  }
  const auto e = scientific.find('e');
  std::string digits;
  std::ranges::copy_if(scientific.substr(0, e), std::back_inserter(digits), [](char c) { return c != '.'; });
  auto exponent_text = scientific.substr(e + 1);
  if (exponent_text.front() == '+') exponent_text.remove_prefix(1);
  int exponent = 0;
  std::from_chars(exponent_text.data(), exponent_text.data() + exponent_text.size(), exponent);

  const int length = static_cast<int>(digits.size());
  const int point = exponent + 1;  // digits before the decimal point
  // 1e-5 has exponent -5 and point -4, so it prints as "0.00001"; 1e-6 has point -5 and prints as
  // "1e-6". At the other end 1e16 has point 17 and prints as "1e16".
  if (point > 16 || point <= -5) {
    out += digits.front();
    if (length > 1) out += "." + digits.substr(1);
    out += "e" + std::to_string(exponent);
  } else if (point >= length) {
    out += digits + std::string(static_cast<std::size_t>(point - length), '0') + ".0";
  } else if (point > 0) {
    out += digits.substr(0, static_cast<std::size_t>(point)) + "." + digits.substr(static_cast<std::size_t>(point));
  } else {
    out += "0." + std::string(static_cast<std::size_t>(-point), '0') + digits;
  }
  return out;
}

// Characters Rust's debug formatting shows as \u{...}: controls, spaces other than the
// ASCII one, format characters, common combining marks, private use and noncharacters.
// Unassigned code points are shown as they are.
bool shown_escaped(char32_t c) {
  static constexpr std::pair<char32_t, char32_t> ranges[] = {
      {0x00, 0x1F},       {0x7F, 0xA0},       {0xAD, 0xAD},       {0x300, 0x36F},   {0x600, 0x605},
      {0x61C, 0x61C},     {0x6DD, 0x6DD},     {0x70F, 0x70F},     {0x1680, 0x1680}, {0x180E, 0x180E},
      {0x1AB0, 0x1AFF},   {0x1DC0, 0x1DFF},   {0x2000, 0x200F},   {0x2028, 0x202F}, {0x205F, 0x2064},
      {0x2066, 0x206F},   {0x20D0, 0x20FF},   {0x3000, 0x3000},   {0xE000, 0xF8FF}, {0xFDD0, 0xFDEF},
      {0xFE00, 0xFE0F},   {0xFE20, 0xFE2F},   {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB}, {0xFFFE, 0xFFFF},
      {0xE0000, 0x10FFFF},
  };
  return std::ranges::any_of(ranges, [c](const auto& range) { return c >= range.first && c <= range.second; });
}

// The text between double quotes as Rust's {:?} writes a string.
std::string debug_quoted(std::string_view text) {
  // The decoding below takes the length from the lead byte and reads the following bytes
  // unchecked, so the text must be valid UTF-8 first.
  const std::string valid = is_valid_utf8(text) ? std::string(text) : utf8_lossy(text);
  std::string out = "\"";
  for (std::size_t i = 0; i < valid.size();) {
    const auto lead = static_cast<unsigned char>(valid[i]);
    const std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    // The shift leaves just the payload bits of the lead byte: 0x1F, 0x0F or 0x07 for lengths 2, 3
    // and 4. For the bytes C3 A9 this gives 3, and the next line makes it 0xE9.
    char32_t c = length == 1 ? lead : lead & (0x7F >> length);
    for (std::size_t k = 1; k < length; ++k) c = (c << 6) | (static_cast<unsigned char>(valid[i + k]) & 0x3F);
    switch (c) {
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\0': out += "\\0"; break;
      default:
        if (shown_escaped(c)) {
          char hex[8];
          const auto end = std::to_chars(hex, hex + sizeof hex, static_cast<std::uint32_t>(c), 16).ptr;
          out += "\\u{" + std::string(hex, end) + "}";
        } else {
          out.append(valid, i, length);
        }
    }
    i += length;
  }
  return out + "\"";
}

}  // namespace

std::string TextError::to_string() const {
  return message + " at line " + std::to_string(position.line) + " column " + std::to_string(position.column);
}

// The input is viewed, not copied, so it must outlive the Reader and any text borrowed from it.
Reader::Reader(std::string_view text, std::size_t max_depth) : text_(text), max_depth_(max_depth) {}

std::expected<Token, TextError> Reader::next() {
  // Once reading has failed the state is no longer meaningful, so the same error is given again
  // without touching the input.
  if (failure_) return std::unexpected(*failure_);
  auto token = advance();
  if (!token) failure_ = token.error();
  return token;
}

// Which messages are peek errors follows serde_json: "EOF while parsing a value/list/
// object", "expected value", "expected `:`", "expected `,` or ...", "key must be a string",
// "trailing comma", "trailing characters", "recursion limit exceeded" and "invalid number"
// for a leading zero or a missing fraction digit. Everything else, found inside literals,
// numbers and strings, is reported after the byte that gave it away.
std::expected<Token, TextError> Reader::advance() {
  switch (state_) {
    case State::top:
      return value();
    case State::top_done:
      // Only white space may follow the top-level value. Reaching the end moves on to done, where
      // further calls keep returning end_of_document.
      if (skip_white_space() >= 0) return peek_error("trailing characters");
      token_start_ = index_;
      state_ = State::done;
      return Token::end_of_document;
    case State::done:
      return Token::end_of_document;
    case State::array_first:
    // The two states differ only in the comma: the first element must not have one before it,
    // later ones must. A closing bracket is accepted in both, so "[]" and "[1]" pass while "[1,]"
    // is a trailing comma.
    case State::array_next: {
      int c = skip_white_space();
      if (c < 0) return peek_error("EOF while parsing a list");
      if (c == ']') return close(Token::end_array);
      if (state_ == State::array_next) {
        if (c != ',') return peek_error("expected `,` or `]`");
        ++index_;
        if (skip_white_space() == ']') return peek_error("trailing comma");
      }
      return value();
    }
    case State::object_first:
    case State::object_next: {
      int c = skip_white_space();
      if (c < 0) return peek_error("EOF while parsing an object");
      if (c == '}') return close(Token::end_object);
      if (state_ == State::object_next) {
        if (c != ',') return peek_error("expected `,` or `}`");
        ++index_;
        c = skip_white_space();
        if (c == '}') return peek_error("trailing comma");
        // End of input after a comma is named differently from end of input inside the object, to
        // keep serde_json's wording.
        if (c < 0) return peek_error("EOF while parsing a value");
      }
      if (c != '"') return peek_error("key must be a string");
      token_start_ = index_++;
      // Set before the key is read, because string() doesn't touch state_ and a key, unlike a
      // value, doesn't call finish_value.
      state_ = State::after_key;
      return string(Token::key);
    }
    case State::after_key: {
      const int c = skip_white_space();
      if (c < 0) return peek_error("EOF while parsing an object");
      if (c != ':') return peek_error("expected `:`");
      ++index_;
      return value();
    }
  }
  std::unreachable();
}

// Reads one value wherever one is due. The first byte settles its kind; scalars are read whole,
// while for a container only the opening bracket is consumed.
std::expected<Token, TextError> Reader::value() {
  const int c = skip_white_space();
  token_start_ = index_;
  std::expected<Token, TextError> token;
  switch (c) {
    case -1:
      return peek_error("EOF while parsing a value");
    case '[':
      // Returns directly, past finish_value: the container has only begun, and open() has already
      // set the state for its first element.
      return open(Token::begin_array, false);
    case '{':
      return open(Token::begin_object, true);
    case 'n':
      token = literal("null", Token::null);
      break;
    case 't':
      boolean_ = true;
      token = literal("true", Token::boolean);
      break;
    case 'f':
      boolean_ = false;
      token = literal("false", Token::boolean);
      break;
    case '"':
      ++index_;
      token = string(Token::string);
      break;
    default:
      if (c != '-' && !is_digit(c)) return peek_error("expected value");
      token = number();
  }
  if (token) finish_value();
  return token;
}

// The first letter was matched by value(), so only the rest is compared. The index moves past a
// wrong letter before the error is made, which puts the reported column on that letter.
std::expected<Token, TextError> Reader::literal(std::string_view word, Token token) {
  ++index_;
  for (const char expected : word.substr(1)) {
    if (at_end()) return error("EOF while parsing a value");
    if (text_[index_++] != expected) return error("expected ident");
  }
  return token;
}

// Checks the grammar by hand first and converts afterwards. Whole numbers become unsigned or
// signed 64-bit integers where they fit; the others become floating.
std::expected<Token, TextError> Reader::number() {
  const std::size_t start = index_;
  const bool negative = peek() == '-';
  if (negative) ++index_;

  if (at_end()) return error("EOF while parsing a value");
  const char first = text_[index_++];
  if (first == '0') {
    // JSON allows no digit after a leading zero, so "01" is refused at the second digit.
    if (is_digit(peek())) return peek_error("invalid number");
  } else if (is_digit(first)) {
    while (is_digit(peek())) ++index_;
  } else {
    return error("invalid number");
  }
  bool integral = true;
  // A zero stays zero whatever its exponent, so "0e99999999999" must not be called out of range.
  bool nonzero = first != '0';  // some significant digit is not zero

  if (peek() == '.') {
    integral = false;
    ++index_;
    if (!is_digit(peek())) return peek_error(at_end() ? "EOF while parsing a value" : "invalid number");
    for (; is_digit(peek()); ++index_) nonzero = nonzero || text_[index_] != '0';
  }
  if (peek() == 'e' || peek() == 'E') {
    integral = false;
    ++index_;
    const bool positive_exponent = peek() != '-';
    if (peek() == '+' || peek() == '-') ++index_;
    if (at_end()) return error("EOF while parsing a value");
    if (!is_digit(peek())) {
      ++index_;
      return error("invalid number");
    }
    for (std::int64_t exponent = 0; is_digit(peek());) {
      exponent = exponent * 10 + (text_[index_++] - '0');
      // serde_json keeps the exponent in 32 bits and answers as soon as it overflows.
      if (exponent > INT32_MAX && nonzero && positive_exponent) return error("number out of range");
      // Held just above the limit so that a very long exponent can't overflow the 64-bit counter.
      // This matters for negative exponents and zero numbers, which go on reading digits.
      exponent = std::min<std::int64_t>(exponent, std::int64_t{INT32_MAX} + 1);
    }
  }

  const std::string_view written = text_.substr(start, index_ - start);
  if (integral) {
    std::uint64_t magnitude = 0;
    const auto digits = written.substr(negative ? 1 : 0);
    // Digits beyond 64 bits make from_chars fail, and the number falls through to floating.
    // 18446744073709551615 is still an integer; one more is not.
    if (std::from_chars(digits.data(), digits.data() + digits.size(), magnitude).ec == std::errc{}) {
      if (!negative) {
        unsigned_ = magnitude;
        return Token::unsigned_integer;
      }
      // "-0" stays a float so that its sign survives.
      if (magnitude != 0 && magnitude <= std::uint64_t{1} << 63) {
        // Subtracting 1 before the cast and again after the negation reaches the smallest value
        // without overflow: a magnitude of 2^63 becomes -(2^63 - 1) - 1.
        integer_ = -static_cast<std::int64_t>(magnitude - 1) - 1;
        return Token::integer;
      }
    }
  }
  floating_ = to_double(written);
  // Catches numbers such as 1e400. Values too small for a double become zero and are accepted.
  if (std::isinf(floating_)) return error("number out of range");
  return Token::floating;
}

// The opening quote is consumed. The text is borrowed from the input unless it holds
// escapes. Invalid UTF-8 is only reported once the closing quote is reached.
std::expected<Token, TextError> Reader::string(Token token) {
  scratch_.clear();
  escaped_ = false;
  // start marks the first byte not yet copied to scratch_. For a\nb with an escape in the middle,
  // "a" is appended, then the newline, and the "b" left over is added when the closing quote is
  // found.
  std::size_t start = index_;
  for (;;) {
    // Skips plain bytes in one run. It stops at a quote, a backslash, a control character or the
    // end, which the lines below tell apart.
    while (!at_end() && text_[index_] != '"' && text_[index_] != '\\' &&
           static_cast<unsigned char>(text_[index_]) >= 0x20) {
      ++index_;
    }
    if (at_end()) return error("EOF while parsing a string");
    const char c = text_[index_++];
    if (c == '"') {
      raw_text_ = text_.substr(start, index_ - 1 - start);
      if (escaped_) scratch_.append(raw_text_);
      if (!is_valid_utf8(text())) return error("invalid unicode code point");
      return token;
    }
    if (c != '\\') return error("control character (\\u0000-\\u001F) found while parsing a string");
    scratch_.append(text_.substr(start, index_ - 1 - start));
    escaped_ = true;
    if (auto escape_read = escape(); !escape_read) return std::unexpected(escape_read.error());
    start = index_;
  }
}

// Decodes one escape into scratch_; the backslash is already consumed. On success the index is
// just past the escape, where string() starts its next run.
std::expected<void, TextError> Reader::escape() {
  if (at_end()) return error("EOF while parsing a string");
  switch (text_[index_++]) {
    case '"': scratch_ += '"'; return {};
    case '\\': scratch_ += '\\'; return {};
    case '/': scratch_ += '/'; return {};
    case 'b': scratch_ += '\b'; return {};
    case 'f': scratch_ += '\f'; return {};
    case 'n': scratch_ += '\n'; return {};
    case 'r': scratch_ += '\r'; return {};
    case 't': scratch_ += '\t'; return {};
    case 'u': break;
    default: return error("invalid escape");
  }
  const auto unit = hex_escape();
  if (!unit) return std::unexpected(unit.error());
  char32_t code = *unit;
  // serde_json's names: an unpaired low surrogate is a "lone leading surrogate", a high
  // one without "\u" right after it an "unexpected end of hex escape".
  if (code >= 0xDC00 && code <= 0xDFFF) return error("lone leading surrogate in hex escape");
  if (code >= 0xD800 && code <= 0xDBFF) {
    for (const char expected : {'\\', 'u'}) {
      if (at_end()) return error("EOF while parsing a string");
      if (text_[index_++] != expected) return error("unexpected end of hex escape");
    }
    const auto low = hex_escape();
    if (!low) return std::unexpected(low.error());
    if (*low < 0xDC00 || *low > 0xDFFF) return error("lone leading surrogate in hex escape");
    // Each half carries ten bits. For D83D and DE00 this is 0x10000 + 0xF400 + 0x200, which is
    // 0x1F600.
    code = 0x10000 + ((code - 0xD800) << 10) + (*low - 0xDC00);
  }
  append_utf8(scratch_, code);
  return {};
}

std::expected<std::uint16_t, TextError> Reader::hex_escape() {
  // The index is at most the input size, so the subtraction can't wrap. With fewer than four bytes
  // left, the index goes to the end so that the error points there.
  if (text_.size() - index_ < 4) {
    index_ = text_.size();
    return error("EOF while parsing a string");
  }
  std::uint16_t unit = 0;
  for (int i = 0; i < 4; ++i) {
    const int digit = hex_value(text_[index_++]);
    if (digit < 0) return error("invalid escape");
    unit = static_cast<std::uint16_t>(unit * 16 + digit);
  }
  return unit;
}

std::expected<Token, TextError> Reader::open(Token token, bool object) {
  // Checked before the bracket is consumed. At most max_depth_ containers can be open at once, so
  // a limit of 0 refuses even "[]" but still allows scalars.
  if (open_.size() >= max_depth_) return peek_error("recursion limit exceeded");
  ++index_;
  // true stands for an object and false for an array; finish_value reads it back.
  open_.push_back(object);
  state_ = object ? State::object_first : State::array_first;
  return token;
}

// Expects the index on the closing bracket and a matching container on top of open_. Popping comes
// before finish_value, which must see the container outside this one.
Token Reader::close(Token token) {
  token_start_ = index_++;
  open_.pop_back();
  finish_value();
  return token;
}

// Called after each complete value to choose the next state from the container around it, or to
// end the document when there is none.
void Reader::finish_value() {
  if (open_.empty()) {
    state_ = State::top_done;
  } else {
    state_ = open_.back() ? State::object_next : State::array_next;
  }
}

// Consumes one whole value. A scalar leaves depth at 0 and ends the loop after one token, while a
// container runs until its own closing bracket. Call it where a value is due, since a key would be
// taken for the whole value.
std::expected<void, TextError> Reader::skip_value() {
  std::ptrdiff_t depth = 0;
  do {
    const auto token = next();
    if (!token) return std::unexpected(token.error());
    if (*token == Token::begin_array || *token == Token::begin_object) ++depth;
    if (*token == Token::end_array || *token == Token::end_object) --depth;
  } while (depth > 0);
  return {};
}

// Closes the current array without reading further elements; the caller must be directly inside
// one. More content is an error here, as in "[1, 2" after the first element, which gives "trailing
// characters".
std::expected<void, TextError> Reader::end_array() {
  if (failure_) return std::unexpected(*failure_);
  std::unexpected<TextError> refusal(TextError{});
  switch (skip_white_space()) {
    case ']':
      close(Token::end_array);
      return {};
    case ',':
      ++index_;
      refusal = peek_error(skip_white_space() == ']' ? "trailing comma" : "trailing characters");
      break;
    case -1:
      refusal = peek_error("EOF while parsing a list");
      break;
    default:
      refusal = peek_error("trailing characters");
  }
  // This method bypasses next(), so it has to record the failure itself for later calls to see.
  failure_ = refusal.error();
  return refusal;
}

// Returns the next byte without consuming it, or -1 at the end of the input.
int Reader::skip_white_space() {
  while (peek() == ' ' || peek() == '\t' || peek() == '\n' || peek() == '\r') ++index_;
  return peek();
}

Position Reader::position_of(std::size_t index) const {
  const auto before = text_.substr(0, index);
  const auto line_start = before.rfind('\n');
  const std::size_t column = line_start == std::string_view::npos ? index : index - line_start - 1;
  return {static_cast<std::size_t>(std::ranges::count(before, '\n')) + 1, std::max<std::size_t>(column, 1)};
}

Position Reader::position() const { return position_of(index_); }

Position Reader::token_position() const { return position_of(token_start_); }

// Tells where reading would go on after white space, without moving the Reader.
Position Reader::resume_position() const {
  std::size_t index = index_;
  while (index < text_.size() && (text_[index] == ' ' || text_[index] == '\t' || text_[index] == '\n' || text_[index] == '\r')) ++index;
  return position_of(index);
}

TextError Reader::error_here(std::string message) const { return {std::move(message), position()}; }

// Points at the last byte consumed, so callers step past the offending byte first.
std::unexpected<TextError> Reader::error(std::string_view message) const {
  return std::unexpected(TextError{std::string(message), position_of(index_)});
}

// Points at the byte about to be read, one further than error() does, but not past the end of the
// input.
std::unexpected<TextError> Reader::peek_error(std::string_view message) const {
  return std::unexpected(TextError{std::string(message), position_of(std::min(text_.size(), index_ + 1))});
}

// Builds the value that starts with first, which the caller has already taken from the reader. It
// uses a list of open containers instead of recursion, and stops right after the value without
// looking at what follows.
std::expected<nlohmann::json, TextError> read_value(Reader& reader, Token first) {
  nlohmann::json root;
  // These point into root. An array grows only while it is the innermost open container, so no
  // pointer to one of its elements is in the list when its storage moves.
  std::vector<nlohmann::json*> open;  // containers being filled, innermost last
  std::string key;
  for (auto token = std::expected<Token, TextError>(first);; token = reader.next()) {
    if (!token) return std::unexpected(token.error());
    nlohmann::json value;
    switch (*token) {
      case Token::end_of_document:
        return root;
      case Token::key:
        // Copied because the value that follows may be a string, which replaces the reader's text.
        key = reader.text();
        continue;
      case Token::end_array:
      case Token::end_object:
        open.pop_back();
        if (open.empty()) return root;
        continue;
      case Token::begin_array: value = nlohmann::json::array(); break;
      case Token::begin_object: value = nlohmann::json::object(); break;
      case Token::null: break;
      case Token::boolean: value = reader.boolean(); break;
      case Token::integer: value = reader.integer(); break;
      case Token::unsigned_integer: value = reader.unsigned_integer(); break;
      case Token::floating: value = reader.floating(); break;
      case Token::string: value = std::string(reader.text()); break;
    }
    nlohmann::json* slot = &root;
    if (open.empty()) {
      root = std::move(value);
    } else if (open.back()->is_array()) {
      slot = &open.back()->emplace_back(std::move(value));
    } else {
      // A repeated key overwrites the earlier value, so the last one wins.
      slot = &((*open.back())[key] = std::move(value));
    }
    // A container is pushed at its final place, so that later tokens fill it there and not in a
    // moved-from temporary.
    if (slot->is_structured()) {
      open.push_back(slot);
    } else if (open.empty()) {
      return root;
    }
  }
}

std::expected<nlohmann::json, TextError> parse(std::string_view text, std::size_t max_depth) {
  Reader reader(text, max_depth);
  const auto first = reader.next();
  if (!first) return std::unexpected(first.error());
  auto value = read_value(reader, *first);
  if (!value) return value;
  // read_value stops at the end of the value; this call is what rejects anything but white space
  // after it.
  if (const auto end = reader.next(); !end) return std::unexpected(end.error());
  return value;
}

// Must be called before the next token is read, because the found value is taken from the reader's
// fields. An empty container is enough for describe(), which names only its kind.
TextError invalid_type(const Reader& reader, Token token, std::string_view expected) {
  nlohmann::json found;
  switch (token) {
    case Token::begin_array: found = nlohmann::json::array(); break;
    case Token::begin_object: found = nlohmann::json::object(); break;
    case Token::boolean: found = reader.boolean(); break;
    case Token::integer: found = reader.integer(); break;
    case Token::unsigned_integer: found = reader.unsigned_integer(); break;
    case Token::floating: found = reader.floating(); break;
    case Token::string: found = std::string(reader.text()); break;
    default: break;
  }
  // For a container the position comes from where its bracket starts, for a scalar from where
  // reading stopped after it.
  return {"invalid type: " + describe(found) + ", expected " + std::string(expected),
          found.is_structured() ? reader.token_position() : reader.position()};
}

// Accepts exactly one array of strings. The first element of another type ends the reading with an
// error, and the strings read so far are dropped.
std::expected<std::vector<std::string>, TextError> parse_string_list(std::string_view text) {
  Reader reader(text);
  auto token = reader.next();
  if (!token) return std::unexpected(token.error());
  if (*token != Token::begin_array) return std::unexpected(invalid_type(reader, *token, "a sequence"));
  std::vector<std::string> list;
  for (;;) {
    token = reader.next();
    if (!token) return std::unexpected(token.error());
    if (*token == Token::end_array) break;
    if (*token != Token::string) return std::unexpected(invalid_type(reader, *token, "a string"));
    list.emplace_back(reader.text());
  }
  // Only white space may follow the array.
  if (token = reader.next(); !token) return std::unexpected(token.error());
  return list;
}

// Names a value in the words serde uses for its type errors, such as "integer `5`" or "map".
// Scalars show their content, containers only their kind.
std::string describe(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::boolean:
      return value.get<bool>() ? "boolean `true`" : "boolean `false`";
    case nlohmann::json::value_t::number_integer:
      return "integer `" + std::to_string(value.get<std::int64_t>()) + "`";
    case nlohmann::json::value_t::number_unsigned:
      return "integer `" + std::to_string(value.get<std::uint64_t>()) + "`";
    case nlohmann::json::value_t::number_float:
      return "floating point `" + float_text(value.get<double>()) + "`";
    case nlohmann::json::value_t::string:
      return "string " + debug_quoted(value.get_ref<const std::string&>());
    case nlohmann::json::value_t::array:
      return "sequence";
    case nlohmann::json::value_t::object:
      return "map";
    case nlohmann::json::value_t::binary:
      return "byte array";
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded:
      break;
  }
  return "null";
}

}  // namespace zov::json_text
