#pragma once
// Small text helpers shared across the code base.

#include <string>
#include <string_view>

namespace zov {

// Removes leading and trailing Unicode White_Space characters (UTF-8 encoded).
std::string_view trim(std::string_view text);

// Lower-cased by Unicode's full case mapping ("İ" becomes "i̇"); invalid UTF-8 becomes U+FFFD.
std::string unicode_lower(std::string_view text);

// ASCII letters A-Z lowered; every other byte unchanged.
std::string ascii_lower(std::string_view text);

// A flag given as text: after trimming and lowering ASCII letters, "1", "on", "yes" or "true".
bool parse_truthy_text(std::string_view text);

// Case-insensitive ASCII comparison.
bool ascii_iequals(std::string_view a, std::string_view b);

}  // namespace zov
