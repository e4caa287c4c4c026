#pragma once
// The framework's settings file ("framework/settings.json" under the config root) and the
// bookmarks file as the server core reads and writes them.

#include <filesystem>
#include <vector>

#include "request_types/http_records.hpp"
#include "zov/core/error.hpp"
#include "zov/core/json.hpp"

namespace zov::server {

Result<std::filesystem::path> settings_path();

// The settings object; a missing file gives the defaults (no settings).
Result<Json> read_settings_file(const std::filesystem::path& path);

// The bookmark list as the pretty JSON array of write_json_file_atomic: each bookmark's `name`,
// `path`, then the members it was given besides those.
Result<void> write_bookmarks_file_atomic(const std::filesystem::path& target,
                                         const std::vector<records::Bookmark>& bookmarks);

}  // namespace zov::server
