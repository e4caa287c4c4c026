#include "zov/records/decode.hpp"

#include <climits>

#include "zov/core/text.hpp"
#include "zov/url/form.hpp"

namespace zov::records {

std::string Failure::text(bool with_path) const {
  std::string out = with_path && !path.empty() ? path + ": " + message : message;
  if (position) out += " at line " + std::to_string(position->line) + " column " + std::to_string(position->column);
  return out;
}

Failure Cursor::invalid_type(std::string_view expected) const {
  return value_failure("invalid type: " + describe() + ", expected " + std::string(expected));
}

Failure Cursor::invalid_value(std::string_view expected) const {
  return value_failure("invalid value: " + describe() + ", expected " + std::string(expected));
}

// Keys joined with dots, element indexes in brackets: a[2].b.
std::string Cursor::path() const {
  std::string out;
  for (const auto& step : path_) {
    if (step.is_index) {
      out += "[" + std::to_string(step.index) + "]";
    } else {
      if (!out.empty()) out += '.';
      out += step.key;
    }
  }
  return out;
}

namespace detail {

std::string unknown_name(std::string_view what, std::string_view key, const std::vector<std::string_view>& names) {
  std::string out = "unknown " + std::string(what) + " `" + std::string(key);
  switch (names.size()) {
    case 0: return out + "`, there are no " + std::string(what) + "s";
    case 1: return out + "`, expected `" + std::string(names[0]) + "`";
    case 2: return out + "`, expected `" + std::string(names[0]) + "` or `" + std::string(names[1]) + "`";
    default: break;
  }
  out += "`, expected one of ";
  for (std::size_t i = 0; i < names.size(); ++i) out += (i ? ", `" : "`") + std::string(names[i]) + "`";
  return out;
}

std::string array_text(std::string_view name, std::size_t fields) {
  return "struct " + std::string(name) + " with " + std::to_string(fields) + (fields == 1 ? " element" : " elements");
}

std::string invalid_length(std::size_t length, std::string_view expected) {
  return "invalid length " + std::to_string(length) + ", expected " + std::string(expected);
}

}  // namespace detail

Decoded<std::string> String::decode(Cursor& cursor) {
  if (cursor.type() != ValueType::string) return std::unexpected(cursor.invalid_type("a string"));
  return cursor.take_string();
}

Decoded<bool> Bool::decode(Cursor& cursor) {
  if (cursor.type() != ValueType::boolean) return std::unexpected(cursor.invalid_type("a boolean"));
  return cursor.boolean();
}

std::expected<bool, std::string> lenient_bool_from_value(const Json& value) {
  switch (value.type()) {
    case Json::value_t::boolean: return value.get<bool>();
    case Json::value_t::number_integer: return value.get<std::int64_t>() != 0;
    case Json::value_t::number_unsigned: return value.get<std::uint64_t>() != 0 && value.get<std::uint64_t>() <= INT64_MAX;
    case Json::value_t::string: return parse_truthy_text(value.get_ref<const std::string&>());
    case Json::value_t::array:
    case Json::value_t::object:
    case Json::value_t::binary: return std::unexpected("invalid boolean value: " + to_compact(value));
    default: return false;  // null and floats
  }
}

Decoded<bool> LenientBool::decode(Cursor& cursor) {
  switch (cursor.type()) {
    case ValueType::null:
    case ValueType::floating: return false;
    case ValueType::boolean: return cursor.boolean();
    case ValueType::negative: return true;
    case ValueType::unsigned_integer: return cursor.unsigned_integer() != 0 && cursor.unsigned_integer() <= INT64_MAX;
    case ValueType::string: return parse_truthy_text(cursor.take_string());
    default: break;
  }
  auto value = cursor.take_json();
  if (!value) return std::unexpected(std::move(value.error()));
  return std::unexpected(cursor.record_failure(lenient_bool_from_value(*value).error(), false));
}

Decoded<Json> StringMap::decode(Cursor& cursor) {
  if (cursor.type() != ValueType::object) return std::unexpected(cursor.invalid_type("a map"));
  return cursor.take_json();
}

// The JSON value carrier.

ValueType ValueCursor::type() const {
  switch (current_->type()) {
    case Json::value_t::boolean: return ValueType::boolean;
    case Json::value_t::number_integer:
      return current_->get<std::int64_t>() < 0 ? ValueType::negative : ValueType::unsigned_integer;
    case Json::value_t::number_unsigned: return ValueType::unsigned_integer;
    case Json::value_t::number_float: return ValueType::floating;
    case Json::value_t::string: return ValueType::string;
    case Json::value_t::array: return ValueType::array;
    case Json::value_t::object: return ValueType::object;
    case Json::value_t::binary: return ValueType::bytes;
    default: return ValueType::null;
  }
}

void ValueCursor::enter() { frames_.push_back({current_, current_->begin(), 0}); }

Decoded<std::optional<std::string>> ValueCursor::next_key() {
  auto& frame = frames_.back();
  if (frame.member == frame.container->end()) {
    frames_.pop_back();
    return std::nullopt;
  }
  std::string key = frame.member.key();
  current_ = &frame.member.value();
  ++frame.member;
  return key;
}

Decoded<bool> ValueCursor::next_element() {
  auto& frame = frames_.back();
  if (frame.index == frame.container->size()) {
    frames_.pop_back();
    return false;
  }
  current_ = &(*frame.container)[frame.index++];
  return true;
}

Decoded<void> ValueCursor::end_array() {
  const auto& frame = frames_.back();
  if (frame.index < frame.container->size()) {
    return std::unexpected(record_failure(detail::invalid_length(frame.container->size(), "fewer elements in array"), true));
  }
  frames_.pop_back();
  return {};
}

std::string ValueCursor::describe() const { return json_text::describe(*current_); }

// The JSON text carrier.

Failure TextCursor::syntax_failure(const json_text::TextError& error) const {
  return {error.message, error.position, path(), true};
}

Decoded<json_text::Token> TextCursor::advance() {
  auto token = reader_.next();
  if (!token) return std::unexpected(syntax_failure(token.error()));
  return *token;
}

Decoded<void> TextCursor::start() {
  auto token = advance();
  if (!token) return std::unexpected(std::move(token.error()));
  token_ = *token;
  return {};
}

Decoded<void> TextCursor::finish() {
  auto token = advance();
  if (!token) return std::unexpected(std::move(token.error()));
  return {};
}

ValueType TextCursor::type() const {
  using json_text::Token;
  switch (token_) {
    case Token::boolean: return ValueType::boolean;
    case Token::integer: return ValueType::negative;
    case Token::unsigned_integer: return ValueType::unsigned_integer;
    case Token::floating: return ValueType::floating;
    case Token::string: return ValueType::string;
    case Token::begin_array: return ValueType::array;
    case Token::begin_object: return ValueType::object;
    default: return ValueType::null;
  }
}

Decoded<Json> TextCursor::take_json() {
  auto value = json_text::read_value(reader_, token_);
  if (!value) return std::unexpected(syntax_failure(value.error()));
  return std::move(*value);
}

Decoded<void> TextCursor::skip() {
  using json_text::Token;
  for (int depth = 0;;) {
    if (token_ == Token::begin_array || token_ == Token::begin_object) ++depth;
    if (token_ == Token::end_array || token_ == Token::end_object) --depth;
    if (depth == 0) return {};
    auto token = advance();
    if (!token) return std::unexpected(std::move(token.error()));
    token_ = *token;
  }
}

Decoded<std::optional<std::string>> TextCursor::next_key() {
  auto token = advance();
  if (!token) return std::unexpected(std::move(token.error()));
  if (*token == json_text::Token::end_object) return std::nullopt;
  return std::string(reader_.text());
}

Decoded<void> TextCursor::load_value() {
  auto token = advance();
  if (!token) return std::unexpected(std::move(token.error()));
  token_ = *token;
  return {};
}

Decoded<bool> TextCursor::next_element() {
  auto token = advance();
  if (!token) return std::unexpected(std::move(token.error()));
  token_ = *token;
  return token_ != json_text::Token::end_array;
}

Decoded<void> TextCursor::end_array() {
  if (auto ended = reader_.end_array(); !ended) return std::unexpected(syntax_failure(ended.error()));
  return {};
}

// serde_json places a refused array or object before its bracket, anything else after it.
Failure TextCursor::value_failure(std::string message) const {
  const bool container = token_ == json_text::Token::begin_array || token_ == json_text::Token::begin_object;
  return {std::move(message), container ? reader_.token_position() : reader_.position(), path(), false};
}

// A record's own failures are placed once serde_json has looked for the record's end:
// after its closing bracket, or after the white space that follows the last token.
Failure TextCursor::record_failure(std::string message, bool ended) const {
  return {std::move(message), ended ? reader_.position() : reader_.resume_position(), path(), false};
}

std::string TextCursor::describe() const {
  using json_text::Token;
  switch (token_) {
    case Token::begin_array: return "sequence";
    case Token::begin_object: return "map";
    case Token::boolean: return json_text::describe(reader_.boolean());
    case Token::integer: return json_text::describe(reader_.integer());
    case Token::unsigned_integer: return json_text::describe(reader_.unsigned_integer());
    case Token::floating: return json_text::describe(reader_.floating());
    case Token::string: return json_text::describe(std::string(reader_.text()));
    default: return json_text::describe(nullptr);
  }
}

// The query carrier.

QueryCursor::QueryCursor(std::string_view query) : pairs_(url::parse_form_urlencoded(query)) {}

Decoded<std::optional<std::string>> QueryCursor::next_key() {
  at_top_ = false;
  if (index_ == pairs_.size()) return std::nullopt;
  return pairs_[index_++].first;
}

std::string QueryCursor::describe() const { return json_text::describe(pairs_[index_ - 1].second); }

}  // namespace zov::records
