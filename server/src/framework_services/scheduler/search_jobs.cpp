#include "framework_services/scheduler/search_jobs.hpp"

namespace zov::server::framework {
namespace {

std::string_view started_message(SearchJobKind kind) {
  switch (kind) {
    case SearchJobKind::files:
      return "File search started";
    case SearchJobKind::content:
      return "Content search started";
    case SearchJobKind::changes:
      return "Changes search started";
  }
  return "";
}

}  // namespace

RegisteredSearchJob register_search_job(const FrameworkScheduler& scheduler, SearchJobKind kind, std::string root,
                                        std::optional<std::uint64_t> project_generation,
                                        std::optional<std::string> correlation_id, pipe::PipeEnvelope request,
                                        PipeEventSink sink) {
  const auto number = std::to_string(scheduler.next_job_number());
  auto entry = std::make_shared<SearchJobEntry>();
  entry->job_id = "search-" + std::string(search_job_kind_name(kind)) + "-" + number;
  entry->search_id = "search-result-" + number;
  entry->op_id = job_op_id(request.op_id, entry->job_id);
  scheduler.search_jobs().insert(pipe_key(sink), entry);

  SearchJobIdentity identity{entry->job_id,         entry->search_id, entry->op_id, kind, std::move(root),
                             project_generation, std::move(correlation_id)};
  SearchJobContext context;
  context.request = std::move(request);
  context.identity = identity;
  context.sink = std::move(sink);
  context.cancelled = entry->cancelled;
  SearchJobStarted started{std::move(identity), "running", std::string(started_message(kind))};
  return {std::move(entry), std::move(context), std::move(started)};
}

}  // namespace zov::server::framework
