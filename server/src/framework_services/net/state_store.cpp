/*
 * Keeps a map of keys to JSON values in one file, which is loaded whole, edited and written whole
 * for each change. Writes, deletes and moves hold a process-wide lock from load to save, so one
 * change is not lost under another. Reads take no lock and treat an unreadable file as empty, so
 * they go on working after the lock is poisoned. Keys are checked before the lock is taken or the
 * file is touched.
 */
#include "framework_services/net/state_store.hpp"

#include <exception>
#include <mutex>

#include "core/zov_paths.hpp"
#include "framework_services/net/store_files.hpp"
#include "zov/core/durable_file.hpp"
#include "zov/core/json_text.hpp"
#include "zov/core/text.hpp"

namespace zov::server {
namespace {

// The lock remembers a holder that ended by an exception: the file may then be half-changed in
// memory, so later changes are refused rather than built on it.
struct StoreLock {
  std::mutex mutex;
  bool poisoned = false;
};

StoreLock& store_lock() {
  static StoreLock lock;
  return lock;
}

class HeldStore {
 public:
  HeldStore() : guard_(store_lock().mutex), exceptions_(std::uncaught_exceptions()) {}
  ~HeldStore() {
    // More exceptions in flight than at construction means this scope is being unwound. The guard
    // member is released only after this body, so the flag changes under the mutex.
    if (std::uncaught_exceptions() > exceptions_) store_lock().poisoned = true;
  }
  bool poisoned() const { return store_lock().poisoned; }

 private:
  std::lock_guard<std::mutex> guard_;
  int exceptions_;
};

StateStoreError io_error(std::string message) { return {StateStoreError::Kind::Io, std::move(message)}; }
StateStoreError poisoned_error() { return io_error("State store lock poisoned"); }

// The parsed object, or none when the text is not a JSON object.
std::optional<StateMap> parse_state(std::string_view text) {
  auto value = json_text::parse(text);
  if (!value || !value->is_object()) return std::nullopt;
  StateMap map;
  for (auto& [key, member] : value->items()) map[key] = std::move(member);
  return map;
}

// For changing: only a missing file is empty; a read failure is an error and nothing is written.
// A file that is not a JSON object, or past the read limit, is moved aside and counts as empty.
StateResult<StateMap> load_for_change(const std::filesystem::path& path) {
  auto file = read_store_file(path);
  if (!file) return std::unexpected(io_error(std::move(file.error())));
  if (file->state == StoreFile::State::missing) return StateMap{};
  if (file->state == StoreFile::State::present)
    if (auto map = parse_state(file->text)) return std::move(*map);
  // Reached when the text is not a JSON object or was not delivered. If the move fails the change
  // stops here, so the old bytes are not overwritten.
  if (auto moved = move_store_file_aside(path); !moved) return std::unexpected(io_error(std::move(moved.error())));
  return StateMap{};
}

StateResult<void> save(const std::filesystem::path& path, const StateMap& map) {
  Json object = Json::object();
  for (const auto& [key, value] : map) object[key] = value;
  if (auto written = write_store_json(path, object, "The state store"); !written) {
    // Size is kept apart from other write failures so that the route can answer 413 and not 500.
    const auto kind = written.error().too_large ? StateStoreError::Kind::TooLarge : StateStoreError::Kind::Io;
    return std::unexpected(StateStoreError{kind, std::move(written.error().message)});
  }
  return {};
}

// Trimming is only a test here. Keys are stored as given, so " a" and "a" are two different keys.
bool blank(const std::string& key) { return trim(key).empty(); }

}  // namespace

Result<std::filesystem::path> state_store_path() {
  auto data = zov_data_dir();
  if (!data) return fail(data.error());
  return *data / "framework" / "state_store.json";
}

// For reading only: a missing, unreadable or malformed file all look empty. A change built on this
// map could replace stored keys with nothing, so changes go through `load_for_change`.
StateMap load_state_map(const std::filesystem::path& path) {
  auto text = read_file(path, kMaxStoreFileBytes);
  if (!text) return {};
  return parse_state(*text).value_or(StateMap{});
}

StateResult<Json> state_store_read(const std::filesystem::path& path, const std::vector<std::string>& keys) {
  if (keys.empty()) return std::unexpected(StateStoreError{StateStoreError::Kind::MissingKey, {}});
  const auto map = load_state_map(path);
  Json out = Json::object();
  for (const auto& key : keys) {
    const auto found = map.find(key);
    // Each requested key appears in the result, an absent one as null. With {"a":1} stored, asking
    // for a and b gives {"a":1,"b":null}; a stored null looks the same as an absent key.
    out[key] = found == map.end() ? Json(nullptr) : found->second;
  }
  return out;
}

StateResult<Json> state_store_write(const std::filesystem::path& path, const records::StateWriteRequest& request) {
  if (blank(request.key)) return std::unexpected(StateStoreError{StateStoreError::Kind::InvalidKey, {}});
  HeldStore held;
  if (held.poisoned()) return std::unexpected(poisoned_error());
  auto map = load_for_change(path);
  if (!map) return std::unexpected(map.error());
  const auto present = map->find(request.key);
  // An absent key is passed as no value, which stays distinct from a stored null.
  Json value = records::merged_state(present == map->end() ? std::nullopt : std::optional<Json>(present->second), request);
  (*map)[request.key] = value;
  if (auto saved = save(path, *map); !saved) return std::unexpected(saved.error());
  // This is the value after merging, which may differ from the one in the request.
  return value;
}

StateResult<std::size_t> state_store_delete(const std::filesystem::path& path, const std::vector<std::string>& keys) {
  if (keys.empty()) return std::unexpected(StateStoreError{StateStoreError::Kind::MissingKey, {}});
  HeldStore held;
  if (held.poisoned()) return std::unexpected(poisoned_error());
  auto map = load_for_change(path);
  if (!map) return std::unexpected(map.error());
  std::size_t removed = 0;
  // `erase` returns 0 or 1 for a key, so with only "a" stored the keys a, a, b count as 1.
  for (const auto& key : keys) removed += map->erase(key);
  // Saved even when nothing was removed, so a delete on a missing file creates one with an empty
  // object.
  if (auto saved = save(path, *map); !saved) return std::unexpected(saved.error());
  return removed;
}

StateResult<Json> state_store_move_key(const std::filesystem::path& path, const std::string& source,
                                       const std::string& target) {
  if (blank(source) || blank(target)) return std::unexpected(StateStoreError{StateStoreError::Kind::InvalidKey, {}});
  HeldStore held;
  if (held.poisoned()) return std::unexpected(poisoned_error());
  auto map = load_for_change(path);
  if (!map) return std::unexpected(map.error());
  // Looks the key up anew on each call, so the last use below sees the map as changed.
  auto value_of = [&](const std::string& key) {
    const auto found = map->find(key);
    return found == map->end() ? Json(nullptr) : found->second;
  };
  const auto moved = map->find(source);
  // Nothing is saved in these cases; the caller gets the target's present value, or null if it has
  // none.
  if (source == target || moved == map->end()) return value_of(target);
  // Taken out before the erase, which destroys the entry and invalidates `moved`.
  Json value = std::move(moved->second);
  map->erase(moved);
  // An existing target keeps its value: moving a to b in {"a":1,"b":2} leaves {"b":2} and returns
  // 2.
  map->try_emplace(target, std::move(value));
  if (auto saved = save(path, *map); !saved) return std::unexpected(saved.error());
  return value_of(target);
}

void poison_state_store_lock_for_test() {
  // Locks the mutex directly, since only the flag is to be set. Later changes in this process are
  // then refused.
  std::lock_guard lock(store_lock().mutex);
  store_lock().poisoned = true;
}

}  // namespace zov::server
