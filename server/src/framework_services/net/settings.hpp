#pragma once
// The settings: one free-form JSON object in "framework/settings.json" under the config directory,
// saved whole by the front end. The server reads two members of it itself.

#include <expected>
#include <filesystem>
#include <map>
#include <string>

#include "zov/core/error.hpp"
#include "zov/core/json.hpp"

namespace zov::server {

using SettingsMap = std::map<std::string, Json>;

Result<std::filesystem::path> settings_path();

// Anything unreadable or not a JSON object reads as no settings.
SettingsMap read_settings_file(const std::filesystem::path& path);

// Replaces the file with `settings`. A present file that cannot be read is left alone (error); one
// that is not a JSON object is moved aside first.
std::expected<SettingsMap, std::string> write_settings_file(const std::filesystem::path& path, SettingsMap settings);

// The member when it is a JSON boolean, else false.
bool settings_flag(const SettingsMap& settings, const std::string& name);

}  // namespace zov::server
