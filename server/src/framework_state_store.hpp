#pragma once
// The framework's small stores as the server core reads them: the key/value state store (one JSON
// object in "framework/state_store.json" under the data root) and the settings file
// ("framework/settings.json" under the config root).

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "request_types/http_records.hpp"
#include "zov/core/error.hpp"
#include "zov/core/json.hpp"

namespace zov::server {

Result<std::filesystem::path> state_store_path();
Result<std::filesystem::path> settings_path();

struct StateStore {
  std::filesystem::path path;
};

// The store's file need not exist yet: a missing file is an empty store.
Result<StateStore> open_state_store();

// Moves the value under `old_key` to `new_key` (replacing what was there) and writes the file
// atomically; then the value now under `new_key`, if any.
Result<std::optional<Json>> state_store_move_key(const StateStore& store, const std::string& old_key,
                                                 const std::string& new_key);

// The keys the store holds, with their values; writes nothing.
Result<Json> state_store_read_keys(const StateStore& store, const std::vector<std::string>& keys);

// The settings object; a missing file gives the defaults (no settings).
Result<Json> read_settings_file(const std::filesystem::path& path);

// The bookmark list as the pretty JSON array of write_json_file_atomic: each bookmark's `name`,
// `path`, then the members it was given besides those.
Result<void> write_bookmarks_file_atomic(const std::filesystem::path& target,
                                         const std::vector<records::Bookmark>& bookmarks);

}  // namespace zov::server
