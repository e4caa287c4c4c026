#include "pipe/framework_pipe_families.hpp"

#include "framework_services/fs/fs_pipe_ops.hpp"
#include "framework_services/fs/fs_usage_requests.hpp"
#include "framework_services/pipe/git_pipe_handler.hpp"
#include "framework_services/pipe/search_pipe_handler.hpp"
#include "framework_services/pipe/text_edit_pipe_ops.hpp"
#include "framework_services/run_targets/run_target_pipe_ops.hpp"

namespace zov::server {

asio::awaitable<FamilyReply> handle_directory_usage_request(const pipe::PipeEnvelope& request,
                                                            const pipe::PipeNode& local,
                                                            const framework::FrameworkScheduler& scheduler,
                                                            framework::PipeEventSink sink) {
  auto reply = co_await files::handle_directory_usage_request(scheduler.directory_usage_scanner(), request, local,
                                                              std::move(sink));
  co_return reply;
}

// Text edits first; the other methods of the family are the file operations.
asio::awaitable<FamilyReply> handle_fs_pipe_request(const pipe::PipeEnvelope& request, const pipe::PipeNode& local,
                                                    const framework::FrameworkScheduler& scheduler) {
  auto edit = co_await framework::handle_text_edit_method(request, local, scheduler);
  if (edit) co_return edit;
  auto reply = co_await files::handle_fs_operation(request, local, scheduler);
  co_return reply;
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

FamilyReply run_target_pipe_ops(const pipe::PipeEnvelope& request, const pipe::PipeNode& local,
                                run_targets::RunTargetRegistry& registry) {
  return run_targets::handle_run_target_request(request, local, registry);
}

}  // namespace zov::server
