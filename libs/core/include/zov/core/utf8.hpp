#pragma once
// UTF-8 validation and lossy decoding of byte strings that come from outside (environment, paths, files),
// and the encoding of code points.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace zov {

bool is_valid_utf8(std::string_view bytes);
// The C string when it is valid UTF-8; none for a null pointer or other bytes (libgit2's texts).
std::optional<std::string> utf8_or_none(const char* text);

// Where UTF-8 validation first fails: the valid prefix's length, and the invalid sequence's length,
// or nothing when the bytes end inside a sequence that could still be completed.
struct Utf8Error {
  std::size_t valid_up_to;
  std::optional<std::size_t> error_len;
};
std::optional<Utf8Error> find_utf8_error(std::string_view bytes);

// The bytes with every maximal invalid subsequence replaced by U+FFFD, the way
// Python's bytes.decode("utf-8", "replace") and Rust's String::from_utf8_lossy do it.
std::string utf8_lossy(std::string_view bytes);

// Writes the UTF-8 form of `code` (at most U+10FFFF) at `out`, which has room for 4 bytes; returns
// the bytes written.
std::size_t encode_utf8(char32_t code, char* out);
void append_utf8(std::string& out, char32_t code);
std::string utf8_of(char32_t code);

}  // namespace zov
