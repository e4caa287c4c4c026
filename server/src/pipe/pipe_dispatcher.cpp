#include "pipe/pipe_dispatcher.hpp"

#include "core/log_targets.hpp"
#include "pipe/app_intent_pipe.hpp"
#include "pipe/framework_pipe_families.hpp"
#include "zov/core/log.hpp"

namespace zov::server {
namespace {


pipe::PipeEnvelope protocol_error(const pipe::PipeEnvelope& request, const pipe::PipeNode& local, std::string code,
                                  std::string message) {
  return pipe::pipe_error_reply(request, local, pipe::pipe_error_new(std::move(code), std::move(message), false));
}

// A reply the worker could not read is answered "protocol.encodeFailed" instead, so the call ends
// at once. A reply waits for room in the writer's queue (ahead of the frames that retry, such as
// result pages) until the worker is gone.
asio::awaitable<void> write_reply(const PipeSink& sink, pipe::PipeEnvelope reply, std::string_view failure_message) {
  auto frame = pipe::encode_pipe_envelope(reply);
  if (!frame) {
    pipe::PipeEnvelope refused = std::move(reply);
    refused.kind = pipe::PipeMessageKind::error;
    refused.result.reset();
    refused.packed_result.reset();
    refused.error = pipe::pipe_error_new("protocol.encodeFailed", frame.error().text, false);
    frame = pipe::encode_pipe_envelope(refused);
  }
  if (!frame) {
    log::warn(kServerLog, failure_message, {{"error", frame.error().to_string()}});
    co_return;
  }
  if (sink.closed->load()) {
    log::warn(kServerLog, failure_message, {{"error", "app-worker pipe writer is closed"}});
    co_return;
  }
  const bool queued = co_await sink.frames->push(std::move(*frame));
  if (!queued) log::warn(kServerLog, failure_message, {{"error", "app-worker pipe writer is disconnected"}});
}

// The families in turn; the first that does not decline answers.
asio::awaitable<pipe::PipeEnvelope> framework_reply(const pipe::PipeEnvelope& request, const pipe::PipeNode& local,
                                                    const framework::FrameworkScheduler& scheduler,
                                                    const SharedPipeSink& sink,
                                                    run_targets::RunTargetRegistry& run_targets) {
  if (request.kind != pipe::PipeMessageKind::request)
    co_return protocol_error(request, local, "protocol.expectedRequest", "pipe dispatcher only accepts request envelopes");
  auto usage = co_await handle_directory_usage_request(request, local, scheduler, sink);
  if (usage) co_return std::move(*usage);
  auto fs = co_await handle_fs_pipe_request(request, local, scheduler);
  if (fs) co_return std::move(*fs);
  auto git = co_await handle_git_pipe_request(request, local, scheduler, sink);
  if (git) co_return std::move(*git);
  auto search = co_await handle_search_pipe_request(request, local, scheduler, sink);
  if (search) co_return std::move(*search);
  if (auto run_target = run_target_pipe_ops(request, local, run_targets)) co_return std::move(*run_target);
  co_return protocol_error(request, local, "protocol.methodNotFound",
                           "Method not found: " + request.method.value_or("<missing>"));
}

}  // namespace

asio::awaitable<void> dispatch_pipe_requests(pipe::PipeEnvelope request, pipe::PipeNode local, SharedPipeSink sink,
                                             SharedState state) {
  auto sender = sink->intent_target->get();
  if (sender && (request.method == "app.open" || request.method == "app.intent.dispatch")) {
    const pipe::PipeNode origin{std::string(pipe::kServerNodeName), pipe::kServerNodeNid};
    std::string method = *request.method;
    auto outcome = co_await deliver_app_intent(sender, state, request, std::move(method));
    auto reply = outcome ? pipe::pipe_result_reply(request, origin, std::move(*outcome))
                         : protocol_error(request, origin, "appIntent.failed", std::move(outcome.error()));
    co_await write_reply(*sink, std::move(reply), "failed to write app intent response");
    co_return;
  }
  auto reply = co_await framework_reply(request, local, state->scheduler, sink, *state->run_targets);
  co_await write_reply(*sink, std::move(reply), "failed to write pipe response to app-worker");
}

}  // namespace zov::server
