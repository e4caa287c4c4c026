/*
 * Turns socket.io argument text with its binary attachments into service values and back. Decoding
 * pulls tokens from one JSON reader: the event name is passed over, Converter builds the first
 * argument recursively, and the rest is still read so that a malformed tail fails the whole
 * argument. Encoding goes through ArgsWriter, which appends to the text and the attachment list of
 * one SocketArgs in step, so that a placeholder's number is the index of its attachment. Reader
 * errors are passed on as their text, and a failed conversion yields no partial value.
 */
#include "web/socket_payloads.hpp"

#include <charconv>
#include <cmath>

#include "zov/core/json_text.hpp"
#include "zov/core/utf8.hpp"

namespace zov::worker {
namespace {

using json_text::Token;

constexpr std::string_view kNotPlaceholder = "expected a binary placeholder";

std::unexpected<Error> text_error(const json_text::TextError& error) { return fail(error.to_string()); }

// Builds service values from a pull reader; placeholders take attachments from `attachments` in
// the order they appear.
class Converter {
 public:
  // Both the reader and the attachment list are borrowed and must outlive the converter. A null
  // list means that no object is taken for a placeholder.
  Converter(json_text::Reader& reader, const std::vector<std::string>* attachments)
      : reader_(reader), attachments_(attachments) {}

  // Expects the value's first token to have been read already and leaves the reader just after its
  // last one. Arrays and objects recurse back into this method, as deep as the reader's own
  // nesting limit lets them.
  Result<ServiceValue> value(Token first) {
    switch (first) {
      case Token::null:
        return ServiceValue();
      case Token::boolean:
        return ServiceValue(reader_.boolean());
      case Token::integer:
        return ServiceValue(reader_.integer());
      case Token::unsigned_integer:
        return ServiceValue(reader_.unsigned_integer());
      case Token::floating:
        return ServiceValue(reader_.floating());
      case Token::string:
        return ServiceValue(std::string(reader_.text()));
      case Token::begin_array:
        return array();
      case Token::begin_object:
        return object();
      default:
        // The reader yields no other token where a value starts.
        return fail("unexpected JSON token");
    }
  }

 private:
  Result<Token> next() {
    auto token = reader_.next();
    if (!token) return text_error(token.error());
    return *token;
  }

  // Once each attachment is taken, a further object starting with "_placeholder" is read as an
  // ordinary map instead of failing.
  bool attachments_left() const { return attachments_ != nullptr && used_ < attachments_->size(); }

  Result<ServiceValue> array() {
    ValueArray items;
    for (;;) {
      auto token = next();
      if (!token) return fail(token.error());
      if (*token == Token::end_array) return ServiceValue(std::move(items));
      auto item = value(*token);
      if (!item) return item;
      items.push_back(std::move(*item));
    }
  }

  Result<ServiceValue> object() {
    ValueMap entries;
    bool first = true;
    for (;;) {
      auto token = next();
      if (!token) return fail(token.error());
      if (*token == Token::end_object) return ServiceValue(std::move(entries));
      std::string key(reader_.text());
      // Only the first key can mark a placeholder: with one attachment,
      // {"_placeholder":true,"num":0} becomes binary, while {"num":0,"_placeholder":true} stays a
      // map. After this point there is no way back to a map, so any other shape fails the whole
      // argument.
      if (first && key == "_placeholder" && attachments_left()) return placeholder();
      first = false;
      auto item_token = next();
      if (!item_token) return fail(item_token.error());
      auto item = value(*item_token);
      if (!item) return item;
      // Appended without a lookup, so a repeated key that the reader lets through becomes a second
      // entry rather than replacing the first.
      entries.emplace_back(std::move(key), std::move(*item));
    }
  }

  // {"_placeholder": true, "num": <non-negative integer>}, its first key already read.
  Result<ServiceValue> placeholder() {
    auto marker = next();
    if (!marker) return fail(marker.error());
    if (*marker != Token::boolean || !reader_.boolean()) return fail(std::string(kNotPlaceholder));
    auto key = next();
    if (!key) return fail(key.error());
    if (*key != Token::key || reader_.text() != "num") return fail(std::string(kNotPlaceholder));
    auto num = next();
    if (!num) return fail(num.error());
    // The number is checked for its kind but not used: placeholders numbered 1 and then 0 receive
    // attachments 0 and 1.
    if (*num != Token::unsigned_integer) return fail(std::string(kNotPlaceholder));
    auto end = next();
    if (!end) return fail(end.error());
    if (*end != Token::end_object) return fail(std::string(kNotPlaceholder));
    // The bytes are copied, as the list is const and belongs to the caller. The counter moves on
    // only here, after the closing brace was seen.
    return ServiceValue(Binary{(*attachments_)[used_++]});
  }

  json_text::Reader& reader_;
  const std::vector<std::string>* attachments_;
  std::size_t used_ = 0;
};

// Reads past the value whose first token was just read.
Result<void> skip_rest(json_text::Reader& reader, Token first) {
  // A scalar is a single token, so nothing is left to skip.
  if (first != Token::begin_array && first != Token::begin_object) return {};
  // The opening bracket already read counts as one. For [[1],2] the depth goes 1, 2, 1, 0, and the
  // loop stops on the outer bracket; keys and scalars leave it unchanged.
  std::size_t depth = 1;
  while (depth > 0) {
    auto token = reader.next();
    if (!token) return text_error(token.error());
    if (*token == Token::begin_array || *token == Token::begin_object) ++depth;
    if (*token == Token::end_array || *token == Token::end_object) --depth;
  }
  return {};
}

Result<void> expect_end(json_text::Reader& reader) {
  auto end = reader.next();
  if (!end) return text_error(end.error());
  return {};  // the reader refuses anything after the document itself
}

void write_string(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  // Start of the run not yet copied. For a"b the quote at index 1 flushes a, sets this to 2 and
  // writes the escape; the tail b is appended after the loop.
  std::size_t plain = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    // Bytes from 0x80 up pass through as they are, which keeps multi-byte UTF-8 sequences whole.
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(text.substr(plain, i - plain));
    plain = i + 1;
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        out += "\\u00";
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0xf]);
    }
  }
  out.append(text.substr(plain));
  out.push_back('"');
}

// The shortest text that reads back to the same number, with ".0" on whole numbers so that it
// stays a float for the reader; non-finite numbers are null.
template <class Float>
void write_float(std::string& out, Float number) {
  if (!std::isfinite(number)) {
    out += "null";
    return;
  }
  // The shortest form of a double takes at most 24 characters, so the conversion cannot run out of
  // room and its error code is not looked at.
  char buffer[64];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, number);
  const std::string_view text(buffer, static_cast<std::size_t>(end - buffer));
  out.append(text);
  // 3.0 is printed as 3 and needs the suffix; 0.5 and 1e+30 already read as floats, and a suffix
  // after an exponent would be invalid JSON.
  if (text.find_first_of(".eE") == std::string_view::npos) out += ".0";
}

template <class Integer>
void write_integer(std::string& out, Integer number) {
  // The longest 64-bit integer, -9223372036854775808, has 20 characters.
  char buffer[24];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, number);
  out.append(buffer, static_cast<std::size_t>(end - buffer));
}

class ArgsWriter {
 public:
  explicit ArgsWriter(SocketArgs& out) : out_(out) {}

  // Appends to the shared output as it goes, so a failure deep inside leaves unfinished text
  // behind; the caller must then discard the whole output.
  Result<void> write(const ServiceValue& value) {
    std::string& text = out_.text;
    if (value.is_nil()) {
      text += "null";
    } else if (const auto* flag = value.get_if<bool>()) {
      text += *flag ? "true" : "false";
    } else if (const auto* u = value.get_if<std::uint64_t>()) {
      write_integer(text, *u);
    } else if (const auto* i = value.get_if<std::int64_t>()) {
      write_integer(text, *i);
    } else if (const auto* f = value.get_if<float>()) {
      write_float(text, *f);
    } else if (const auto* d = value.get_if<double>()) {
      write_float(text, *d);
    } else if (const auto* s = value.get_if<std::string>()) {
      write_string(text, *s);
    } else if (const auto* bytes = value.get_if<Binary>()) {
      attach(bytes->bytes);
    } else if (const auto* invalid = value.get_if<InvalidText>()) {
      attach(invalid->bytes);
    } else if (const auto* items = value.get_if<ValueArray>()) {
      text.push_back('[');
      for (std::size_t n = 0; n < items->size(); ++n) {
        if (n > 0) text.push_back(',');
        if (auto written = write((*items)[n]); !written) return written;
      }
      text.push_back(']');
    } else if (const auto* entries = value.get_if<ValueMap>()) {
      text.push_back('{');
      bool first = true;
      for (const auto& [key, item] : *entries) {
        if (!first) text.push_back(',');
        first = false;
        write_string(text, key);
        text.push_back(':');
        if (auto written = write(item); !written) return written;
      }
      text.push_back('}');
    } else {
      return fail("MessagePack extension values unsupported");
    }
    return {};
  }

 private:
  void attach(const std::string& bytes) {
    out_.text += "{\"_placeholder\":true,\"num\":";
    // The size is read before the bytes are added, so the first attachment is numbered 0. Adding
    // them first would shift each number by one.
    write_integer(out_.text, out_.attachments.size());
    out_.text.push_back('}');
    out_.attachments.push_back(bytes);
  }

  SocketArgs& out_;
};

}  // namespace

// For ["save",{"a":1},7] this skips "save", converts the map and skips 7. Skipped values never
// reach the converter, so placeholders among them take no attachment.
Result<ServiceValue> decode_event_argument(EventPayload payload) {
  json_text::Reader reader(payload.text, kSocketJsonDepth);
  auto open = reader.next();
  if (!open) return text_error(open.error());
  if (*open != Token::begin_array) return text_error(json_text::invalid_type(reader, *open, "a sequence"));
  auto name = reader.next();
  if (!name) return text_error(name.error());
  if (*name == Token::end_array) return fail("first element not found");
  // The name is passed over whatever kind of value it is; even an array or object in its place is
  // skipped whole.
  if (auto skipped = skip_rest(reader, *name); !skipped) return fail(skipped.error());
  auto first = reader.next();
  if (!first) return text_error(first.error());
  // An event sent without an argument reaches its handler with an absent (nil) one.
  if (*first == Token::end_array) {
    if (auto end = expect_end(reader); !end) return fail(end.error());
    return ServiceValue();
  }
  Converter converter(reader, payload.attachments);
  auto value = converter.value(*first);
  if (!value) return value;
  for (;;) {
    auto token = reader.next();
    if (!token) return text_error(token.error());
    if (*token == Token::end_array) break;
    if (auto skipped = skip_rest(reader, *token); !skipped) return fail(skipped.error());
  }
  if (auto end = expect_end(reader); !end) return fail(end.error());
  return value;
}

Result<ServiceValue> decode_connect_auth(const std::optional<std::string>& text) {
  if (!text) return ServiceValue();
  json_text::Reader reader(*text, kSocketJsonDepth);
  auto first = reader.next();
  if (!first) return text_error(first.error());
  // Without an attachment list, a placeholder object in the auth stays a plain map.
  Converter converter(reader, nullptr);
  auto value = converter.value(*first);
  if (!value) return value;
  if (auto end = expect_end(reader); !end) return fail(end.error());
  return value;
}

// Exactly one value follows the optional name, so nil gives [null] or ["rpc",null], never an empty
// argument.
Result<SocketArgs> encode_socket_args(const ServiceValue& value, std::optional<std::string_view> event) {
  SocketArgs out;
  out.text.push_back('[');
  if (event) {
    write_string(out.text, *event);
    out.text.push_back(',');
  }
  ArgsWriter writer(out);
  if (auto written = writer.write(value); !written) return fail(written.error());
  out.text.push_back(']');
  return out;
}

}  // namespace zov::worker
