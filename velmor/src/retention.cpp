/*
 * Deletes the files of exited shells that exceed a count or age limit, applied separately to each
 * kind, and sweeps logs that have no record. A prune scans the records on disk, notes under the
 * table lock which shells must stay, then sorts, selects and deletes with the lock released. If
 * the runtime forgets released shells, it locks the table again at the end to drop their entries.
 */
#include "velmor/retention.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <set>
#include <system_error>

#include "velmor/manager.hpp"
#include "velmor/process.hpp"
#include "zov/core/os_error.hpp"
#include "zov/core/paths.hpp"

namespace zov::velmor {
namespace {

namespace fs = std::filesystem;

// Newest first: by the time the shell last changed (its exit), then its start, then its id.
bool newer(const NativeShellRecord& a, const NativeShellRecord& b) {
  if (a.updated_at_ms != b.updated_at_ms) return a.updated_at_ms > b.updated_at_ms;
  if (a.created_at_ms != b.created_at_ms) return a.created_at_ms > b.created_at_ms;
  // The id settles equal times, so the count limit picks the same records whatever order the scan
  // gave.
  return a.id > b.id;
}

// Only names the runtime itself gives a shell's files: "<id>." and a suffix.
bool named_for(const fs::path& file, const std::string& id) {
  const std::string name = file.filename().string();
  // The dot check keeps ids with a common start apart: for "vlm_1", "vlm_1.log" matches but
  // "vlm_12.log" does not, nor does a bare "vlm_1.".
  return name.size() > id.size() + 1 && name.starts_with(id) && name[id.size()] == '.';
}

// A file already gone counts as removed, so a prune that stopped halfway can be repeated.
Result<void> unlink_if_present(const fs::path& file) {
  if (::unlink(file.c_str()) == 0 || errno == ENOENT) return {};
  return fail("failed to remove " + path_to_lossy_string(file), os_error(errno));
}

// The shell's logs (wherever its record put them, when named for it) and everything of it in the
// runtime's logs folder, then its record folder.
Result<void> remove_shell_files(const Retention& retention, const NativeShellRecord& record) {
  for (const auto& file : shell_log_files(record))
    if (named_for(file, record.id))
      if (auto removed = unlink_if_present(file); !removed) return removed;
  std::error_code ec;
  for (fs::directory_iterator it(retention.logs_dir, ec), end; !ec && it != end; it.increment(ec))
    if (named_for(it->path(), record.id))
      if (auto removed = unlink_if_present(it->path()); !removed) return removed;
  // The record folder goes last: if a log cannot be removed, the record stays on disk for a later
  // prune to find.
  const fs::path folder = retention.metadata_dir / record.id;
  fs::remove_all(folder, ec);
  if (ec) return fail("failed to remove " + path_to_lossy_string(folder), os_error(ec.value()));
  return {};
}

// Logs of shells that never got a record (a spawn that failed to start leaves its empty logs), once
// the runtime that launched them has gone.
Result<void> remove_orphaned_logs(const Retention& retention) {
  std::error_code ec;
  for (fs::directory_iterator it(retention.logs_dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // "vlm_7.out.log" gives "vlm_7"; a name without a dot gives itself, and the size test below
    // skips it.
    const std::string id = name.substr(0, name.find('.'));
    if (!id.starts_with("vlm_") || id.size() == name.size()) continue;
    std::error_code exists_ec;
    // Doubt keeps the file: a failed existence check counts like a present record.
    if (fs::exists(retention.metadata_dir / id, exists_ec) || exists_ec || shell_launcher_may_run(id)) continue;
    if (auto removed = unlink_if_present(it->path()); !removed) return removed;
  }
  return {};
}

}  // namespace

std::string shell_kind(const NativeShellRecord& record) {
  // A label "build:web" gives "build", and one without a colon is used whole. Shells with no label
  // of their own share the empty kind, and so share one count limit.
  if (record.label.empty() || record.label == record.id) return {};
  return record.label.substr(0, record.label.find(':'));
}

Retention retention_of(const NativeManager& manager) {
  return Retention{manager.config.retention, manager.config.metadata_dir, manager.config.logs_dir, manager.shells,
                   !manager.options.shell_removal};
}

Result<std::vector<std::string>> prune_finished_shells(const Retention& retention,
                                                       const std::optional<std::string>& kind) {
  // The orphan sweep runs just when no kind is asked for.
  if (!kind)
    if (auto swept = remove_orphaned_logs(retention); !swept) return fail(swept.error());
  auto scanned = scan_metadata_dir(retention.metadata_dir);
  if (!scanned) return fail(scanned.error());
  std::set<std::string> kept_by_table;  // unreleased, or entries the runtime's owner removes itself
  {
    auto table = retention.shells->lock(kManagerLockPoisoned);
    if (!table) return fail(table.error());
    // Without forget_released, every shell still in the table is kept, even a released one.
    for (const auto& [id, entry] : (*table)->shells)
      if (!entry.released || !retention.forget_released) kept_by_table.insert(id);
  }
  std::map<std::string, std::vector<NativeShellRecord>> finished;
  for (auto& record : *scanned) {
    if (record.status != VelmorNativeShellStatus::exited || kept_by_table.contains(record.id)) continue;
    std::string record_kind = shell_kind(record);
    if (kind && record_kind != *kind) continue;
    finished[std::move(record_kind)].push_back(std::move(record));
  }

  const std::uint64_t now = unix_millis();
  const auto age_ms = static_cast<std::uint64_t>(std::chrono::milliseconds(retention.limits.age).count());
  // The times are unsigned, so a plain subtraction could wrap: with now 5000 and age 8000 the
  // cutoff becomes 0 and no record is too old.
  const std::uint64_t oldest_kept = now > age_ms ? now - age_ms : 0;
  std::vector<NativeShellRecord> doomed;
  for (auto& [name, records] : finished) {
    std::sort(records.begin(), records.end(), newer);
    for (std::size_t i = 0; i < records.size(); ++i) {
      const std::uint64_t finished_at = std::max(records[i].updated_at_ms, records[i].created_at_ms);
      // Either limit alone is enough. With a count of 3, indexes 0 to 2 survive unless they
      // finished before the cutoff, and a count of 0 dooms the whole group.
      if (i >= retention.limits.count || finished_at < oldest_kept) doomed.push_back(std::move(records[i]));
    }
  }

  std::vector<std::string> removed;
  for (const auto& record : doomed) {
    if (auto gone = remove_shell_files(retention, record); !gone) return fail(gone.error());
    removed.push_back(record.id);
  }
  if (!removed.empty() && retention.forget_released) {
    auto table = retention.shells->lock(kManagerLockPoisoned);
    if (!table) return fail(table.error());
    // The lock was released during the deletions, so each id is looked up again and its released
    // flag checked before the entry is erased.
    for (const auto& id : removed)
      if (auto it = (*table)->shells.find(id); it != (*table)->shells.end() && it->second.released)
        (*table)->shells.erase(it);
  }
  return removed;
}

}  // namespace zov::velmor
