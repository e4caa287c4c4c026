#pragma once
// git's glob matching of ignore rules, byte by byte: `*` and `?` never match "/", `**` as a whole
// component matches any number of directories, `[...]` classes (negated by "!" or "^") with ranges
// and the POSIX classes `[:alnum:]` to `[:xdigit:]`, a backslash takes the next byte literally.
// A malformed class makes the pattern match nothing.

#include <string_view>

namespace zov::walk {

// Whether `pattern` matches all of `text`, with `/` separating components.
bool wildmatch(std::string_view pattern, std::string_view text);

// The bytes that give a pattern a meaning beyond its literal text.
inline bool is_glob_special(char c) { return c == '*' || c == '?' || c == '[' || c == '\\'; }

}  // namespace zov::walk
