#pragma once
// The JSON state files of the server (state store, settings, bookmarks): pretty text written whole,
// owner-only, through a ".zov-json-" temporary file beside the target.

#include <chrono>
#include <cstddef>
#include <filesystem>

#include "zov/core/error.hpp"
#include "zov/core/json.hpp"

namespace zov {

// Creates the target's directory and its missing parents (each 0700), then replaces the target with
// to_pretty(value) through write_file_atomic: a new file named ".zov-json-XXXXXX.tmp", mode
// 0600, flushed, renamed, the directory flushed. Objects keep their own key order (Json sorts,
// OrderedJson keeps the order given, for typed records). Blocking.
Result<void> write_json_file_atomic(const std::filesystem::path& target, const Json& value);
Result<void> write_json_file_atomic(const std::filesystem::path& target, const OrderedJson& value);
// The same write of a text already made by to_pretty (for a caller that checks it first).
Result<void> write_json_text_atomic(const std::filesystem::path& target, const std::string& text);

// Removes the temporary files of writes that never finished (a kill mid-write) from `dir`, by the
// rule of remove_write_leftovers: regular files named like them, this user's, last changed before
// `started`. The number removed. Blocking.
std::size_t remove_json_write_leftovers(const std::filesystem::path& dir, std::chrono::system_clock::time_point started);

}  // namespace zov
