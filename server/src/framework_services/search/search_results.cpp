/*
 * Turns the search replies and job notification payloads into JSON objects, one `to_reply` per
 * record. Each `to_reply` chains calls on a temporary `Writer` and ends with `finish`, which hands
 * back either the object or the first error met on the way. Top-level replies start from `record`,
 * job notifications from `identity`, and nested records such as matches and files from a bare
 * `Writer`, so they carry no `dto` or `version`. The choice between `field` and `present` decides
 * how an absent optional reaches the client: as null or as no member at all.
 */
#include "framework_services/search/search_results.hpp"

namespace zov::server::search {
namespace {

// Adds members in declared order; the first failure is kept and the object dropped.
class Writer {
 public:
  // Once a failure is held, later calls do nothing, so a chain needs no check between its steps
  // and the error that comes out is the earliest one. An optional passed here keeps its member and
  // is written as null when absent.
  template <class T>
  Writer& field(std::string_view name, const T& value) {
    if (!failure_) {
      if (auto written = builder_.write_field(name, value); !written) failure_ = written.error();
    }
    return *this;
  }
  // For members the client must not see at all when the value is absent. Swapping this for `field`
  // changes the wire format, from no member to a null one.
  template <class T>
  Writer& present(std::string_view name, const std::optional<T>& value) {
    if (!failure_) {
      if (auto written = builder_.write_if_present(name, value); !written) failure_ = written.error();
    }
    return *this;
  }
  // Writes `dto` and `version` itself, so a job record starts from a bare `Writer()`; starting
  // from `record` would write both members twice.
  Writer& identity(std::string_view dto, const SearchJobIdentity& id) {
    return field("dto", dto)
        .field("version", std::uint16_t{1})
        .field("jobId", id.job_id)
        .field("searchId", id.search_id)
        .field("opId", id.op_id)
        .field("kind", search_job_kind_name(id.kind))
        .field("root", id.root)
        .present("projectGeneration", id.project_generation)
        .present("correlationId", id.correlation_id);
  }
  // Neither member appears when the count is 0. With 25 unreadable files the count says 25 while
  // the list holds 20 paths, so the count is the figure to rely on, not the list's length.
  Writer& unreadable(const UnreadableFiles& files) {
    if (files.count == 0) return *this;
    return field("unreadableFileCount", files.count).field("unreadablePaths", files.paths);
  }
  Writer& counts(const SearchProgressCounts& c) {
    return field("filesScanned", c.files_scanned).field("filesMatched", c.files_matched).field("matchesFound", c.matches_found);
  }
  // Moves the error or the builder out, so it is the last call on a writer and can be made only
  // once.
  Result<Json> finish() {
    if (failure_) return std::unexpected(std::move(*failure_));
    return std::move(builder_).finish();
  }

 private:
  records::ReplyObjectBuilder builder_;
  // Empty as long as every write has succeeded; once set, it is not replaced by a later error.
  std::optional<Error> failure_;
};

// Returned by value: the chain that follows works through references to this temporary, which
// lives until the end of the full expression. Keep the whole chain, `finish` included, in one
// statement.
Writer record(std::string_view dto) {
  Writer writer;
  writer.field("dto", dto).field("version", std::uint16_t{1});
  return writer;
}

}  // namespace

// The count rises on every call, even after the list is full; the 21st path is counted but not
// kept.
void UnreadableFiles::add(std::string relative_path) {
  ++count;
  if (paths.size() < kNamedAtMost) paths.push_back(std::move(relative_path));
}

Result<Json> SearchFileItem::to_reply() const {
  return Writer().field("path", path).field("relativePath", relative_path).field("kind", kind).field("name", name).finish();
}

// `count` is taken from the items being written, so the two cannot disagree.
Result<Json> SearchFilesResult::to_reply() const {
  return record("SearchFilesResult")
      .field("root", root)
      .present("projectGeneration", project_generation)
      .field("query", query)
      .field("items", items)
      .field("count", static_cast<std::uint64_t>(items.size()))
      .field("truncated", truncated)
      .finish();
}

Result<Json> SearchTextRange::to_reply() const { return Writer().field("start", start).field("end", end).finish(); }

Result<Json> ContentEditTarget::to_reply() const {
  return Writer().field("sourceSha256", source_sha256).field("startByte", start_byte).field("endByte", end_byte).finish();
}

Result<Json> SearchContentMatch::to_reply() const {
  // A null `line_text` is written as an empty string. Having a named string on both sides of the
  // conditional lets it yield a reference, so the shared line is not copied just to be passed on.
  static const std::string empty;
  return Writer()
      .present("editTarget", edit_target)
      .field("lineNumber", line_number)
      .field("columnNumber", column_number)
      .field("lineText", line_text ? *line_text : empty)
      .field("snippet", snippet)
      .field("matchText", match_text)
      .field("lineRanges", line_ranges)
      .field("snippetRanges", snippet_ranges)
      .finish();
}

Result<Json> SearchContentFile::to_reply() const {
  return Writer()
      .field("path", path)
      .field("relativePath", relative_path)
      .present("fileMatchCount", file_match_count)
      .present("matchesReturned", matches_returned)
      .present("fileTruncated", file_truncated)
      .present("nextMatchCursor", next_match_cursor)
      .field("matches", matches)
      .finish();
}

Result<Json> SearchContentResult::to_reply() const {
  // Tested before any member is written, so an oversized result costs no serialising. Nothing is
  // measured here: the flag must already be set on the record. The message spells out the size, so
  // it has to change together with `kReplyFrameBytes`.
  if (exceeds_frame) return fail("search result exceeds the 32 MiB reply frame; narrow the search or use a search job");
  return record("SearchContentResult")
      .field("root", root)
      .present("projectGeneration", project_generation)
      .field("query", query)
      .present("searchId", search_id)
      .present("jobId", job_id)
      .present("complete", complete)
      .present("totalFileCount", total_file_count)
      .present("totalMatchCount", total_match_count)
      .present("filesScanned", files_scanned)
      .present("nextGlobalCursor", next_global_cursor)
      .present("truncatedReason", truncated_reason)
      .present("matchLimit", match_limit)
      .unreadable(unreadable)
      .field("files", files)
      .field("fileCount", file_count)
      .field("matchCount", match_count)
      .field("truncated", truncated)
      .finish();
}

// The two optionals differ on purpose: `availableParallelism` stays as null when unknown, while
// `tarnikEnvSearchThreads` disappears.
Result<Json> SearchThreadConfig::to_reply() const {
  return record("SearchThreadConfig")
      .field("availableParallelism", available_parallelism)
      .field("calculatedSearchThreads", calculated_search_threads)
      .field("defaultSearchThreads", default_search_threads)
      .field("minSearchThreads", min_search_threads)
      .field("maxSearchThreads", max_search_threads)
      .field("tarnikEnvVar", tarnik_env_var)
      .present("tarnikEnvSearchThreads", tarnik_env_search_threads)
      .field("source", source)
      .finish();
}

// `firstResultMs`, `cancellationReason` and `truncatedReason` go through `field`, so they are null
// when absent, unlike the last two in `SearchJobDone`, which are left out.
Result<Json> SearchBenchmarkTarnikMetrics::to_reply() const {
  return Writer()
      .field("searchThreads", search_threads)
      .field("durationMs", duration_ms)
      .field("firstResultMs", first_result_ms)
      .field("filesScanned", files_scanned)
      .field("filesMatched", files_matched)
      .field("matchesFound", matches_found)
      .field("resultBatches", result_batches)
      .field("cancelled", cancelled)
      .field("cancellationReason", cancellation_reason)
      .field("truncatedReason", truncated_reason)
      .field("droppedOptionalEvents", dropped_optional_events)
      .field("requiredEventFailures", required_event_failures)
      .finish();
}

Result<Json> SearchBenchmarkCaseResult::to_reply() const {
  return Writer()
      .field("caseId", case_id)
      .field("lane", lane)
      .field("query", query)
      .field("includePatterns", include_patterns)
      .field("excludePatterns", exclude_patterns)
      .field("tarnik", tarnik)
      .field("status", status)
      .present("error", error)
      .finish();
}

Result<Json> SearchBenchmarkSuiteResult::to_reply() const {
  return record("SearchBenchmarkSuiteResult")
      .field("suiteId", suite_id)
      .field("mode", mode)
      .field("startedAtMs", started_at_ms)
      .field("finishedAtMs", finished_at_ms)
      .field("status", status)
      .field("cases", cases)
      .finish();
}

// The switch has no default, which lets a compiler warn when a new kind is not handled. The return
// after it serves only a value outside the enumerators.
std::string_view search_job_kind_name(SearchJobKind kind) {
  switch (kind) {
    case SearchJobKind::files:
      return "files";
    case SearchJobKind::content:
      return "content";
    case SearchJobKind::changes:
      return "changes";
  }
  return "files";
}

Result<Json> SearchJobStarted::to_reply() const {
  return Writer().identity("SearchJobStarted", identity).field("status", status).field("message", message).finish();
}

Result<Json> SearchJobProgress::to_reply() const {
  return Writer()
      .identity("SearchJobProgress", identity)
      .field("status", status)
      .field("message", message)
      .counts(counts)
      .field("sequence", sequence)
      .finish();
}

// `result` is JSON already and goes in as a nested object beside the job's own `dto` and
// `version`.
Result<Json> SearchJobResult::to_reply() const {
  return Writer().identity("SearchJobResult", identity).field("result", result).field("sequence", sequence).finish();
}

Result<Json> SearchJobError::to_reply() const {
  return Writer()
      .identity("SearchJobError", identity)
      .field("status", status)
      .field("code", code)
      .field("message", message)
      .field("sequence", sequence)
      .finish();
}

Result<Json> SearchJobDone::to_reply() const {
  return Writer()
      .identity("SearchJobDone", identity)
      .field("status", status)
      .counts(counts)
      .field("cancelled", cancelled)
      .present("cancellationReason", cancellation_reason)
      .field("truncated", truncated)
      .present("truncatedReason", truncated_reason)
      .present("matchLimit", match_limit)
      .unreadable(unreadable)
      .field("optionalEventsDropped", optional_events_dropped)
      .field("requiredEventBackpressureCount", required_event_backpressure_count)
      .field("requiredEventBackpressureMs", required_event_backpressure_ms)
      .field("requiredEventFailures", required_event_failures)
      .field("sequence", sequence)
      .finish();
}

// Writes the three ids by hand instead of calling `identity`, since this record holds no kind or
// root.
Result<Json> SearchJobCancelResult::to_reply() const {
  return record("SearchJobCancelResult")
      .field("jobId", job_id)
      .field("searchId", search_id)
      .field("opId", op_id)
      .field("ok", ok)
      .field("status", status)
      .present("reason", reason)
      .finish();
}

}  // namespace zov::server::search
