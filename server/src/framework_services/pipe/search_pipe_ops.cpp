#include "framework_services/pipe/search_pipe_ops.hpp"

#include "framework_services/pipe/replies.hpp"
#include "request_types/file_search_records.hpp"

namespace zov::server::framework {

asio::awaitable<pipe::PipeEnvelope> start_search_job(const pipe::PipeEnvelope& request, const pipe::PipeNode& local,
                                                     const FrameworkScheduler& scheduler, PipeEventSink sink,
                                                     search::SearchJobKind kind, std::string root,
                                                     std::optional<std::uint64_t> project_generation,
                                                     std::optional<std::string> correlation_id,
                                                     SearchJobSearch search) {
  if (!sink) {
    co_return pipe::pipe_error_reply(
        request, local, records::refusal("search.invalidRequest", "search job progress requires a pipe event sink"));
  }
  auto job = register_search_job(scheduler, kind, std::move(root), project_generation, std::move(correlation_id),
                                 request, std::move(sink));
  auto executor = co_await asio::this_coro::executor;
  asio::co_spawn(executor, run_search_job(job.context, scheduler, job.entry, std::move(search)), asio::detached);
  std::expected<search::SearchJobStarted, pipe::PipeError> started = std::move(job.started);
  co_return encode_reply(request, local, started);
}

pipe::PipeEnvelope cancel_search_job(const pipe::PipeEnvelope& request, const pipe::PipeNode& local,
                                     const FrameworkScheduler& scheduler, const PipeEventSink& sink) {
  auto decoded = records::read_search_job_cancel(request.params);
  if (!decoded) return pipe::pipe_error_reply(request, local, std::move(decoded.error()));
  auto key = decoded->key();
  if (!key) return pipe::pipe_error_reply(request, local, std::move(key.error()));
  search::SearchJobCancelResult reply;
  if (auto entry = scheduler.search_jobs().find(pipe_key(sink), *key)) {
    raise(entry->cancelled);
    reply = {entry->job_id, entry->search_id, entry->op_id, true, "cancelling", decoded->reason};
  } else {
    reply = {decoded->job_id.value_or(""), decoded->search_id.value_or(""), decoded->op_id.value_or(""), false,
             "not_found", decoded->reason};
  }
  std::expected<search::SearchJobCancelResult, pipe::PipeError> outcome = std::move(reply);
  return encode_reply(request, local, outcome);
}

}  // namespace zov::server::framework
