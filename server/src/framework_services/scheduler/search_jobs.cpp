/*
 * Runs a search job as a coroutine around a blocking search and turns the search's outcome into
 * the job's closing events. Registration makes the ids, the table entry and the context; the body
 * then starts the drain, waits for a lane, runs the search and queues the final events. The table
 * entry, the context and the search's control work with one cancel flag, so a cancel reaches a job
 * at any stage. Copies of the event sender travel into the search's callbacks, and the drain can
 * end only when those copies are gone too. Register a job before running its body, which needs the
 * entry and context made there.
 */
#include "framework_services/scheduler/search_jobs.hpp"

#include <initializer_list>

#include "pipe/envelope_replies.hpp"
#include "request_types/pipe_error.hpp"

namespace zov::server::framework {
namespace {

using search::SearchControl;
using search::SearchJobKind;
using search::SearchProgressCounts;

// The views point at string literals, so they stay valid for the whole run and can be copied
// freely.
struct KindTexts {
  std::string_view started;
  std::string_view queued;  // empty: the kind sends no queued progress
  std::string_view running;
};

KindTexts kind_texts(SearchJobKind kind) {
  switch (kind) {
    case SearchJobKind::files:
      return {"File search started", "File search queued", "File search running"};
    case SearchJobKind::content:
      return {"Content search started", "Content search queued", "Content search running"};
    case SearchJobKind::changes:
      return {"Changes search started", "", ""};
  }
  return {};
}

// Takes whole numbers from zero up: 5 gives 5, while -1, 2.5, "5" and a missing member give
// nothing, so callers can treat a bad count like an absent one.
std::optional<std::uint64_t> count_field(const Json& result, std::string_view name) {
  auto found = result.find(name);
  if (found == result.end() || !found->is_number_integer()) return std::nullopt;
  // Unsigned values are read as such first, because one above the signed 64-bit maximum would not
  // survive the signed read below.
  if (found->is_number_unsigned()) return found->get<std::uint64_t>();
  const auto value = found->get<std::int64_t>();
  if (value < 0) return std::nullopt;
  return static_cast<std::uint64_t>(value);
}

// An unusable value does not end the search: with `count` -1 and `fileCount` 3, the names in that
// order give 3.
std::optional<std::uint64_t> first_count(const Json& result, std::initializer_list<std::string_view> names) {
  for (auto name : names) {
    if (auto value = count_field(result, name)) return value;
  }
  return std::nullopt;
}

// "eventDeliveryFailed" when the queue failed the job, else "cancelled".
std::string cancellation_reason(const SearchJobContext& context) {
  return context.counters->required_event_failures.load() != 0 ? "eventDeliveryFailed" : "cancelled";
}

// Counts and truncation keep their defaults, since a cancelled job reports nothing from its
// result.
SearchJobDoneEvent cancelled_done(const SearchJobContext& context) {
  SearchJobDoneEvent done;
  done.cancelled = true;
  done.cancellation_reason = cancellation_reason(context);
  return done;
}

// Read when the done event is built: a cancel that came after the search still shows.
void mark_cancellation(SearchJobDoneEvent& done, const SearchJobContext& context) {
  done.cancelled = is_raised(context.cancelled);
  if (done.cancelled) done.cancellation_reason = cancellation_reason(context);
}

// The files the search could not read, as its result names them.
search::UnreadableFiles unreadable_from_result(const Json& result) {
  // The count and the list are read separately. The list stops at kNamedAtMost paths and skips
  // entries that aren't strings, so the count may be larger than the number of paths.
  search::UnreadableFiles files;
  files.count = count_field(result, "unreadableFileCount").value_or(0);
  if (auto paths = result.find("unreadablePaths"); paths != result.end() && paths->is_array()) {
    for (const auto& path : *paths) {
      if (path.is_string() && files.paths.size() < search::UnreadableFiles::kNamedAtMost)
        files.paths.push_back(path.get<std::string>());
    }
  }
  return files;
}

// The counts and truncation the result reports.
SearchJobDoneEvent finished_done(const Json& result) {
  SearchJobDoneEvent done;
  // A result that isn't an object still gets a done event, with the defaults.
  if (!result.is_object()) return done;
  done.counts = search_counts_from_result(result);
  if (auto truncated = result.find("truncated"); truncated != result.end() && truncated->is_boolean())
    done.truncated = truncated->get<bool>();
  if (auto reason = result.find("truncatedReason"); reason != result.end() && reason->is_string())
    done.truncated_reason = reason->get<std::string>();
  done.match_limit = count_field(result, "matchLimit");
  done.unreadable = unreadable_from_result(result);
  return done;
}

// The final events, in order, through the job task's waiting send; a refused one is logged by the
// send. The job's own sender goes with this call: the drain ends after what is queued.
asio::awaitable<void> finish_search_job(SearchJobOutcome outcome, const SearchJobContext& context,
                                        const FrameworkScheduler& scheduler,
                                        const std::shared_ptr<SearchJobEntry>& entry, JobEventSender sender,
                                        bool send_result) {
  // A search can end as cancelled in two ways: the flag is up, or the search itself failed with
  // the cancelled code. Either way only a done event is sent, even if the flag went up after the
  // search had produced a result.
  const bool cancelled_failure = !outcome && outcome.error().code == kSearchCancelledCode;
  if (is_raised(context.cancelled) || cancelled_failure) {
    SearchJobEvent done = cancelled_done(context);
    co_await send_search_event_async(sender, std::move(done), context.cancelled);
  } else if (outcome) {
    // Built before the result is moved into its event below, because both read the same JSON.
    auto done = finished_done(*outcome);
    if (send_result) {
      SearchJobEvent result = SearchJobResultEvent{std::move(*outcome)};
      co_await send_search_event_async(sender, std::move(result), context.cancelled);
    }
    // Comes after the result's send, which may wait for room: a cancel raised during that wait is
    // then shown in the done event.
    mark_cancellation(done, context);
    SearchJobEvent last = std::move(done);
    co_await send_search_event_async(sender, std::move(last), context.cancelled);
  } else {
    // A failed search ends with the error event alone; no done event follows it.
    SearchJobEvent error = SearchJobErrorEvent{std::move(outcome.error().code), std::move(outcome.error().message)};
    co_await send_search_event_async(sender, std::move(error), context.cancelled);
  }
  { auto last = std::move(sender); }
  // The entry leaves the table last, so the job's ids stay registered while the final sends wait.
  scheduler.search_jobs().remove(pipe_key(context.sink), entry);
}

// The bool goes back through the control's progress callback, where report_search_progress takes
// false as the sign to stop.
bool report_progress(const JobEventSender& sender, const SearchJobContext& context, std::string_view message,
                     const SearchProgressCounts& counts) {
  SearchJobEvent event = SearchJobProgressEvent{"running", std::string(message), counts};
  return send_optional_job_event(sender, std::move(event), context.cancelled, *context.counters);
}

// The callbacks capture the sender and context by value, so they don't depend on the caller's
// references while the search runs on the blocking pool. Each captured sender also keeps the queue
// open, so a control that outlived its search would hold up the drain's end.
SearchControl job_control(const SearchJobContext& context, const JobEventSender& sender) {
  SearchControl control;
  const auto kind = context.identity.kind;
  control.job_id = context.identity.job_id;
  control.cancelled = context.cancelled;
  // A changes listing gets the job id and flag only; its entries go through the separate events
  // callback.
  if (kind == SearchJobKind::changes) return control;
  const std::string running(kind_texts(kind).running);
  control.progress = [sender, context, running](const SearchProgressCounts& counts) {
    return report_progress(sender, context, running, counts);
  };
  // Setting result_page does more than deliver pages: search_content picks the parallel search
  // when it is set and the request has no max_files.
  if (kind == SearchJobKind::content) {
    control.search_id = context.identity.search_id;
    RequiredEventCallback required{sender, context.cancelled, context.counters};
    control.result_page = [required](search::SearchContentResult page) {
      return required(SearchJobPageEvent{std::move(page)});
    };
  }
  return control;
}

SearchJobOutcome run_search(SearchJobSearch search, SearchControl control, RequiredEventCallback events) {
  return search(control, events);
}

// Waits for a search lane, then runs the search holding it; the permit goes back when the search
// returns, before any final event is sent.
asio::awaitable<SearchJobOutcome> admit_and_search(const SearchJobContext& context, const FrameworkScheduler& scheduler,
                                                   const JobEventSender& sender, SearchJobSearch search) {
  // A failed admission means the search never ran; it is reported as a "search.io" outcome, so the
  // job still goes through the normal closing steps.
  auto admission = co_await admit(scheduler, Lane::search);
  if (!admission) co_return std::unexpected(pipe::pipe_error_new("search.io", admission.error().message(), true));
  // The bound call owns its search, control and callback, so it can be moved to the pool whole.
  auto work = std::bind_front(run_search, std::move(search), job_control(context, sender),
                              RequiredEventCallback{sender, context.cancelled, context.counters});
  auto ran = co_await run_admitted(std::move(*admission), std::move(work));
  // Two layers of failure meet here: `ran` fails when the pool run itself fails, while a failure
  // of the search is inside `*ran` and is passed on unchanged.
  if (!ran) co_return std::unexpected(pipe::pipe_error_new("search.io", ran.error().message(), true));
  co_return std::move(*ran);
}

}  // namespace

RegisteredSearchJob register_search_job(const FrameworkScheduler& scheduler, search::SearchJobKind kind, std::string root,
                                        std::optional<std::uint64_t> project_generation,
                                        std::optional<std::string> correlation_id, pipe::PipeEnvelope request,
                                        PipeEventSink sink) {
  // One number serves both ids, so number 7 of a files job gives "search-files-7" and
  // "search-result-7".
  const auto number = std::to_string(scheduler.next_job_number());
  auto entry = std::make_shared<SearchJobEntry>();
  entry->job_id = "search-" + std::string(search_job_kind_name(kind)) + "-" + number;
  entry->search_id = "search-result-" + number;
  // The op id and the table key are taken while the request and sink are still whole; both are
  // moved into the context further down.
  entry->op_id = job_op_id(request.op_id, entry->job_id);
  scheduler.search_jobs().insert(pipe_key(sink), entry);

  search::SearchJobIdentity identity{entry->job_id,         entry->search_id, entry->op_id, kind, std::move(root),
                             project_generation, std::move(correlation_id)};
  SearchJobContext context;
  context.request = std::move(request);
  context.identity = identity;
  context.sink = std::move(sink);
  // The context takes the entry's flag rather than one of its own, so raising it through the table
  // entry stops this job.
  context.cancelled = entry->cancelled;
  search::SearchJobStarted started{std::move(identity), "running", std::string(kind_texts(kind).started)};
  return {std::move(entry), std::move(context), std::move(started)};
}

std::optional<search::SearchProgressCounts> search_counts_from_result(const Json& result) {
  auto files = first_count(result, {"totalFileCount", "count", "fileCount"});
  if (!files) return std::nullopt;
  // Missing values fall back to the file count: `count` 4 alone gives 4 scanned, 4 files and 4
  // matches, while adding `matchCount` 9 changes only the matches to 9. Without a file count there
  // are no counts at all, even if matches are given.
  auto matches = first_count(result, {"totalMatchCount", "matchCount"}).value_or(*files);
  auto scanned = count_field(result, "filesScanned").value_or(*files);
  return SearchProgressCounts{scanned, *files, matches};
}

asio::awaitable<void> run_search_job(SearchJobContext context, FrameworkScheduler scheduler,
                                     std::shared_ptr<SearchJobEntry> entry, SearchJobSearch search) {
  const auto kind = context.identity.kind;
  auto [sender, receiver] = job_event_queue();
  auto executor = co_await asio::this_coro::executor;
  // The drain is started before the first event is queued, so later sends that wait for room have
  // a reader. Its context is a copy that shares the counters, which is how a delivery failure
  // shows up in the cancellation reason.
  asio::co_spawn(executor, drain_search_job_events(context, std::move(receiver)), asio::detached);
  if (kind != SearchJobKind::changes) report_progress(sender, context, kind_texts(kind).queued, {});

  // Starts out as the cancelled failure, so a files or content job cancelled before this point
  // skips the wait for a lane and still ends with a cancelled done event.
  SearchJobOutcome outcome = std::unexpected(records::refusal(std::string(kSearchCancelledCode), "search job cancelled"));
  // A changes listing looks at the flag itself, as it starts.
  if (kind == SearchJobKind::changes || !is_raised(context.cancelled)) {
    auto ran = co_await admit_and_search(context, scheduler, sender, std::move(search));
    outcome = std::move(ran);
  }
  // The result event is for files jobs only: content has sent its pages and changes its entries
  // while the search ran.
  co_await finish_search_job(std::move(outcome), context, scheduler, entry, std::move(sender),
                             kind == SearchJobKind::files);
}

}  // namespace zov::server::framework
