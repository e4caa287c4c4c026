#pragma once
// The hub's reads of shell logs: tails, windows and raw byte ranges, and how their failures map to
// HTTP statuses.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "velmor/host_records.hpp"
#include "velmor/host_requests.hpp"
#include "velmor/log_window.hpp"
#include "zov/core/error.hpp"

namespace zov::velmor {

inline constexpr std::uint64_t kLogTailLimit = 1024 * 1024;

// The last min(max_bytes, 1 MiB) bytes of the file, as a LogRawSlice record.
Result<OrderedJson> read_log_tail(const std::filesystem::path& path, std::uint64_t max_bytes);

// The bytes of the open log from `from` up to `to` or its end.
Result<std::string> read_log_bytes(int fd, std::uint64_t from, std::uint64_t to);

// The whole file as text (invalid UTF-8 replaced); empty when the file cannot be examined.
Result<std::string> read_log_text(const std::filesystem::path& path);

// Empties the log in place, so that a shell still writing to it keeps writing to this file, and
// renews its reset marker so that readers start a new generation.
Result<void> truncate_log_file(const std::filesystem::path& path);

// Empties both logs of every listed shell; the first failure stops it.
Result<void> purge_all_logs(const NativeManager& manager);
// Deletes a finished shell's logs, reset markers, metadata log and record.
Result<void> purge_shell(const NativeManager& manager, const std::string& shell_id);
// Deletes every finished shell of the metadata directory; answers their ids in scan order.
Result<std::vector<std::string>> purge_finished_shells(const NativeManager& manager);
Result<void> purge_shell_logs(const NativeShellRecord& shell);
// A missing file is not an error.
Result<void> remove_if_exists(const std::filesystem::path& path);

Result<LogWindow> read_host_log_window(const NativeManager& manager, const std::string& shell_id, LogWindowQuery query);

// {"eof", "hex", "next_offset"} of one raw read.
Result<Json> read_host_log_raw(const NativeManager& manager, const std::string& shell_id, LogRawQuery query);

// 409 for a stale or changed log, 404 "Shell or log not found" for an unknown shell or a missing
// file, 400 otherwise.
HostFailure log_error_response(const Error& error);

}  // namespace zov::velmor
