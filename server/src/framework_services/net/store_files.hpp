#pragma once
// Reading the framework's small JSON stores before a change: only a missing file counts as empty,
// and a file that does not hold what the store expects is moved aside, not written over.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

namespace zov::server {

inline constexpr std::size_t kMaxStoreFileBytes = 64 * 1024 * 1024;

// The file's bytes; none when it does not exist; the error's text for any other failure.
std::expected<std::optional<std::string>, std::string> read_store_file(const std::filesystem::path& path);

// Renames `path` to "<path>.unreadable-<milliseconds>" in its folder and logs a warning naming both.
std::expected<void, std::string> move_store_file_aside(const std::filesystem::path& path);

}  // namespace zov::server
