#pragma once
// Reading the framework's small JSON stores before a change: only a missing file counts as empty,
// and a file that does not hold what the store expects is moved aside, not written over.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "zov/core/json.hpp"

namespace zov::server {

inline constexpr std::size_t kMaxStoreFileBytes = 64 * 1024 * 1024;

// What a store finds before a change.
struct StoreFile {
  enum class State { missing, oversized, present } state = State::missing;
  std::string text;  // when present
};

// The file as it is; the error's text when it cannot be looked at or read. A file past the read
// limit is `oversized`, not an error: like a file that does not parse, it is set aside before a write.
std::expected<StoreFile, std::string> read_store_file(const std::filesystem::path& path);

struct StoreWriteError {
  bool too_large = false;  // the change was refused; nothing was written
  std::string message;
};

// Writes the store atomically, unless its text would pass the read limit, after which no read
// could take it back: such a change is refused with "<what> would grow past <limit> bytes; the
// change was refused" and the file is left as it was.
std::expected<void, StoreWriteError> write_store_json(const std::filesystem::path& path, const Json& value,
                                                      std::string_view what);
std::expected<void, StoreWriteError> write_store_json(const std::filesystem::path& path, const OrderedJson& value,
                                                      std::string_view what);

// Renames `path` to "<path>.unreadable-<milliseconds>" in its folder and logs a warning naming both.
std::expected<void, std::string> move_store_file_aside(const std::filesystem::path& path);

}  // namespace zov::server
