#pragma once
// Structured log events: a target, a fixed message and named fields, one line each on stdout.
// A call never waits for the console: lines a console that is not read has no room for are
// dropped, and one line then says how many.

#include <chrono>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "zov/core/error.hpp"

namespace zov::log {

enum class Level { trace, debug, info, warn, error };

using Fields = std::initializer_list<std::pair<std::string_view, nlohmann::json>>;

// Installs the process-wide logger: the filter comes from SPDLOG_LEVEL (comma-separated
// directives "level" or "target=level") when it is set and valid, else "info"; colours are
// off when NO_COLOR is non-empty. A second call fails with "Unable to install global subscriber".
Result<void> init_from_env();

// Whether a filter text is well formed (every directive known). Exposed for tests.
bool filter_is_valid(std::string_view directives);

// One event as a console line, newline included: time stamp (UTC, microseconds), level padded to
// seven characters (in its colour when `colour`), then `text`. Exposed for tests.
std::string format_line(Level level, std::chrono::system_clock::time_point time, std::string_view text, bool colour);

// Waits until the lines logged so far are written, at most `bound`; false when it passed first.
// A clean exit does this by itself; call it before writing elsewhere what must follow them.
bool flush(std::chrono::milliseconds bound);

// One plain line (no time stamp, level or target) on the console, in order with the log lines: for
// what a person starting the program must read, whatever the log filter.
void print_line(std::string_view text);

bool enabled(Level level, std::string_view target);
void write(Level level, std::string_view target, std::string_view message, Fields fields = {});

inline void trace(std::string_view target, std::string_view message, Fields fields = {}) {
  write(Level::trace, target, message, fields);
}
inline void debug(std::string_view target, std::string_view message, Fields fields = {}) {
  write(Level::debug, target, message, fields);
}
inline void info(std::string_view target, std::string_view message, Fields fields = {}) {
  write(Level::info, target, message, fields);
}
inline void warn(std::string_view target, std::string_view message, Fields fields = {}) {
  write(Level::warn, target, message, fields);
}
inline void error(std::string_view target, std::string_view message, Fields fields = {}) {
  write(Level::error, target, message, fields);
}

}  // namespace zov::log
