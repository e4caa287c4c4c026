#include "velmor/log_window.hpp"

#include <algorithm>
#include <deque>

#include "velmor/manager.hpp"
#include "zov/core/json.hpp"
#include "zov/core/utf8.hpp"

namespace zov::velmor {
namespace {

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }
std::uint64_t saturating_sub(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

struct Selection {
  std::uint64_t first = 0;
  std::uint64_t last = 0;
  std::uint64_t cursor = 0;
};

Selection select(LogWindowAction action, std::uint64_t current, std::uint64_t count, std::uint64_t shift,
                 std::uint64_t total) {
  const std::uint64_t l = std::min(current, total);
  const std::uint64_t n = std::min(shift, count);
  switch (action) {
    case LogWindowAction::tail: return {saturating_sub(total, count), total, total};
    case LogWindowAction::older: return {saturating_sub(l, n), l, l};
    case LogWindowAction::newer: return {l, std::min(saturating_add(l, n), total), l};
    case LogWindowAction::current: return {l, std::min(saturating_add(l, count), total), l};
  }
  return {l, l, l};
}

bool grows_backwards(LogWindowAction action) {
  return action == LogWindowAction::tail || action == LogWindowAction::older;
}

// The window's text with `records` (each already JSON text) as its records.
template <class Records>
std::string render(const LogWindow& window, const Records& records) {
  std::string out = "{\"generation\":" + to_compact(Json(window.generation));
  out += ",\"start\":" + std::to_string(window.start);
  out += ",\"end\":" + std::to_string(window.end);
  out += ",\"total\":" + std::to_string(window.total);
  out += std::string(",\"at_start\":") + (window.at_start ? "true" : "false");
  out += std::string(",\"at_tail\":") + (window.at_tail ? "true" : "false");
  out += ",\"records\":[";
  bool first = true;
  for (const std::string& record : records) {
    if (!first) out += ',';
    out += record;
    first = false;
  }
  out += "],\"pending_bytes\":" + std::to_string(window.pending_bytes) + "}";
  return out;
}

struct Visited {
  LogRecordProjection projection;
  std::string json;
};

Result<LogRecordProjection> project_record(const LogIndexEntry& entry, std::uint64_t i, LogCodec codec) {
  std::uint64_t start = entry.first_record_start;
  if (i > 0) {
    auto previous = log_record_end(entry, i - 1);
    if (!previous) return fail(previous.error());
    start = *previous;
  }
  auto end = log_record_end(entry, i);
  if (!end) return fail(end.error());
  LogRawReference raw{entry.generation, start, *end};
  if (*end - start <= kWindowWholeRecordLimit) {
    auto bytes = read_log_range(entry, start, *end - start);
    if (!bytes) return fail(bytes.error());
    return project_log_record(*bytes, std::move(raw), codec, kWindowTextBudget, kWindowParseBudget);
  }
  auto prefix = read_log_range(entry, start, kWindowLargeRecordPrefix);
  if (!prefix) return fail(prefix.error());
  return diagnostic_projection(utf8_lossy(*prefix), kWindowTextBudget, raw, "parse_budget_exceeded");
}

}  // namespace

Result<LogWindowAction> parse_window_action(std::string_view name) {
  if (name == "tail") return LogWindowAction::tail;
  if (name == "older") return LogWindowAction::older;
  if (name == "newer") return LogWindowAction::newer;
  if (name == "current") return LogWindowAction::current;
  return fail("unknown variant `" + utf8_lossy(name) + "`, expected one of `tail`, `older`, `newer`, `current`");
}

Result<LogWindow> read_log_window(LogIndexEntry& entry, LogWindowAction action, std::uint64_t current,
                                  std::uint64_t count, std::uint64_t shift, LogCodec codec, std::uint64_t max_bytes,
                                  const std::optional<std::string>& generation) {
  if (count < 1 || count > kWindowMaxCount || max_bytes < kWindowMinBytes || max_bytes > kWindowMaxBytes)
    return fail("invalid window budget");
  if ((codec == LogCodec::messagepack) != (entry.codec == LogCodec::messagepack))
    return fail("codec does not match index framing");
  if (auto refreshed = refresh_log_index(entry); !refreshed) return fail(refreshed.error());
  if (generation && *generation != entry.generation) return fail("stale generation");
  if (shift == 0) return fail("invalid window navigation");

  const std::uint64_t total = entry.total_records();
  const Selection selection = select(action, current, count, shift, total);
  LogWindow window;
  window.generation = entry.generation;
  window.start = window.end = selection.cursor;
  window.total = total;
  window.at_start = selection.cursor == 0;
  window.at_tail = selection.cursor == total;
  window.pending_bytes = entry.pending_bytes();

  // The text's length is kept as the empty window's plus the records and their commas, which is
  // exactly the length of the whole window's text.
  const bool backwards = grows_backwards(action);
  std::deque<Visited> visited;
  std::uint64_t records_length = 0;
  for (std::uint64_t k = 0; k < selection.last - selection.first; ++k) {
    const std::uint64_t i = backwards ? selection.last - 1 - k : selection.first + k;
    auto projection = project_record(entry, i, codec);
    if (!projection) return fail(projection.error());
    std::string json = log_record_projection_json(*projection);

    const LogWindow before{window.generation, window.start, window.end, window.total, window.at_start, window.at_tail,
                           {}, window.pending_bytes};
    if (backwards) window.start = i;
    else window.end = i + 1;
    window.at_start = window.start == 0;
    window.at_tail = window.end == total;
    const std::uint64_t length = render(window, std::vector<std::string>{}).size() + records_length + json.size() +
                                 visited.size();  // one comma per record already there
    if (length > max_bytes) {
      window = before;
      if (visited.empty()) return fail("window budget cannot fit first record; increase max_bytes");
      break;
    }
    records_length += json.size();
    Visited added{std::move(*projection), std::move(json)};
    if (backwards) visited.push_front(std::move(added));
    else visited.push_back(std::move(added));
  }
  if (auto unchanged = verify_log_unchanged(entry); !unchanged) return fail(unchanged.error());
  for (auto& record : visited) window.records.push_back(std::move(record.projection));
  return window;
}

Result<LogWindow> read_log_window_for_shell(const NativeManager& manager, const std::string& shell_id,
                                            std::string_view stream, LogWindowAction action, std::uint64_t current,
                                            std::uint64_t count, std::uint64_t shift,
                                            const std::optional<std::string>& generation) {
  auto log = resolve_shell_log(manager, shell_id, stream);
  if (!log) return fail(log.error());
  auto cache = manager.log_index->lock(kLogIndexLockPoisoned);
  if (!cache) return fail(cache.error());
  auto entry = log_index_cache_entry(**cache, log->path, log->codec);
  if (!entry) return fail(entry.error());
  return read_log_window(**entry, action, current, count, shift, log->codec, kShellWindowBytes, generation);
}

std::string log_window_json(const LogWindow& window) {
  std::vector<std::string> records;
  records.reserve(window.records.size());
  for (const auto& record : window.records) records.push_back(log_record_projection_json(record));
  return render(window, records);
}

void JsonObjectWriter::field(std::string_view name, std::string_view json_value) {
  if (!empty_) text_ += ',';
  text_ += to_compact(Json(std::string(name)));
  text_ += ':';
  text_ += json_value;
  empty_ = false;
}

std::string JsonObjectWriter::finish() && { return std::move(text_) + "}"; }

void write_log_window_json(JsonObjectWriter& writer, std::string_view field_name, const LogWindow& window) {
  writer.field(field_name, log_window_json(window));
}

}  // namespace zov::velmor
