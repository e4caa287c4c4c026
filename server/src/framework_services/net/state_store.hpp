#pragma once
// The framework's key/value state store: one JSON object in "framework/state_store.json" under
// the data directory, read whole by every operation and written whole, atomically, by every
// change. Changes are serialised by one process-wide lock held across load, change and write.

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "request_types/http_records.hpp"
#include "zov/core/error.hpp"
#include "zov/core/json.hpp"

namespace zov::server {

struct StateStoreError {
  enum class Kind { MissingKey, InvalidKey, Io, TooLarge };
  Kind kind;
  std::string message;  // Io, TooLarge: the error's text
  friend bool operator==(const StateStoreError&, const StateStoreError&) = default;
};

template <class T>
using StateResult = std::expected<T, StateStoreError>;

using StateMap = std::map<std::string, Json>;

Result<std::filesystem::path> state_store_path();

// For reading: anything unreadable or not a JSON object is an empty store.
StateMap load_state_map(const std::filesystem::path& path);

StateResult<Json> state_store_read(const std::filesystem::path& path, const std::vector<std::string>& keys);
StateResult<Json> state_store_write(const std::filesystem::path& path, const records::StateWriteRequest& request);
StateResult<std::size_t> state_store_delete(const std::filesystem::path& path, const std::vector<std::string>& keys);
// The value under `target` afterwards (null when none); the source goes, a present target stays.
StateResult<Json> state_store_move_key(const std::filesystem::path& path, const std::string& source,
                                       const std::string& target);

// Marks the store lock poisoned, as a holder ending abnormally does (for tests).
void poison_state_store_lock_for_test();

}  // namespace zov::server
