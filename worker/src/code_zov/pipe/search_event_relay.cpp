/*
 * Trims the search notifications of routed jobs and sends them in batches to a socket room. open()
 * sets a job's route, wants() checks a frame's header against the routes, and take() then queues
 * the decoded envelope. A batch leaves through send() when it is full or on flush(), and close()
 * drops the route and the queued events together. mu_ guards routes_ and pending_ and is released
 * before send() is called.
 */
#include "code_zov/pipe/search_event_relay.hpp"

#include <utility>

#include "code_zov/stderr_line.hpp"
#include "web/native_socket_registry.hpp"

namespace zov::worker {
namespace {

// Also lets through job methods other than the three below; their params are relayed untouched.
constexpr std::string_view kJobPrefix = "search.job.";
constexpr std::string_view kResultMethod = "search.job.result";
constexpr std::string_view kDoneMethod = "search.job.done";
constexpr std::string_view kErrorMethod = "search.job.error";

// Gives the first entry of that name, or null when `value` is no map. The pointer leads into the
// map itself, so callers can move from it, but it must not be kept while the map grows.
ServiceValue* member(ServiceValue& value, std::string_view key) {
  auto* entries = value.get_if<ValueMap>();
  if (entries == nullptr) return nullptr;
  for (auto& [name, item] : *entries) {
    if (name == key) return &item;
  }
  return nullptr;
}

const std::string* text_field(const ValueMap& fields, std::string_view key) {
  for (const auto& [name, item] : fields) {
    if (name == key) return item.get_if<std::string>();
  }
  return nullptr;
}

// The one range of a match's `key` list.
Result<ValueMap*> only_range(ServiceValue& match, std::string_view key) {
  ServiceValue* ranges = member(match, key);
  auto* list = ranges ? ranges->get_if<ValueArray>() : nullptr;
  // The order of the tests keeps the index off a missing or empty list.
  if (list == nullptr || list->size() != 1 || !(*list)[0].get_if<ValueMap>())
    return fail(std::string(key) + " is not one range");
  return (*list)[0].get_if<ValueMap>();
}

// Only a number held as unsigned passes; a missing key, a signed value or a text is an error.
Result<std::uint64_t> offset(ServiceValue& range, std::string_view key) {
  ServiceValue* value = member(range, key);
  const auto* number = value ? value->get_if<std::uint64_t>() : nullptr;
  if (number == nullptr) return fail("a range's " + std::string(key) + " is no offset");
  return *number;
}

// A map of `entries`, moved in (a braced list would copy them).
template <class... Entries>
ServiceValue record(Entries&&... entries) {
  ValueMap fields;
  fields.reserve(sizeof...(entries));
  (fields.push_back(std::forward<Entries>(entries)), ...);
  return ServiceValue(std::move(fields));
}

using Field = std::pair<std::string, ServiceValue>;

// The entry stays in the map with its value moved out, so a second read would not find it. A
// missing key gives a default value.
ServiceValue take_member(ServiceValue& value, std::string_view key) {
  ServiceValue* found = member(value, key);
  return found ? std::move(*found) : ServiceValue();
}

// `sha` is shared by the matches of one file: the first edit target that has a hash sets it and
// later ones leave it alone.
Result<ServiceValue> match_row(ServiceValue& match, const ServiceValue*& sha) {
  auto line = only_range(match, "lineRanges");
  if (!line) return fail(line.error());
  auto mark = only_range(match, "snippetRanges");
  if (!mark) return fail(mark.error());
  ServiceValue line_range(std::move(**line));
  ServiceValue mark_range(std::move(**mark));
  auto line_start = offset(line_range, "start");
  auto line_end = offset(line_range, "end");
  auto mark_start = offset(mark_range, "start");
  auto mark_end = offset(mark_range, "end");
  if (!line_start || !line_end || !mark_start || !mark_end) return fail("a match's range is no offsets");
  ServiceValue start_byte;
  if (ServiceValue* target = member(match, "editTarget"); target && !target->is_nil()) {
    if (!target->get_if<ValueMap>()) return fail("a match's edit target is no record");
    start_byte = take_member(*target, "startByte");
    // Points into the match instead of copying; file_entry copies the hash once, while the matches
    // are still alive.
    if (sha == nullptr) sha = member(*target, "sourceSha256");
  }
  ValueArray row;
  row.reserve(7);
  row.push_back(take_member(match, "lineNumber"));
  row.push_back(take_member(match, "columnNumber"));
  // A line from byte 120 to byte 164 gives 44; the line's start itself is not passed on.
  row.push_back(ServiceValue(static_cast<std::int64_t>(*line_end) - static_cast<std::int64_t>(*line_start)));
  row.push_back(take_member(match, "snippet"));
  row.push_back(ServiceValue(*mark_start));
  row.push_back(ServiceValue(*mark_end));
  row.push_back(std::move(start_byte));
  return ServiceValue(std::move(row));
}

// One bad match fails the file, while a missing `matches` list only gives a file without rows.
Result<ServiceValue> file_entry(ServiceValue& file) {
  ServiceValue* path = member(file, "relativePath");
  if (path == nullptr) return fail("a file has no relativePath");
  ValueArray rows;
  const ServiceValue* sha = nullptr;
  ServiceValue* matches = member(file, "matches");
  if (auto* list = matches ? matches->get_if<ValueArray>() : nullptr) {
    rows.reserve(list->size());
    for (auto& match : *list) {
      auto row = match_row(match, sha);
      if (!row) return fail(row.error());
      rows.push_back(std::move(*row));
    }
  }
  return record(Field("relativePath", std::move(*path)), Field("sourceSha256", sha ? *sha : ServiceValue()),
                Field("matches", ServiceValue(std::move(rows))));
}

}  // namespace

// A result without a list of files gives an empty list. One bad file fails the whole page, and by
// then earlier files have been moved from, so `result` is of no use after an error.
Result<ServiceValue> trim_result_page(ServiceValue& result) {
  ValueArray files;
  if (ServiceValue* listed = member(result, "files")) {
    if (auto* list = listed->get_if<ValueArray>()) {
      files.reserve(list->size());
      for (auto& file : *list) {
        auto entry = file_entry(file);
        if (!entry) return fail(entry.error());
        files.push_back(std::move(*entry));
      }
    }
  }
  return record(Field("files", ServiceValue(std::move(files))));
}

SearchEventRelay::SearchEventRelay(std::shared_ptr<NativeSocketRegistry> sockets) : sockets_(std::move(sockets)) {}

// Replaces an earlier route of the same id; a batch already begun keeps the route it copied.
void SearchEventRelay::open(std::string op_id, RelayRoute route) {
  std::lock_guard lock(mu_);
  routes_.insert_or_assign(std::move(op_id), std::move(route));
}

// A batch that take() or flush() has already moved out of pending_ is still sent.
void SearchEventRelay::close(const std::string& op_id) {
  std::lock_guard lock(mu_);
  routes_.erase(op_id);
  pending_.erase(op_id);
}

bool SearchEventRelay::wants(const ValueMap& header) {
  const std::string* kind = text_field(header, "kind");
  const std::string* method = text_field(header, "method");
  const std::string* op_id = text_field(header, "opId");
  if (!kind || *kind != "notification" || !method || !method->starts_with(kJobPrefix) || !op_id) return false;
  std::lock_guard lock(mu_);
  return routes_.contains(*op_id);
}

std::optional<ServiceValue> SearchEventRelay::take(ServiceValue envelope, std::size_t frame_bytes) {
  const std::string method = value_map_get_str(envelope, "method").value_or("");
  const std::string op_id = value_map_get_str(envelope, "opId").value_or("");
  ServiceValue* slot = member(envelope, "params");
  // An error ends the job unless its code is kPageErrorCode, which costs one page only. An error
  // without params has no code and so ends it too.
  const bool ends = method == kDoneMethod ||
                    (method == kErrorMethod && (!slot || value_map_get_str(*slot, "code") != kPageErrorCode));
  ServiceValue params;
  // An ending envelope is handed back whole, so its params are copied; otherwise they can be
  // moved.
  if (slot != nullptr) params = ends ? *slot : std::move(*slot);
  if (method == kResultMethod && params.get_if<ValueMap>()) {
    ServiceValue* result = member(params, "result");
    if (result == nullptr) {
      // A page without a result is relayed with an empty file list. The pointer is taken after the
      // insertion, which may move the map's entries.
      params.get_if<ValueMap>()->emplace_back("result", ServiceValue());
      result = &params.get_if<ValueMap>()->back().second;
    }
    auto page = trim_result_page(*result);
    if (!page) {
      // Only this page is lost: the route stays, and later notifications are still queued.
      log_worker_line("search result page not relayed: " + page.error().message());
      return std::nullopt;
    }
    *result = std::move(*page);
  }
  std::optional<Batch> full;
  {
    std::lock_guard lock(mu_);
    auto route = routes_.find(op_id);
    // close() may have run since wants(), so the route is looked up again. Without it the event is
    // dropped, but a job's end still goes back to the caller.
    if (route == routes_.end()) return ends ? std::optional(std::move(envelope)) : std::nullopt;
    Batch& batch = pending_[op_id];
    // The batch carries its own copy of the route, so it can be sent after the route is erased.
    if (batch.events.empty()) batch.route = route->second;
    batch.events.push_back(record(Field("method", ServiceValue(method)), Field("params", std::move(params))));
    batch.bytes += frame_bytes;
    if (ends) routes_.erase(route);
    // Tested after the event is added, so the 200th event sends the batch. The bytes are those of
    // the frames on the pipe, before trimming.
    if (batch.events.size() >= kRelayBatchEvents || batch.bytes >= kRelayBatchBytes) {
      full = std::move(batch);
      pending_.erase(op_id);
    }
  }
  if (full) send(std::move(*full));
  if (ends) return envelope;
  return std::nullopt;
}

bool SearchEventRelay::has_pending() {
  std::lock_guard lock(mu_);
  return !pending_.empty();
}

void SearchEventRelay::flush() {
  Batches batches;
  {
    std::lock_guard lock(mu_);
    // Swapping empties the queue in one step; events that arrive during the sends start new
    // batches.
    batches.swap(pending_);
  }
  for (auto& [op_id, batch] : batches) send(std::move(batch));
}

void SearchEventRelay::send(Batch batch) {
  ServiceValue notification = record(Field("jsonrpc", "2.0"), Field("method", std::move(batch.route.method)),
                                     Field("params", record(Field("events", std::move(batch.events)))));
  const ServiceValue op = record(Field("op", "emit"), Field("event", std::move(batch.route.event)),
                                 Field("data", std::move(notification)), Field("room", std::move(batch.route.room)),
                                 Field("namespace", std::move(batch.route.nsp)));
  // A failure of either kind is logged and the batch is gone; nothing is queued again.
  auto sent = sockets_->apply(op);
  if (!sent) {
    log_worker_line("search events not relayed: " + sent.error().message());
  } else if (!sent->empty()) {
    log_worker_line("search events not relayed: " + *sent->front().second.get_if<std::string>());
  }
}

}  // namespace zov::worker
