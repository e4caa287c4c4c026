#include "zov/core/utf8.hpp"

#include <cstdint>
#include <cstring>

namespace zov {
namespace {

struct Sequence {
  std::size_t length;  // bytes taken: the whole character, or the maximal invalid prefix
  bool valid;
  bool truncated = false;  // invalid only because the bytes end inside the character
};

// Reads one character at the start of a non-empty `s`. Second-byte ranges exclude
// overlong forms, surrogates and code points beyond U+10FFFF (Unicode table 3-7).
Sequence next_sequence(std::string_view s) {
  const auto lead = static_cast<unsigned char>(s[0]);
  if (lead < 0x80) return {1, true};
  std::size_t continuation = 0;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    continuation = 1;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    continuation = 2;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    continuation = 3;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return {1, false};
  }
  for (std::size_t i = 1; i <= continuation; ++i) {
    if (i == s.size()) return {i, false, true};
    const auto byte = static_cast<unsigned char>(s[i]);
    if (byte < low || byte > high) return {i, false};
    low = 0x80;
    high = 0xBF;
  }
  return {continuation + 1, true};
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
  while (!bytes.empty()) {
    // ASCII runs are the common case: eight bytes at a time while no high bit is set, then the
    // rest of the run (a short text whole) a byte at a time.
    while (bytes.size() >= 8) {
      std::uint64_t word;
      std::memcpy(&word, bytes.data(), sizeof word);
      if (word & 0x8080808080808080ull) break;
      bytes.remove_prefix(8);
    }
    while (!bytes.empty() && static_cast<unsigned char>(bytes.front()) < 0x80) bytes.remove_prefix(1);
    if (bytes.empty()) break;
    const auto seq = next_sequence(bytes);
    if (!seq.valid) return false;
    bytes.remove_prefix(seq.length);
  }
  return true;
}

std::optional<std::string> utf8_or_none(const char* text) {
  if (text == nullptr || !is_valid_utf8(text)) return std::nullopt;
  return std::string(text);
}

std::optional<Utf8Error> find_utf8_error(std::string_view bytes) {
  std::size_t offset = 0;
  while (offset < bytes.size()) {
    const auto seq = next_sequence(bytes.substr(offset));
    if (!seq.valid) return Utf8Error{offset, seq.truncated ? std::nullopt : std::optional(seq.length)};
    offset += seq.length;
  }
  return std::nullopt;
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  // Valid runs are copied whole; ASCII needs no decoding.
  std::size_t run = 0;
  std::size_t at = 0;
  while (at < bytes.size()) {
    if (at + 8 <= bytes.size()) {
      std::uint64_t word;
      std::memcpy(&word, bytes.data() + at, sizeof word);
      if ((word & 0x8080808080808080ull) == 0) {
        at += 8;
        continue;
      }
    }
    if (static_cast<unsigned char>(bytes[at]) < 0x80) {
      ++at;
      continue;
    }
    const auto seq = next_sequence(bytes.substr(at));
    if (!seq.valid) {
      out.append(bytes.substr(run, at - run));
      out.append("\xEF\xBF\xBD");
      run = at + seq.length;
    }
    at += seq.length;
  }
  out.append(bytes.substr(run));
  return out;
}

std::size_t encode_utf8(char32_t code, char* out) {
  auto put = [&](std::size_t i, unsigned value) { out[i] = static_cast<char>(value); };
  if (code < 0x80) {
    put(0, code);
    return 1;
  }
  if (code < 0x800) {
    put(0, 0xC0 | (code >> 6));
    put(1, 0x80 | (code & 0x3F));
    return 2;
  }
  if (code < 0x10000) {
    put(0, 0xE0 | (code >> 12));
    put(1, 0x80 | ((code >> 6) & 0x3F));
    put(2, 0x80 | (code & 0x3F));
    return 3;
  }
  put(0, 0xF0 | (code >> 18));
  put(1, 0x80 | ((code >> 12) & 0x3F));
  put(2, 0x80 | ((code >> 6) & 0x3F));
  put(3, 0x80 | (code & 0x3F));
  return 4;
}

void append_utf8(std::string& out, char32_t code) {
  char bytes[4];
  out.append(bytes, encode_utf8(code, bytes));
}

std::string utf8_of(char32_t code) {
  std::string out;
  append_utf8(out, code);
  return out;
}

}  // namespace zov
