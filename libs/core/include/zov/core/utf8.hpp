#pragma once
// UTF-8 validation and lossy decoding of byte strings that come from outside (environment, paths, files).

#include <string>
#include <string_view>

namespace zov {

bool is_valid_utf8(std::string_view bytes);

// The bytes with every maximal invalid subsequence replaced by U+FFFD, the way
// Python's bytes.decode("utf-8", "replace") and Rust's String::from_utf8_lossy do it.
std::string utf8_lossy(std::string_view bytes);

}  // namespace zov
