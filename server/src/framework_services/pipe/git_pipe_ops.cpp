#include "framework_services/pipe/git_pipe_ops.hpp"

#include "framework_services/pipe/replies.hpp"
#include "request_types/git_records.hpp"
#include "zov/core/text.hpp"

namespace zov::server::framework {
namespace {

bool usable(const std::optional<std::string>& text) { return text && !trim(*text).empty(); }

// The repository a job works on, as the request gave it: a clone's target, else the root.
std::string job_root(GitJobKind kind, const records::GitProviderRequest& request) {
  if (kind == GitJobKind::clone) {
    if (request.destination) return *request.destination;
    if (request.path) return *request.path;
  }
  return request.root.value_or("");
}

std::expected<void, pipe::PipeError> check_git_job_request(GitJobKind kind, std::string_view method,
                                                           const records::GitProviderRequest& request) {
  if (auto checked = records::check_git_requirements(method, request); !checked) return checked;
  if (kind == GitJobKind::clone && !usable(request.url))
    return std::unexpected(records::refusal("git.missingUrl", "git request requires url or fetchUrl"));
  return {};
}

}  // namespace

asio::awaitable<pipe::PipeEnvelope> start_git_job(const pipe::PipeEnvelope& request, const pipe::PipeNode& local,
                                                  const FrameworkScheduler& scheduler, PipeEventSink sink,
                                                  GitJobKind kind, GitJobOperation operation) {
  auto decoded = records::read_git_provider(true, request.params, envelope_context(request));
  if (!decoded) co_return pipe::pipe_error_reply(request, local, std::move(decoded.error()));
  if (!sink) {
    co_return pipe::pipe_error_reply(
        request, local, records::refusal("git.unsupported", "git job progress requires a pipe event sink"));
  }
  const auto method = request.method.value_or("");
  if (auto checked = check_git_job_request(kind, method, *decoded); !checked)
    co_return pipe::pipe_error_reply(request, local, std::move(checked.error()));

  auto root = job_root(kind, *decoded);
  auto job = register_git_job(scheduler, kind, request, decoded->project_generation, root, std::move(sink));
  const auto& texts = git_job_texts(kind);
  std::expected<git::GitJobStarted, pipe::PipeError> started =
      git::GitJobStarted{job.context.identity(), std::string(texts.start_message)};
  auto executor = co_await asio::this_coro::executor;
  asio::co_spawn(executor, run_git_job(std::move(*decoded), job.context, scheduler, job.entry, std::move(operation)),
                 asio::detached);
  co_return encode_reply(request, local, started);
}

pipe::PipeEnvelope cancel_git_job(const pipe::PipeEnvelope& request, const pipe::PipeNode& local,
                                  const FrameworkScheduler& scheduler, const PipeEventSink& sink) {
  auto decoded = records::read_git_job_cancel(request.params);
  if (!decoded) return pipe::pipe_error_reply(request, local, std::move(decoded.error()));
  auto key = decoded->key();
  if (!key) return pipe::pipe_error_reply(request, local, records::refusal("git.unsupported", std::move(key.error())));
  git::GitJobCancelResult reply;
  if (auto entry = scheduler.git_jobs().find(pipe_key(sink), *key)) {
    raise(entry->cancelled);
    reply = {entry->job_id, entry->op_id, true, "cancelling"};
  } else {
    reply = {decoded->job_id.value_or(""), decoded->op_id.value_or(""), false, "not_found"};
  }
  std::expected<git::GitJobCancelResult, pipe::PipeError> outcome = std::move(reply);
  return encode_reply(request, local, outcome);
}

}  // namespace zov::server::framework
