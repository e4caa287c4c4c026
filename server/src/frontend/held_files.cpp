/*
 * Serves small files from memory and decides when a held copy may still be used. A caller tries
 * `recent` first; when that gives nothing, it opens the file and hands it to `answer`, which
 * renews, replaces or drops the entry. The lock covers the map and its byte count, not file reads
 * or the building of responses: once in the map, an entry changes only in its atomic check time.
 */
#include "frontend/held_files.hpp"

#include <algorithm>
#include <mutex>

#include "frontend/frontend_assets.hpp"

namespace zov::server {
namespace {

constexpr std::int64_t kCheckNanoseconds = 1'000'000'000;

}  // namespace

HeldFiles::HeldFiles(std::size_t file_limit, std::size_t budget) : file_limit_(file_limit), budget_(budget) {}

http::Response HeldFiles::response_of(const Entry& entry) {
  http::Response response;
  response.headers = entry.headers;
  response.stream = std::make_shared<http::FileBody>(entry.bytes, entry.stamp, entry.path);
  return response;
}

// The shared pointer keeps the entry alive for the caller even if another thread drops it from the
// map once the lock is released.
std::shared_ptr<HeldFiles::Entry> HeldFiles::find(const std::string& name) const {
  std::shared_lock lock(mutex_);
  auto it = entries_.find(name);
  return it == entries_.end() ? nullptr : it->second;
}

std::optional<http::Response> HeldFiles::recent(const std::string& name, std::int64_t now_ns) const {
  auto entry = find(name);
  if (!entry) return std::nullopt;
  // A clock set back counts as time gone by.
  const std::int64_t checked = entry->checked_ns.load(std::memory_order_relaxed);
  if (now_ns < checked || now_ns - checked >= kCheckNanoseconds) return std::nullopt;
  return response_of(*entry);
}

http::Response HeldFiles::answer(const std::string& name, std::shared_ptr<http::FileBody> file, std::int64_t now_ns) {
  if (!file) {
    forget(name);
    return http::Response::empty(404);
  }
  // The path is compared too, since a name can come to lead to another file through a link.
  if (auto entry = find(name); entry && entry->path == file->path() && entry->stamp == file->stamp()) {
    entry->checked_ns.store(now_ns, std::memory_order_relaxed);
    return response_of(*entry);
  }
  // Dropping the old entry keeps `recent` from giving out contents the file no longer has.
  if (file->size() > file_limit_ || !http::stamp_settled(file->stamp(), now_ns)) {
    forget(name);
    return asset_response(std::move(file));
  }
  auto bytes = http::read_whole_file(*file);
  // A file changed while it was read is answered from the file, as it is now.
  if (!bytes || http::stamp_of(file->fd()) != file->stamp()) {
    forget(name);
    return asset_response(std::move(file));
  }
  auto entry = std::make_shared<Entry>();
  entry->bytes = std::make_shared<const std::string>(std::move(*bytes));
  entry->stamp = file->stamp();
  entry->path = file->path();
  http::Response response = asset_response(std::make_shared<http::FileBody>(entry->bytes, entry->stamp, entry->path));
  entry->headers = response.headers;
  entry->checked_ns.store(now_ns, std::memory_order_relaxed);
  // The entry must be complete by now, headers included: other threads read it without the lock.
  keep(name, std::move(entry));
  return response;
}

// Keeps `held_bytes_` equal to the sum of the held sizes: replacing 10 bytes with 30 subtracts 10
// and adds 30. With the default limits, 64 files of 64 KiB fill the budget exactly and one more
// pushes an entry out.
void HeldFiles::keep(const std::string& name, std::shared_ptr<Entry> entry) {
  std::unique_lock lock(mutex_);
  auto& slot = entries_[name];
  if (slot) held_bytes_ -= slot->bytes->size();
  held_bytes_ += entry->bytes->size();
  slot = std::move(entry);
  // The entries checked longest ago leave first: those in use are checked every second.
  while (held_bytes_ > budget_) {
    auto checked = [](const auto& item) { return item.second->checked_ns.load(std::memory_order_relaxed); };
    auto oldest = std::ranges::min_element(entries_, {}, checked);
    held_bytes_ -= oldest->second->bytes->size();
    entries_.erase(oldest);
  }
}

// Looks under the shared lock first, so a name that was not held blocks no readers. The second
// lookup is needed because another thread may erase the entry between the two locks.
void HeldFiles::forget(const std::string& name) {
  {
    std::shared_lock lock(mutex_);
    if (!entries_.contains(name)) return;
  }
  std::unique_lock lock(mutex_);
  auto it = entries_.find(name);
  if (it == entries_.end()) return;
  held_bytes_ -= it->second->bytes->size();
  entries_.erase(it);
}

}  // namespace zov::server
