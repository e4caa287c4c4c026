#include "framework_services/fs/fs_usage_scan.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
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

// The clock is read once in this many checks: on some virtual machines each read is a system call,
// which cost more than the rest of an entry's own work.
constexpr std::uint32_t kClockStride = 64;

// Whether the clock was read anew into `scan.now`.
bool clock_read(DirectoryUsageScan& scan) {
  if (scan.clock_countdown > 0) {
    --scan.clock_countdown;
    return false;
  }
  scan.clock_countdown = kClockStride - 1;
  scan.now = UsageClock::now();
  return true;
}

// Sets the stop reason when one applies; true once the scan has one.
bool stopped(DirectoryUsageScan& scan) {
  if (scan.stop_reason) return true;
  if (framework::is_raised(scan.cancel)) {
    scan.stop_reason = "cancelled";
  } else if (clock_read(scan) && scan.now - scan.start >= kUsageTimeLimit) {
    scan.stop_reason = "timeLimit";
  } else if (scan.entries_visited >= scan.entry_limit) {
    scan.stop_reason = "entryLimit";
  }
  return scan.stop_reason.has_value();
}

// Called after stopped(), whose clock reading it uses.
void progress_check(DirectoryUsageScan& scan, UsageNotifier& notifier) {
  const auto now = scan.now;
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

// An open directory and its names, read whole and sorted; the names share one buffer, so that a
// listing of many entries allocates a few times, not once per entry.
struct UsageListing {
  DIR* dir = nullptr;
  std::string bytes;                // each name followed by a NUL
  std::vector<std::uint32_t> starts;
  std::size_t next = 0;             // names are taken from the back: the last in byte order first
  std::size_t path_length = 0;      // of the directory's path in the walk's path buffer

  UsageListing() = default;
  UsageListing(UsageListing&& other) noexcept { *this = std::move(other); }
  UsageListing& operator=(UsageListing&& other) noexcept {
    std::swap(dir, other.dir);
    bytes.swap(other.bytes);
    starts.swap(other.starts);
    next = other.next;
    path_length = other.path_length;
    return *this;
  }
  ~UsageListing() { close(); }

  void close() {
    if (dir != nullptr) ::closedir(dir);
    dir = nullptr;
  }
  int fd() const { return ::dirfd(dir); }
  std::size_t size() const { return starts.size(); }
  const char* name(std::size_t i) const { return bytes.data() + starts[i]; }
  std::size_t left() const { return starts.size() - next; }
  const char* take() { return name(starts.size() - ++next); }
};

// Opens the directory `name` of `parent_fd` without following a link; false with errno set.
bool open_usage_directory(int parent_fd, const char* name, UsageListing& listing) {
  listing.close();
  const int fd = ::openat(parent_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  listing.dir = ::fdopendir(fd);
  if (listing.dir != nullptr) return true;
  const int error = errno;
  ::close(fd);
  errno = error;
  return false;
}

// Reads the names of `listing`'s directory (at `path`), at most `cap`, sorted by bytes.
void read_usage_listing(DirectoryUsageScan& scan, const std::string& path, std::uint64_t cap, UsageNotifier& notifier,
                        UsageListing& listing) {
  listing.bytes.clear();
  listing.starts.clear();
  listing.next = 0;
  for (;;) {
    if (stopped(scan)) break;
    progress_check(scan, notifier);
    errno = 0;
    const dirent* child = ::readdir(listing.dir);
    if (!child) {
      // A failed read cannot be resumed on this stream; what was read stays.
      if (errno != 0) record_usage_error(scan, path, system_text(errno));
      break;
    }
    const std::string_view name = child->d_name;
    if (name == "." || name == "..") continue;
    if (listing.starts.size() >= cap) {
      scan.stop_reason = cap == scan.row_limit ? "rowLimit" : "entryLimit";
      break;
    }
    listing.starts.push_back(static_cast<std::uint32_t>(listing.bytes.size()));
    listing.bytes.append(name.data(), name.size() + 1);
  }
  const char* base = listing.bytes.data();
  std::sort(listing.starts.begin(), listing.starts.end(),
            [base](std::uint32_t a, std::uint32_t b) { return std::strcmp(base + a, base + b) < 0; });
}

// The depth-first walk of one row from the scan's target, each entry stated relative to its open
// directory; the row is complete when it ended with no stop and no new error.
class UsageWalk {
 public:
  UsageWalk(DirectoryUsageScan& scan, UsageNotifier& notifier, int target_fd)
      : scan_(scan), notifier_(notifier), target_fd_(target_fd) {}

  void walk_row(UsageRow& row) {
    const auto errors_before = scan_.error_count;
    path_ = row.path.native();
    const std::size_t name_at = path_.rfind('/') + 1;
    const std::string name = path_.substr(name_at);
    pending_ = 1;
    if (visit(target_fd_, name.c_str(), &row)) {
      while (depth_ > 0 && !scan_.stop_reason) {
        UsageListing& top = listings_[depth_ - 1];
        if (top.left() == 0) {
          top.close();
          --depth_;
          continue;
        }
        const char* child = top.take();
        path_.resize(top.path_length);
        path_ += '/';
        path_ += child;
        visit(top.fd(), child, &row);
      }
    }
    while (depth_ > 0) listings_[--depth_].close();
    row.complete = !scan_.stop_reason && scan_.error_count == errors_before;
  }

 private:
  // Counts the entry `name` of `parent_fd` (at path_) and lists it when it is a directory; false
  // once the scan stops.
  bool visit(int parent_fd, const char* name, UsageRow* row) {
    --pending_;
    if (stopped(scan_)) return false;
    progress_check(scan_, notifier_);
    ++scan_.entries_visited;
    struct stat info{};
    if (::fstatat(parent_fd, name, &info, AT_SYMLINK_NOFOLLOW) != 0) {
      record_usage_error(scan_, path_, system_text(errno));
      return true;
    }
    const auto size = counted_size(scan_, info);
    scan_.total_bytes = saturating_add(scan_.total_bytes, size);
    row->bytes = saturating_add(row->bytes, size);
    if (depth_ == 0) row->type = type_of(info.st_mode);
    if (!S_ISDIR(info.st_mode)) return true;
    if (listings_.size() <= depth_) listings_.resize(depth_ + 1);
    UsageListing& listing = listings_[depth_];
    if (!open_usage_directory(parent_fd, name, listing)) {
      // A folder swapped for a link or a file since it was listed is not followed.
      const int error = errno;
      record_usage_error(scan_, path_,
                         error == ELOOP || error == ENOTDIR ? "Directory changed during scan" : system_text(error));
      return true;
    }
    const auto used = scan_.entries_visited + pending_;
    const auto cap = used >= scan_.entry_limit ? 0 : scan_.entry_limit - used;
    read_usage_listing(scan_, path_, cap, notifier_, listing);
    listing.path_length = path_.size();
    pending_ += listing.size();
    ++depth_;
    return true;
  }

  DirectoryUsageScan& scan_;
  UsageNotifier& notifier_;
  const int target_fd_;
  std::string path_;                    // of the entry being visited
  std::deque<UsageListing> listings_;  // one per depth, never moved, buffers reused by later directories
  std::size_t depth_ = 0;               // listings in use
  std::uint64_t pending_ = 0;           // entries listed and not yet visited
};

}  // namespace

void record_usage_error(DirectoryUsageScan& scan, const std::string& path, const std::string& message) {
  ++scan.error_count;
  if (scan.errors.size() < kUsageKeptErrors) scan.errors.push_back(Json{{"path", path}, {"message", message}});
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
  UsageListing top;
  if (!open_usage_directory(AT_FDCWD, target.c_str(), top)) return record_usage_error(scan, target.string(), system_text(errno));
  read_usage_listing(scan, target.string(), scan.row_limit, notifier, top);
  scan.rows.reserve(top.size());
  for (std::size_t i = 0; i < top.size(); ++i) scan.rows.push_back(UsageRow{target / top.name(i)});
  UsageWalk walk(scan, notifier, top.fd());
  for (auto& row : scan.rows) {
    if (stopped(scan)) break;
    walk.walk_row(row);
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
