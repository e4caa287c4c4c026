#include "framework_services/fs/fs_usage_scan.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <system_error>

#include "framework_services/fs/fs_paths.hpp"
#include "zov/core/os_error.hpp"

namespace zov::server::files {
namespace {

namespace stdfs = std::filesystem;

constexpr std::uint64_t kSaturated = std::numeric_limits<std::uint64_t>::max();

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) { return b > kSaturated - a ? kSaturated : a + b; }

// The same form as every other fs error: "Permission denied (os error 13)".
std::string system_text(int error) { return os_error(error).message(); }

// Sets the stop reason when one applies; true once the scan has one.
bool stopped(DirectoryUsageScan& scan) {
  if (scan.stop_reason) return true;
  if (framework::is_raised(scan.cancel)) {
    scan.stop_reason = "cancelled";
  } else if (UsageClock::now() - scan.start >= kUsageTimeLimit) {
    scan.stop_reason = "timeLimit";
  } else if (scan.entries_visited >= scan.entry_limit) {
    scan.stop_reason = "entryLimit";
  }
  return scan.stop_reason.has_value();
}

void progress_check(DirectoryUsageScan& scan, UsageNotifier& notifier) {
  const auto now = UsageClock::now();
  if (now - scan.last_progress < kUsageProgressInterval) return;
  emit_directory_usage_progress(notifier, write_directory_usage_result(scan, false));
  scan.last_progress = now;
}

// Allocated bytes, or 0 for an inode already counted. As with du, only a file with more than one
// link can be met again, so only those are remembered.
std::uint64_t counted_size(DirectoryUsageScan& scan, const struct stat& info) {
  if (!S_ISDIR(info.st_mode) && info.st_nlink > 1 && !scan.seen_inodes.emplace(info.st_dev, info.st_ino).second) {
    return 0;
  }
  const auto blocks = static_cast<std::uint64_t>(info.st_blocks);
  return blocks > kSaturated / 512 ? kSaturated : blocks * 512;
}

std::string type_of(mode_t mode) {
  if (S_ISDIR(mode)) return "directory";
  if (S_ISREG(mode)) return "file";
  if (S_ISLNK(mode)) return "symlink";
  return "other";
}

void fail_scan(DirectoryUsageScan& scan, const std::string& message) {
  scan.failed = true;
  record_usage_error(scan, scan.path, message);
}

bool inside(const stdfs::path& root, const stdfs::path& path) { return relative_text(root, path).has_value(); }

// One row's walk, depth first; the row is complete when it ended with no stop and no new error.
void walk_row(DirectoryUsageScan& scan, const stdfs::path& target, UsageRow& row, UsageNotifier& notifier) {
  const auto errors_before = scan.error_count;
  std::vector<stdfs::path> stack{row.path};
  while (!stack.empty() && !scan.stop_reason) {
    auto path = std::move(stack.back());
    stack.pop_back();
    if (stopped(scan)) break;
    progress_check(scan, notifier);
    ++scan.entries_visited;
    struct stat info{};
    if (::lstat(path.c_str(), &info) != 0) {
      record_usage_error(scan, path.string(), system_text(errno));
      continue;
    }
    const auto size = counted_size(scan, info);
    scan.total_bytes = saturating_add(scan.total_bytes, size);
    row.bytes = saturating_add(row.bytes, size);
    if (path == row.path) row.type = type_of(info.st_mode);
    if (!S_ISDIR(info.st_mode)) continue;
    // A folder swapped for a link (or moved) since it was listed is not followed.
    std::error_code error;
    auto resolved = stdfs::canonical(path, error);
    if (error || resolved != path || !inside(target, resolved)) {
      record_usage_error(scan, path.string(), "Directory changed during scan");
      continue;
    }
    const auto used = scan.entries_visited + stack.size();
    const auto cap = used >= scan.entry_limit ? 0 : scan.entry_limit - used;
    for (auto& child : list_usage_children(scan, path, cap, notifier)) stack.push_back(std::move(child));
  }
  row.complete = !scan.stop_reason && scan.error_count == errors_before;
}

}  // namespace

void record_usage_error(DirectoryUsageScan& scan, const std::string& path, const std::string& message) {
  ++scan.error_count;
  if (scan.errors.size() < kUsageKeptErrors) scan.errors.push_back(Json{{"path", path}, {"message", message}});
}

std::vector<stdfs::path> list_usage_children(DirectoryUsageScan& scan, const stdfs::path& directory, std::uint64_t cap,
                                             UsageNotifier& notifier) {
  std::vector<stdfs::path> taken;
  const int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  DIR* listing = fd < 0 ? nullptr : ::fdopendir(fd);
  if (!listing) {
    const int error = errno;
    if (fd >= 0) ::close(fd);
    record_usage_error(scan, directory.string(), system_text(error));
    return taken;
  }
  for (;;) {
    if (stopped(scan)) break;
    progress_check(scan, notifier);
    errno = 0;
    const dirent* child = ::readdir(listing);
    if (!child) {
      // A failed read cannot be resumed on this stream; what was read stays.
      if (errno != 0) record_usage_error(scan, directory.string(), system_text(errno));
      break;
    }
    const std::string_view name = child->d_name;
    if (name == "." || name == "..") continue;
    if (taken.size() >= cap) {
      scan.stop_reason = cap == scan.row_limit ? "rowLimit" : "entryLimit";
      break;
    }
    taken.push_back(directory / name);
  }
  ::closedir(listing);
  std::sort(taken.begin(), taken.end());
  return taken;
}

void run_directory_usage_scan(DirectoryUsageScan& scan, const std::optional<std::string>& root,
                              UsageNotifier& notifier) {
  if (stopped(scan)) return;
  const auto requested = resolve_fs_target(root, scan.path);
  if (!requested) return fail_scan(scan, requested.error().message);
  if (!requested->target) return fail_scan(scan, "AccessDenied");
  scan.path = requested->target->string();

  std::error_code error;
  const auto real_root = stdfs::canonical(requested->root, error);
  if (error) return fail_scan(scan, system_text(error.value()));
  const auto target = stdfs::canonical(*requested->target, error);
  if (error) return fail_scan(scan, system_text(error.value()));
  if (!inside(real_root, target)) return fail_scan(scan, "Path is outside the requested root");
  if (!stdfs::is_directory(target, error)) return fail_scan(scan, "Path is not a directory");

  ++scan.entries_visited;
  struct stat info{};
  if (::lstat(target.c_str(), &info) != 0) {
    record_usage_error(scan, target.string(), system_text(errno));
  } else {
    scan.total_bytes = saturating_add(scan.total_bytes, counted_size(scan, info));
  }
  for (auto& child : list_usage_children(scan, target, scan.row_limit, notifier)) {
    scan.rows.push_back(UsageRow{std::move(child)});
  }
  for (auto& row : scan.rows) {
    if (stopped(scan)) break;
    walk_row(scan, target, row, notifier);
    progress_check(scan, notifier);
  }
}

Json write_directory_usage_result(const DirectoryUsageScan& scan, bool final) {
  std::string status = "running";
  if (final) {
    if (scan.stop_reason == "cancelled") {
      status = "cancelled";
    } else if (scan.failed) {
      status = "error";
    } else if (!scan.stop_reason && scan.error_count == 0) {
      status = "complete";
    } else {
      status = "partial";
    }
  }
  Json record = {{"scanId", scan.scan_id},
                 {"path", scan.path},
                 {"status", status},
                 {"mode", "allocated"},
                 {"totalBytes", scan.total_bytes},
                 {"entriesVisited", scan.entries_visited},
                 {"entries", Json::array()},
                 {"complete", status == "complete"},
                 {"errorCount", scan.error_count},
                 {"errors", scan.errors},
                 {"reason", scan.stop_reason ? Json(*scan.stop_reason) : Json(nullptr)}};
  const auto length = [](const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace).size(); };
  const auto empty_length = length(record);
  std::size_t budget = kUsageRecordBytes - 256 > empty_length ? kUsageRecordBytes - 256 - empty_length : 0;
  auto& entries = record["entries"];
  const stdfs::path shown(scan.path);
  for (const auto& row : scan.rows) {
    const auto name = row.path.filename().string();
    Json entry = {{"path", (shown / name).string()},
                  {"name", name},
                  {"type", row.type},
                  {"bytes", row.bytes},
                  {"complete", row.complete}};
    const auto entry_length = length(entry);
    if (entry_length >= budget) {
      if (final) {
        record["status"] = "partial";
        record["reason"] = "resultLimit";
        record["complete"] = false;
      }
      break;
    }
    entries.push_back(std::move(entry));
    budget -= entry_length + 1;
  }
  return record;
}

pipe::PipeEnvelope directory_usage_notification(UsageNotifier& notifier, std::string method, Json record) {
  const auto& request = notifier.request;
  pipe::PipeEnvelope envelope = request;
  envelope.kind = pipe::PipeMessageKind::notification;
  envelope.id.reset();
  envelope.method = std::move(method);
  envelope.origin_nid = notifier.local.nid;
  envelope.origin_name = notifier.local.name;
  envelope.target_nid = request.origin_nid;
  envelope.target_name = request.origin_name;
  envelope.sequence = ++notifier.sequence;
  envelope.params = std::move(record);
  envelope.result.reset();
  envelope.error.reset();
  return envelope;
}

void emit_directory_usage_progress(UsageNotifier& notifier, Json record) {
  auto envelope = directory_usage_notification(notifier, "fs.directoryUsage.progress", std::move(record));
  if (!notifier.sink) return;
  if (!framework::emit_pipe_event(*notifier.sink, envelope)) framework::raise(notifier.cancel);
}

}  // namespace zov::server::files
