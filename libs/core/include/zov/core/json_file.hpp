#pragma once
// The JSON state files of the server (state store, settings, bookmarks): pretty text written whole,
// owner-only, through a ".zov-json-" temporary file beside the target.

#include <filesystem>

#include "zov/core/error.hpp"
#include "zov/core/json.hpp"

namespace zov {

// Creates the target's directory and its missing parents, then replaces the target with
// to_pretty(value) through write_file_atomic: a new file named ".zov-json-XXXXXX.tmp", mode
// 0600, flushed, renamed, the directory flushed. Objects keep their own key order (Json sorts,
// OrderedJson keeps the order given, for typed records). Blocking.
Result<void> write_json_file_atomic(const std::filesystem::path& target, const Json& value);
Result<void> write_json_file_atomic(const std::filesystem::path& target, const OrderedJson& value);

}  // namespace zov
