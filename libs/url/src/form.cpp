/*
 * Reads and writes form data and percent escapes byte by byte. Parsing cuts the text into pairs
 * first and decodes each side afterwards, so an escaped '&' or '=' stays part of its value. The
 * two encoders share the escape writer but keep different characters unescaped.
 */
#include "zov/url/form.hpp"

#include "zov/core/utf8.hpp"

namespace zov::url {
namespace {

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  // Negative, so that callers can tell a non-digit from the digit 0.
  return -1;
}

std::string form_decode(std::string_view text) {
  std::string plus_as_space(text);
  // Plus signs are replaced before the escapes are decoded, so "a+b%2Bc" becomes "a b+c" and an
  // escaped plus survives.
  for (auto& c : plus_as_space)
    if (c == '+') c = ' ';
  return utf8_lossy(percent_decode(plus_as_space));
}

void append_hex_escape(unsigned char c, std::string& out) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out += '%';
  // The high half comes first: 0xE9 gives 'E' and '9', so "%E9".
  out += kHex[c >> 4];
  out += kHex[c & 0xF];
}

bool ascii_alphanumeric(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

void form_encode(std::string_view text, std::string& out) {
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (ascii_alphanumeric(c) || c == '*' || c == '-' || c == '.' || c == '_') {
      out += ch;
    } else if (c == ' ') {
      out += '+';
    } else {
      append_hex_escape(c, out);
    }
  }
}

}  // namespace

std::string form_urlencode_pair(std::string_view name, std::string_view value) {
  std::string out;
  form_encode(name, out);
  out += '=';
  form_encode(value, out);
  return out;
}

std::string percent_encode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (ascii_alphanumeric(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += ch;
    } else {
      append_hex_escape(c, out);
    }
  }
  return out;
}

std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // An escape cut off by the end of the text, such as "%4", fails the length test and is copied
    // as it is.
    if (text[i] == '%' && i + 2 < text.size() && hex_digit(text[i + 1]) >= 0 && hex_digit(text[i + 2]) >= 0) {
      out += static_cast<char>(hex_digit(text[i + 1]) * 16 + hex_digit(text[i + 2]));
      // Skips the two digits, so decoding happens once: "%2541" becomes "%41", not "A".
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> parse_form_urlencoded(std::string_view text) {
  std::vector<std::pair<std::string, std::string>> pairs;
  while (!text.empty()) {
    const auto amp = text.find('&');
    const auto piece = text.substr(0, amp);
    text = amp == std::string_view::npos ? std::string_view{} : text.substr(amp + 1);
    if (piece.empty()) continue;
    // Only the first '=' splits, so "a=b=c" gives "a" and "b=c". Without one, substr takes the
    // whole piece as the name.
    const auto eq = piece.find('=');
    pairs.emplace_back(form_decode(piece.substr(0, eq)),
                       eq == std::string_view::npos ? std::string() : form_decode(piece.substr(eq + 1)));
  }
  return pairs;
}

}  // namespace zov::url
