#pragma once
// The hub's reads of shell logs: tails, windows and raw byte ranges, and how their failures map to
// HTTP statuses.

#include <cstdint>
#include <filesystem>

#include "velmor/host_records.hpp"
#include "velmor/host_requests.hpp"
#include "velmor/log_window.hpp"
#include "zov/core/error.hpp"

namespace zov::velmor {

inline constexpr std::uint64_t kLogTailLimit = 1024 * 1024;

// The last min(max_bytes, 1 MiB) bytes of the file, as a LogRawSlice record.
Result<OrderedJson> read_log_tail(const std::filesystem::path& path, std::uint64_t max_bytes);

Result<LogWindow> read_host_log_window(const NativeManager& manager, const std::string& shell_id, LogWindowQuery query);

// {"eof", "hex", "next_offset"} of one raw read.
Result<Json> read_host_log_raw(const NativeManager& manager, const std::string& shell_id, LogRawQuery query);

// 409 for a stale or changed log, 404 "Shell or log not found" for an unknown shell or a missing
// file, 400 otherwise.
HostFailure log_error_response(const Error& error);

}  // namespace zov::velmor
