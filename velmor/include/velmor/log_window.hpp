#pragma once
// Log windows: runs of consecutive records of one shell log chosen relative to a cursor, each
// projected for display, cut so that the window's compact JSON stays within a byte budget.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velmor/log_index.hpp"
#include "velmor/log_projection.hpp"
#include "zov/core/error.hpp"

namespace zov::velmor {

inline constexpr std::uint64_t kWindowMaxCount = 1'000;
inline constexpr std::uint64_t kWindowMinBytes = 512;
inline constexpr std::uint64_t kWindowMaxBytes = 1'048'576;
inline constexpr std::uint64_t kShellWindowBytes = 1'048'512;
inline constexpr std::uint64_t kWindowTextBudget = 8'192;
inline constexpr std::uint64_t kWindowParseBudget = 1'048'576;
// Records longer than this are shown from their first bytes only.
inline constexpr std::uint64_t kWindowWholeRecordLimit = 1'048'576;
inline constexpr std::uint64_t kWindowLargeRecordPrefix = 8'196;

enum class LogWindowAction : std::uint8_t { tail = 0, older = 1, newer = 2, current = 3 };

Result<LogWindowAction> parse_window_action(std::string_view name);

struct LogWindow {
  std::string generation;
  std::uint64_t start = 0;  // record numbers, end exclusive
  std::uint64_t end = 0;
  std::uint64_t total = 0;
  bool at_start = false;
  bool at_tail = false;
  std::vector<LogRecordProjection> records;
  std::uint64_t pending_bytes = 0;
};

// With the log-index lock held and the entry of the log's path and codec.
Result<LogWindow> read_log_window(LogIndexEntry& entry, LogWindowAction action, std::uint64_t current,
                                  std::uint64_t count, std::uint64_t shift, LogCodec codec, std::uint64_t max_bytes,
                                  const std::optional<std::string>& generation);

Result<LogWindow> read_log_window_for_shell(const NativeManager& manager, const std::string& shell_id,
                                            std::string_view stream, LogWindowAction action, std::uint64_t current,
                                            std::uint64_t count, std::uint64_t shift,
                                            const std::optional<std::string>& generation);

// The compact JSON text of a window.
std::string log_window_json(const LogWindow& window);

// The text of a JSON object written field by field, each field's value given as JSON text.
class JsonObjectWriter {
 public:
  void field(std::string_view name, std::string_view json_value);
  std::string finish() &&;

 private:
  std::string text_ = "{";
  bool empty_ = true;
};

void write_log_window_json(JsonObjectWriter& writer, std::string_view field_name, const LogWindow& window);

}  // namespace zov::velmor
