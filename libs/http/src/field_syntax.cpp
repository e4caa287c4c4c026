/*
 * Small checks and parsers for header text that work on views and allocate nothing.
 */
#include "field_syntax.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <limits>

#include "zov/core/text.hpp"

namespace zov::http {

bool is_token(std::string_view text) {
  static constexpr std::string_view extra = "!#$%&'*+-.^_`|~";
  return !text.empty() && std::ranges::all_of(text, [](char c) {
    // isalnum is undefined for negative values, which a plain char above 127 can have.
    return std::isalnum(static_cast<unsigned char>(c)) || extra.find(c) != std::string_view::npos;
  });
}

bool is_field_value(std::string_view text) {
  // The explicit length keeps the NUL in the set; a plain literal would end before it.
  return text.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

bool has_token(std::string_view list, std::string_view token) {
  for (;;) {
    auto comma = list.find(',');
    if (ascii_iequals(trim(list.substr(0, comma)), token)) return true;
    if (comma == std::string_view::npos) return false;
    list.remove_prefix(comma + 1);
  }
}

std::optional<std::uint64_t> parse_content_length(std::string_view text) {
  text = trim(text);
  if (text.empty() || !std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // On overflow from_chars leaves value at 0, so without this line a huge length would pass a size
  // limit as an empty body.
  if (ec == std::errc::result_out_of_range) return std::numeric_limits<std::uint64_t>::max();
  return value;
}

}  // namespace zov::http
