#pragma once
// The worker's human-readable lines: one write each on standard error, so that lines of several
// threads never interleave.

#include <string_view>

namespace zov::worker {

inline constexpr std::string_view kWorkerTag = "[code-zov-worker] ";

// Writes `text` and a newline with one write call; a failure is ignored.
void write_stderr_line(std::string_view text);

// The tag, then `text`.
void log_worker_line(std::string_view text);

}  // namespace zov::worker
