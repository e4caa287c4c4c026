#pragma once
// Why an app worker that ended before it reported ready failed to start, as its readiness says it.

#include <filesystem>
#include <string>

namespace zov::server {

// The last line the worker wrote to its standard error (a start that fails says why last), without
// a leading "[tag] " of the worker's own and cut to at most 1,000 bytes; when it wrote nothing, its
// exit status. The log's last 64 KiB are read; bytes that are no UTF-8 become U+FFFD.
std::string start_failure_reason(const std::filesystem::path& stderr_log, int exit_code);

}  // namespace zov::server
