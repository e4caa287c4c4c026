#pragma once
// application/x-www-form-urlencoded: query strings and form bodies.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zov::url {

// Name and value pairs split on '&' and the first '=', with '+' read as a space and
// percent escapes decoded; empty pieces are dropped, a piece without '=' has an empty
// value, and bytes that are not UTF-8 after decoding become U+FFFD.
std::vector<std::pair<std::string, std::string>> parse_form_urlencoded(std::string_view text);

// One name=value pair as a form writes it: ASCII letters, digits and "*-._" unchanged, a space
// as '+', every other byte as '%' and two upper-case hexadecimal digits.
std::string form_urlencode_pair(std::string_view name, std::string_view value);

// One path segment or query value: ASCII letters, digits and "-._~" unchanged, every other byte as
// '%' and two upper-case hexadecimal digits.
std::string percent_encode(std::string_view text);

// Percent escapes decoded; a '%' not followed by two hexadecimal digits stays as it is.
std::string percent_decode(std::string_view text);

}  // namespace zov::url
