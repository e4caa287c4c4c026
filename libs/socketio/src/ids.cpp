/*
 * Makes random ids and converts query strings in both directions. Parsing splits at the separators
 * first and percent-decodes each piece afterwards, so an escaped '&' or '=' stays inside its
 * value. Encoding works byte by byte, and its output reads back through the same decoder.
 */
#include "ids.hpp"

#include <array>
#include <cstdint>
#include <stdexcept>

#include "zov/core/crypto.hpp"
#include "zov/socketio/protocol.hpp"

namespace zov::socketio::detail {

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A '%' without two hex digits after it is kept as it stands, so "100%" and "%zz" come through
// unchanged and decoding never fails.
std::string percent_decode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+') {
      out += ' ';
    } else if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
      out += char(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

}  // namespace

std::string random_id() {
  std::array<std::uint8_t, 15> bytes{};
  // Without this throw, a failed fill could leave the zeroed array to become an id.
  if (!fill_random(bytes)) throw std::runtime_error("no randomness for a socket id");
  std::string id = base64_encode(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  for (char& c : id) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return id;
}

std::map<std::string, std::string> parse_query(std::string_view query) {
  std::map<std::string, std::string> out;
  while (!query.empty()) {
    auto amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    auto eq = pair.find('=');
    std::string name = percent_decode(pair.substr(0, eq));
    std::string value = eq == std::string_view::npos ? std::string() : percent_decode(pair.substr(eq + 1));
    // A pair with an empty name, such as "=x", is dropped.
    if (!name.empty()) out.emplace(std::move(name), std::move(value));
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return out;
}

std::string encode_query_component(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char c : text) {
    // As unsigned, a byte above 127 gives table indexes from 0 to 15 rather than negative ones.
    auto u = static_cast<unsigned char>(c);
    if ((u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') || (u >= '0' && u <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~') {
      out += c;
    } else {
      out += '%';
      out += kHex[u >> 4];
      out += kHex[u & 15];
    }
  }
  return out;
}

}  // namespace zov::socketio::detail
