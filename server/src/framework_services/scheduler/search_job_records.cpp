/*
 * Turns each search job record into the JSON object sent to the worker. A job record's to_reply
 * starts from the shared identity block, adds its own members and hands the finished builder's
 * outcome back as a Result. Progress and done share one counts writer, so both report counts under
 * the same names. The cancel reply stands apart and writes its ids itself. The functions hold no
 * state and leave the records unchanged, so they can be called in any order.
 */
#include "framework_services/scheduler/search_job_records.hpp"

#include "request_types/reply.hpp"

namespace zov::server::framework {
namespace {

using records::ReplyObjectBuilder;

// Each writer starts from the identity block; none of these members can fail to write.
ReplyObjectBuilder identity_block(std::string_view dto, const SearchJobIdentity& identity) {
  // The block stamps version 1 on each record built from it, so a change here reaches the started,
  // progress, result, error and done records together.
  ReplyObjectBuilder out;
  (void)out.write_field("dto", dto);
  (void)out.write_field("version", std::uint16_t{1});
  (void)out.write_field("jobId", identity.job_id);
  (void)out.write_field("searchId", identity.search_id);
  (void)out.write_field("opId", identity.op_id);
  (void)out.write_field("kind", search_job_kind_name(identity.kind));
  (void)out.write_field("root", identity.root);
  (void)out.write_if_present("projectGeneration", identity.project_generation);
  (void)out.write_if_present("correlationId", identity.correlation_id);
  // The caller gets an open builder and adds its own members before finishing it.
  return out;
}

void write_counts(ReplyObjectBuilder& out, const SearchProgressCounts& counts) {
  (void)out.write_field("filesScanned", counts.files_scanned);
  (void)out.write_field("filesMatched", counts.files_matched);
  (void)out.write_field("matchesFound", counts.matches_found);
}

}  // namespace

// The name goes out as `kind` and also becomes part of the job id, as in "search-files-7", so
// changing a text here changes both.
std::string_view search_job_kind_name(SearchJobKind kind) {
  switch (kind) {
    case SearchJobKind::files:
      return "files";
    case SearchJobKind::content:
      return "content";
    case SearchJobKind::changes:
      return "changes";
  }
  // Reached only by a value outside the enum. The switch has no default, so a compiler that warns
  // about unhandled enumerators can point here when a kind is added.
  return "files";
}

Result<Json> SearchJobStarted::to_reply() const {
  auto out = identity_block("SearchJobStarted", identity);
  (void)out.write_field("status", status);
  (void)out.write_field("message", message);
  // Finishing takes the builder as an rvalue, so nothing may be written to it after this.
  return std::move(out).finish();
}

Result<Json> SearchJobProgress::to_reply() const {
  auto out = identity_block("SearchJobProgress", identity);
  (void)out.write_field("status", status);
  (void)out.write_field("message", message);
  write_counts(out, counts);
  (void)out.write_field("sequence", sequence);
  return std::move(out).finish();
}

Result<Json> SearchJobResult::to_reply() const {
  auto out = identity_block("SearchJobResult", identity);
  (void)out.write_field("result", result);
  (void)out.write_field("sequence", sequence);
  return std::move(out).finish();
}

Result<Json> SearchJobError::to_reply() const {
  auto out = identity_block("SearchJobError", identity);
  (void)out.write_field("status", status);
  (void)out.write_field("code", code);
  (void)out.write_field("message", message);
  (void)out.write_field("sequence", sequence);
  return std::move(out).finish();
}

// Cancellation and truncation are separate facts here: each has its own flag and its own optional
// reason.
Result<Json> SearchJobDone::to_reply() const {
  auto out = identity_block("SearchJobDone", identity);
  (void)out.write_field("status", status);
  write_counts(out, counts);
  (void)out.write_field("cancelled", cancelled);
  (void)out.write_if_present("cancellationReason", cancellation_reason);
  (void)out.write_field("truncated", truncated);
  (void)out.write_if_present("truncatedReason", truncated_reason);
  (void)out.write_if_present("matchLimit", match_limit);
  (void)out.write_field("optionalEventsDropped", optional_events_dropped);
  (void)out.write_field("requiredEventBackpressureCount", required_event_backpressure_count);
  (void)out.write_field("requiredEventBackpressureMs", required_event_backpressure_ms);
  (void)out.write_field("requiredEventFailures", required_event_failures);
  (void)out.write_field("sequence", sequence);
  return std::move(out).finish();
}

// This record has no kind or root, so it can't use the identity block. Its version and ids are
// written by hand, and a change to the block doesn't reach it.
Result<Json> SearchJobCancelResult::to_reply() const {
  ReplyObjectBuilder out;
  (void)out.write_field("dto", "SearchJobCancelResult");
  (void)out.write_field("version", std::uint16_t{1});
  (void)out.write_field("jobId", job_id);
  (void)out.write_field("searchId", search_id);
  (void)out.write_field("opId", op_id);
  (void)out.write_field("ok", ok);
  (void)out.write_field("status", status);
  (void)out.write_if_present("reason", reason);
  return std::move(out).finish();
}

}  // namespace zov::server::framework
