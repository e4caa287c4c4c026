#include "velmor/host_logs.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>

#include "velmor/log_index.hpp"
#include "velmor/output.hpp"
#include "zov/core/crypto.hpp"
#include "zov/core/durable_file.hpp"
#include "zov/core/os_error.hpp"
#include "zov/core/paths.hpp"
#include "zov/core/utf8.hpp"

namespace zov::velmor {

Result<OrderedJson> read_log_tail(const std::filesystem::path& path, std::uint64_t max_bytes) {
  const std::string path_text = path_to_lossy_string(path);
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail("failed to open log " + path_text, os_error(errno));
  struct stat info {};
  if (::fstat(fd, &info) != 0) {
    const int error = errno;
    ::close(fd);
    return fail("failed to read log " + path_text, os_error(error));
  }
  const auto size = static_cast<std::uint64_t>(info.st_size);
  const std::uint64_t window = std::min(max_bytes, kLogTailLimit);
  // Never into the hole a cut head left.
  const std::uint64_t start = std::max(size > window ? size - window : 0, std::min(log_data_start(fd), size));
  std::string bytes;
  char buffer[65536];
  off_t offset = static_cast<off_t>(start);
  for (;;) {
    const ssize_t n = ::pread(fd, buffer, sizeof buffer, offset);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int error = errno;
      ::close(fd);
      return fail("failed to read log " + path_text, os_error(error));
    }
    if (n == 0) break;
    bytes.append(buffer, static_cast<std::size_t>(n));
    offset += n;
  }
  ::close(fd);
  OrderedJson slice = OrderedJson::object();
  slice["path"] = path_text;
  slice["text"] = utf8_lossy(bytes);
  slice["byte_window_start"] = start;
  slice["byte_window_end"] = size;
  slice["partial_head"] = size > window;
  slice["truncated"] = size > window;
  return slice;
}

Result<std::string> read_log_bytes(int fd, std::uint64_t from, std::uint64_t to) {
  std::string bytes;
  char buffer[65536];
  for (std::uint64_t offset = from; offset < to;) {
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(sizeof buffer, to - offset));
    const ssize_t n = ::pread(fd, buffer, want, static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("failed to read log", os_error(errno));
    }
    if (n == 0) break;
    bytes.append(buffer, static_cast<std::size_t>(n));
    offset += static_cast<std::uint64_t>(n);
  }
  return bytes;
}

Result<std::string> read_log_text(const std::filesystem::path& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) {
    if (errno == ENOENT) return std::string();
    return fail("failed to open log " + path_to_lossy_string(path), os_error(errno));
  }
  // What the log still holds: from the end of the hole a cut head left.
  auto bytes = read_log_bytes(fd.get(), log_data_start(fd.get()), std::numeric_limits<std::uint64_t>::max());
  if (!bytes) return fail("failed to read log " + path_to_lossy_string(path), bytes.error());
  return utf8_lossy(*bytes);
}

Result<void> truncate_log_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return fail("failed to truncate log " + path_to_lossy_string(path), os_error(errno));
  ::close(fd);
  return mark_log_truncated(path);
}

Result<void> purge_all_logs(const NativeManager& manager) {
  auto shells = list_shells(manager);
  if (!shells) return fail(shells.error());
  for (const auto& shell : *shells) {
    for (const auto* log : {&shell.stdout_log, &shell.stderr_log})
      if (auto truncated = truncate_log_file(*log); !truncated) return truncated;
    for (const auto* log : {&shell.stdout_log, &shell.stderr_log})
      if (auto reset = reset_log_index_entry(manager, *log); !reset) return reset;
  }
  return {};
}

Result<void> remove_if_exists(const std::filesystem::path& path) {
  if (::unlink(path.c_str()) == 0 || errno == ENOENT) return {};
  return fail("failed to remove " + path_to_lossy_string(path), os_error(errno));
}

Result<void> purge_shell_logs(const NativeShellRecord& shell) {
  std::vector<std::filesystem::path> files = {shell.stdout_log, shell.stderr_log, log_reset_marker_path(shell.stdout_log),
                                              log_reset_marker_path(shell.stderr_log)};
  if (shell.io_metadata_log) files.push_back(*shell.io_metadata_log);
  files.push_back(shell.record_path);
  for (const auto& file : files) {
    if (file.empty()) continue;
    if (auto removed = remove_if_exists(file); !removed) return removed;
  }
  return {};
}

Result<void> purge_shell(const NativeManager& manager, const std::string& shell_id) {
  auto shell = get_shell_record(manager, shell_id);
  if (!shell) return fail(shell.error());
  if (!*shell) return fail("Shell not found: " + shell_id);
  if ((*shell)->status == VelmorNativeShellStatus::running) return fail("Refusing to purge running shell: " + shell_id);
  return purge_shell_logs(**shell);
}

Result<std::vector<std::string>> purge_finished_shells(const NativeManager& manager) {
  auto records = scan_metadata_dir(manager.config.metadata_dir);
  if (!records) return fail(records.error());
  std::vector<std::string> purged;
  for (const auto& record : *records) {
    if (record.status == VelmorNativeShellStatus::running) continue;
    if (auto removed = purge_shell_logs(record); !removed) return fail(removed.error());
    purged.push_back(record.id);
  }
  return purged;
}

Result<LogWindow> read_host_log_window(const NativeManager& manager, const std::string& shell_id, LogWindowQuery query) {
  return read_log_window_for_shell(manager, shell_id, query.stream, query.action, query.current, query.count,
                                   query.shift, query.generation);
}

Result<Json> read_host_log_raw(const NativeManager& manager, const std::string& shell_id, LogRawQuery query) {
  const LogRawReference reference{query.generation, query.byte_start, query.byte_end};
  auto bytes = read_log_raw(manager, shell_id, query.stream, reference, query.offset, query.limit);
  if (!bytes) return fail(bytes.error());
  const std::uint64_t span = query.byte_end - std::min(query.byte_end, query.byte_start);
  const std::uint64_t read = bytes->size();
  const std::uint64_t reached =
      query.offset > std::numeric_limits<std::uint64_t>::max() - read ? std::numeric_limits<std::uint64_t>::max()
                                                                      : query.offset + read;
  const auto* data = reinterpret_cast<const std::uint8_t*>(bytes->data());
  return Json{{"eof", reached >= span}, {"hex", to_hex({data, bytes->size()})}, {"next_offset", std::min(span, reached)}};
}

HostFailure log_error_response(const Error& error) {
  const std::string& text = error.message();
  if (text.find("stale") != std::string::npos || text.find("changed") != std::string::npos) return {text, 409};
  bool missing = text.find("Shell not found") != std::string::npos;
  for (const auto& cause : error.chain()) missing = missing || cause.find("No such file or directory") != std::string::npos;
  if (missing) return {"Shell or log not found", 404};
  return {text, 400};
}

}  // namespace zov::velmor
