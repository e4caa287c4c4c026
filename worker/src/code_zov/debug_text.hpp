#pragma once
// Texts quoted the way the system prints values in its messages.

#include <string>
#include <string_view>
#include <vector>

namespace zov::worker {

// In double quotes; quotes, backslashes and control characters escaped, bytes that are not UTF-8 as \xNN.
std::string debug_quoted(std::string_view bytes);

// ["first", "second"]
std::string debug_list(const std::vector<std::string>& items);

}  // namespace zov::worker
