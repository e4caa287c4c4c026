#include "framework_pipe_families.hpp"

#include "framework_services/pipe/git_pipe_handler.hpp"
#include "framework_services/pipe/search_pipe_handler.hpp"
#include "framework_services/pipe/text_edit_pipe_ops.hpp"
#include "request_types/run_target_records.hpp"

namespace zov::server {
namespace {

// The refusal of params that do not decode or fail their checks, if any.
template <class R>
FamilyReply refusal(const pipe::PipeEnvelope& request, const pipe::PipeNode& local,
                    std::expected<R, pipe::PipeError> checked) {
  if (checked) return std::nullopt;
  return pipe::pipe_error_reply(request, local, std::move(checked.error()));
}

}  // namespace

asio::awaitable<FamilyReply> handle_directory_usage_request(const pipe::PipeEnvelope&, const pipe::PipeNode&,
                                                            const framework::FrameworkScheduler&,
                                                            framework::PipeEventSink) {
  co_return std::nullopt;
}

// Only the text-edit methods of the fs family are served here.
asio::awaitable<FamilyReply> handle_fs_pipe_request(const pipe::PipeEnvelope& request, const pipe::PipeNode& local,
                                                    const framework::FrameworkScheduler& scheduler) {
  auto edit = co_await framework::handle_text_edit_method(request, local, scheduler);
  co_return edit;
}

asio::awaitable<FamilyReply> handle_git_pipe_request(const pipe::PipeEnvelope& request, const pipe::PipeNode& local,
                                                     const framework::FrameworkScheduler& scheduler,
                                                     framework::PipeEventSink sink) {
  auto reply = co_await framework::handle_git_method(request, local, scheduler, std::move(sink));
  co_return reply;
}

asio::awaitable<FamilyReply> handle_search_pipe_request(const pipe::PipeEnvelope& request, const pipe::PipeNode& local,
                                                        const framework::FrameworkScheduler& scheduler,
                                                        framework::PipeEventSink sink) {
  auto reply = co_await framework::handle_search_method(request, local, scheduler, std::move(sink));
  co_return reply;
}

// Params that pass go on to the registry, which this build lacks: the request is declined.
FamilyReply run_target_pipe_ops(const pipe::PipeEnvelope& request, const pipe::PipeNode& local) {
  if (request.method == "runTarget.route.release")
    return refusal(request, local, records::read_route_release(request.params.value_or(Json::object())));
  if (request.method == "runTarget.route.register")
    return refusal(request, local, records::read_route_register(request.params));
  if (request.method == "runTarget.routes.register")
    return refusal(request, local, records::read_route_set_register(request.params));
  return std::nullopt;
}

}  // namespace zov::server
