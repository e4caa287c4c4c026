#include "framework_services/pipe/search_pipe_handler.hpp"

#include "framework_services/changes/changed_file_render.hpp"
#include "framework_services/changes/changes_listing.hpp"
#include "framework_services/pipe/replies.hpp"
#include "framework_services/pipe/search_pipe_ops.hpp"
#include "framework_services/search/content_search.hpp"
#include "framework_services/search/file_search.hpp"
#include "framework_services/search/search_benchmark.hpp"
#include "framework_services/search/search_config.hpp"
#include "request_types/change_view_records.hpp"
#include "request_types/content_search_records.hpp"
#include "request_types/file_search_records.hpp"

namespace zov::server::framework {
namespace {

using Reply = std::expected<Json, pipe::PipeError>;

template <class Record>
Reply written(search::SearchResult<Record> outcome) {
  if (!outcome) return std::unexpected(search_error_to_pipe_error(outcome.error()));
  auto json = records::reply_json(*outcome);
  if (!json) return std::unexpected(encode_failed(json.error().message()));
  return std::move(*json);
}

// One inline search under a permit of the search lane, on the blocking pool.
template <class F>
asio::awaitable<pipe::PipeEnvelope> run_inline(const pipe::PipeEnvelope& request, const pipe::PipeNode& local,
                                               const FrameworkScheduler& scheduler, F work) {
  std::optional<std::string> no_key;
  auto admission = co_await admit(scheduler, Lane::search, std::move(no_key));
  Reply reply;
  if (!admission) {
    reply = std::unexpected(search_error_to_pipe_error(search::SearchError::io(admission.error().message())));
  } else {
    auto ran = co_await run_admitted(std::move(*admission), std::move(work));
    if (ran) {
      reply = std::move(*ran);
    } else {
      reply = std::unexpected(search_error_to_pipe_error(search::SearchError::io(ran.error().message())));
    }
  }
  co_return encode_reply(request, local, reply);
}

// The plain search record a start request runs: its start-only fields left out.
template <class Record>
Record plain_search(Record record) {
  record.dto.reset();
  record.version.reset();
  record.correlation_id.reset();
  return record;
}

SearchJobSearch files_job(records::SearchFilesRequest request) {
  return [request = std::move(request)](const search::SearchControl& control, const RequiredEventCallback&) {
    return written(search::search_files(request, control));
  };
}

SearchJobSearch content_job(records::SearchContentRequest request) {
  return [request = std::move(request)](const search::SearchControl& control, const RequiredEventCallback&) {
    return written(search::search_content(request, control));
  };
}

SearchJobSearch changes_job(records::ChangesRequest request) {
  return [request = std::move(request)](const search::SearchControl& control, const RequiredEventCallback& events) {
    const changes::ChangeEventSink sink = [&events](Json event) {
      return events(SearchJobResultEvent{std::move(event)});
    };
    auto listed = changes::handle_search_changes(request, control.cancelled, sink);
    if (!listed) return Reply(std::unexpected(search_error_to_pipe_error(listed.error())));
    return Reply(std::move(*listed));
  };
}

asio::awaitable<pipe::PipeEnvelope> start_job(const pipe::PipeEnvelope& request, const pipe::PipeNode& local,
                                              const FrameworkScheduler& scheduler, PipeEventSink sink,
                                              search::SearchJobKind kind, const std::optional<std::string>& root,
                                              std::optional<std::uint64_t> project_generation,
                                              std::optional<std::string> correlation_id, SearchJobSearch search) {
  auto resolved = search::resolve_search_root_string(root);
  if (!resolved) co_return pipe::pipe_error_reply(request, local, search_error_to_pipe_error(resolved.error()));
  auto started = co_await start_search_job(request, local, scheduler, std::move(sink), kind, std::move(*resolved),
                                           project_generation, std::move(correlation_id), std::move(search));
  co_return started;
}

asio::awaitable<pipe::PipeEnvelope> handle(const pipe::PipeEnvelope& request, const pipe::PipeNode& local,
                                           const FrameworkScheduler& scheduler, PipeEventSink sink,
                                           std::string_view method) {
  const auto envelope = envelope_context(request);
  if (method == "search.files.get") {
    auto decoded = records::read_search_files(false, request.params, envelope);
    if (!decoded) co_return pipe::pipe_error_reply(request, local, std::move(decoded.error()));
    auto work = [decoded = std::move(*decoded)] { return written(search::search_files(decoded, {})); };
    auto reply = co_await run_inline(request, local, scheduler, std::move(work));
    co_return reply;
  }
  if (method == "search.content.get") {
    auto decoded = records::read_search_content(false, request.params, envelope);
    if (!decoded) co_return pipe::pipe_error_reply(request, local, std::move(decoded.error()));
    auto work = [decoded = std::move(*decoded)] { return written(search::search_content(decoded, {})); };
    auto reply = co_await run_inline(request, local, scheduler, std::move(work));
    co_return reply;
  }
  if (method == "search.benchmark.run") {
    auto decoded = records::read_search_benchmark(request.params, envelope);
    if (!decoded) co_return pipe::pipe_error_reply(request, local, std::move(decoded.error()));
    auto work = [decoded = std::move(*decoded)] { return written(search::run_search_benchmark(decoded)); };
    auto reply = co_await run_inline(request, local, scheduler, std::move(work));
    co_return reply;
  }
  if (method == "search.changes.paths") {
    auto decoded = records::read_changes_paths_request(request.params, envelope);
    if (!decoded) co_return pipe::pipe_error_reply(request, local, std::move(decoded.error()));
    auto work = [decoded = std::move(*decoded)] {
      auto paths = changes::handle_changes_paths(decoded);
      if (!paths) return Reply(std::unexpected(search_error_to_pipe_error(paths.error())));
      return Reply(std::move(*paths));
    };
    auto reply = co_await run_inline(request, local, scheduler, std::move(work));
    co_return reply;
  }
  if (method == "search.files.start") {
    auto decoded = records::read_search_files(true, request.params, envelope);
    if (!decoded) co_return pipe::pipe_error_reply(request, local, std::move(decoded.error()));
    auto root = decoded->root;
    auto generation = decoded->project_generation;
    auto correlation = decoded->correlation_id;
    auto search = files_job(plain_search(std::move(*decoded)));
    auto reply = co_await start_job(request, local, scheduler, std::move(sink), search::SearchJobKind::files, root,
                                    generation, std::move(correlation), std::move(search));
    co_return reply;
  }
  if (method == "search.content.start") {
    auto decoded = records::read_search_content(true, request.params, envelope);
    if (!decoded) co_return pipe::pipe_error_reply(request, local, std::move(decoded.error()));
    auto root = decoded->root;
    auto generation = decoded->project_generation;
    auto correlation = decoded->correlation_id;
    auto search = content_job(plain_search(std::move(*decoded)));
    auto reply = co_await start_job(request, local, scheduler, std::move(sink), search::SearchJobKind::content, root,
                                    generation, std::move(correlation), std::move(search));
    co_return reply;
  }
  if (method == "search.changes.start") {
    auto decoded = records::read_changes_request(request.params, envelope);
    if (!decoded) co_return pipe::pipe_error_reply(request, local, std::move(decoded.error()));
    auto resolved = search::resolve_search_root_string(decoded->root);
    if (!resolved) co_return pipe::pipe_error_reply(request, local, search_error_to_pipe_error(resolved.error()));
    decoded->root = *resolved;
    auto generation = decoded->project_generation;
    auto correlation = decoded->correlation_id;
    auto search = changes_job(std::move(*decoded));
    auto reply = co_await start_search_job(request, local, scheduler, std::move(sink), search::SearchJobKind::changes,
                                           std::move(*resolved), generation, std::move(correlation), std::move(search));
    co_return reply;
  }
  if (method == "search.config.get") {
    std::expected<search::SearchThreadConfig, pipe::PipeError> config = search::resolve_search_thread_config();
    co_return encode_reply(request, local, config);
  }
  co_return cancel_search_job(request, local, scheduler, sink);
}

bool is_search_method(std::string_view method) {
  static constexpr std::array<std::string_view, 9> kMethods = {
      "search.files.get",     "search.config.get",    "search.job.cancel",    "search.content.get",  "search.files.start",
      "search.content.start", "search.changes.paths", "search.changes.start", "search.benchmark.run"};
  return std::ranges::find(kMethods, method) != kMethods.end();
}

}  // namespace

asio::awaitable<std::optional<pipe::PipeEnvelope>> handle_search_method(const pipe::PipeEnvelope& request,
                                                                        const pipe::PipeNode& local,
                                                                        const FrameworkScheduler& scheduler,
                                                                        PipeEventSink sink) {
  if (!request.method || !is_search_method(*request.method)) co_return std::nullopt;
  const std::string method = *request.method;
  auto reply = co_await handle(request, local, scheduler, std::move(sink), method);
  co_return reply;
}

}  // namespace zov::server::framework
