#include "pipe/pipe_dispatcher.hpp"

#include "pipe/app_intent_pipe.hpp"
#include "pipe/framework_pipe_families.hpp"
#include "zov/core/log.hpp"

namespace zov::server {
namespace {

constexpr std::string_view kLogTarget = "zov_server";

pipe::PipeEnvelope protocol_error(const pipe::PipeEnvelope& request, const pipe::PipeNode& local, std::string code,
                                  std::string message) {
  return pipe::pipe_error_reply(request, local, pipe::pipe_error_new(std::move(code), std::move(message), false));
}

void write_reply(const PipeSink& sink, const pipe::PipeEnvelope& reply, std::string_view failure_message) {
  if (auto queued = queue_pipe_frame(sink, reply); !queued)
    log::warn(kLogTarget, failure_message, {{"error", queued.error().message()}});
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
    write_reply(*sink, reply, "failed to write app intent response");
    co_return;
  }
  auto reply = co_await framework_reply(request, local, state->scheduler, sink, *state->run_targets);
  write_reply(*sink, reply, "failed to write pipe response to app-worker");
}

}  // namespace zov::server
