/*
 * Answers the method families a worker calls over its pipe. An empty FamilyReply means the request
 * is declined, and a filled one is the reply to send. File requests are passed on to the file
 * service, while the directory usage, git and search handlers decline at once. Run-target requests
 * have their params checked first, so bad params give a specific error and good ones are declined.
 */
#include "framework_pipe_families.hpp"

#include "framework_services/fs/fs_pipe_ops.hpp"
#include "request_types/run_target_records.hpp"

namespace zov::server {
namespace {

// The refusal of params that do not decode or fail their checks, if any.
template <class R>
FamilyReply refusal(const pipe::PipeEnvelope& request, const pipe::PipeNode& local,
                    std::expected<R, pipe::PipeError> checked) {
  // The decoded record is dropped, since only the outcome of the check matters. Success therefore
  // gives an empty reply, not a success message.
  if (checked) return std::nullopt;
  return pipe::pipe_error_reply(request, local, std::move(checked.error()));
}

}  // namespace

asio::awaitable<FamilyReply> handle_directory_usage_request(const pipe::PipeEnvelope&, const pipe::PipeNode&,
                                                            const framework::FrameworkScheduler&,
                                                            framework::PipeEventSink) {
  co_return std::nullopt;
}

// The file service's answer is returned unchanged, so it decides whether the request is declined
// or answered.
asio::awaitable<FamilyReply> handle_fs_pipe_request(const pipe::PipeEnvelope& request, const pipe::PipeNode& local,
                                                    const framework::FrameworkScheduler& scheduler) {
  auto reply = co_await files::handle_fs_operation(request, local, scheduler);
  co_return reply;
}

asio::awaitable<FamilyReply> handle_git_pipe_request(const pipe::PipeEnvelope&, const pipe::PipeNode&,
                                                     const framework::FrameworkScheduler&, framework::PipeEventSink) {
  co_return std::nullopt;
}

asio::awaitable<FamilyReply> handle_search_pipe_request(const pipe::PipeEnvelope&, const pipe::PipeNode&,
                                                        const framework::FrameworkScheduler&,
                                                        framework::PipeEventSink) {
  co_return std::nullopt;
}

// Params that pass go on to the registry, which this build lacks: the request is declined.
FamilyReply run_target_pipe_ops(const pipe::PipeEnvelope& request, const pipe::PipeNode& local) {
  // Missing params are checked as an empty object here, whereas the two register methods hand the
  // optional itself to their readers.
  if (request.method == "runTarget.route.release")
    return refusal(request, local, records::read_route_release(request.params.value_or(Json::object())));
  if (request.method == "runTarget.route.register")
    return refusal(request, local, records::read_route_register(request.params));
  if (request.method == "runTarget.routes.register")
    return refusal(request, local, records::read_route_set_register(request.params));
  // A method not named above is declined without looking at its params.
  return std::nullopt;
}

}  // namespace zov::server
