#pragma once
// The framework's settings file ("framework/settings.json" under the config root) as the server
// core reads it.

#include <filesystem>

#include "zov/core/error.hpp"
#include "zov/core/json.hpp"

namespace zov::server {

Result<std::filesystem::path> settings_path();

// The settings object; a missing file gives the defaults (no settings).
Result<Json> read_settings_file(const std::filesystem::path& path);

}  // namespace zov::server
