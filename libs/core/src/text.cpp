/*
 * Trims, lowercases and compares UTF-8 text. trim strips Unicode white space by asking for the
 * byte length of the space at either end until none is left, and the truthy parser builds on it
 * and on ASCII lowering. ICU does the lowering just for text that holds other characters than
 * ASCII.
 */
#include "zov/core/text.hpp"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <array>
#include <cstdint>

namespace zov {
namespace {

// Length of the White_Space character that starts at `s`, or 0.
std::size_t space_at_front(std::string_view s) {
  if (s.empty()) return 0;
  unsigned char c = static_cast<unsigned char>(s[0]);
  if (c == ' ' || (c >= 0x09 && c <= 0x0d)) return 1;
  static constexpr std::array<std::string_view, 19> wide = {
      "\u0085", "\u00a0", "\u1680", "\u2000", "\u2001", "\u2002", "\u2003", "\u2004", "\u2005", "\u2006",
      "\u2007", "\u2008", "\u2009", "\u200a", "\u2028", "\u2029", "\u202f", "\u205f", "\u3000"};
  for (auto w : wide)
    if (s.starts_with(w)) return w.size();
  return 0;
}

// Tries the last two bytes, then three, the lengths the wide spaces take in UTF-8. The match must
// fill the whole tail: U+3000 is E3 80 80, so the tail 80 80 fails and all three bytes match.
std::size_t space_at_back(std::string_view s) {
  if (s.empty()) return 0;
  unsigned char c = static_cast<unsigned char>(s.back());
  if (c == ' ' || (c >= 0x09 && c <= 0x0d)) return 1;
  for (std::size_t n = 2; n <= 3 && n <= s.size(); ++n)
    if (space_at_front(s.substr(s.size() - n)) == n) return n;
  return 0;
}

}  // namespace

// The result is a view into the caller's bytes, so it must not outlive them.
std::string_view trim(std::string_view text) {
  while (auto n = space_at_front(text)) text.remove_prefix(n);
  while (auto n = space_at_back(text)) text.remove_suffix(n);
  return text;
}

std::string unicode_lower(std::string_view text) {
  // Plain ASCII lowers the same either way; most names are.
  if (std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    return ascii_lower(text);
  }
  std::string out;
  // The root locale keeps the result independent of the user's language; the byte length may
  // change.
  icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())))
      .toLower(icu::Locale::getRoot())
      .toUTF8String(out);
  return out;
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// " Yes " is true; empty or unknown text is false, not an error.
bool parse_truthy_text(std::string_view text) {
  const std::string word = ascii_lower(trim(text));
  return word == "1" || word == "on" || word == "yes" || word == "true";
}

// Compared in place: header lookups call this for every field of every request.
bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // Bytes other than A to Z, those of non-ASCII characters included, must match exactly.
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

}  // namespace zov
