#include "framework_pipe_families.hpp"

#include <algorithm>
#include <array>
#include <string_view>

namespace zov::server {

FamilyReply handle_directory_usage_request(const pipe::PipeEnvelope&, const pipe::PipeNode&) { return std::nullopt; }
FamilyReply handle_fs_pipe_request(const pipe::PipeEnvelope&, const pipe::PipeNode&) { return std::nullopt; }
FamilyReply handle_git_pipe_request(const pipe::PipeEnvelope&, const pipe::PipeNode&) { return std::nullopt; }
FamilyReply handle_search_pipe_request(const pipe::PipeEnvelope&, const pipe::PipeNode&) { return std::nullopt; }

FamilyReply run_target_pipe_ops(const pipe::PipeEnvelope& request, const pipe::PipeNode& local) {
  static constexpr std::array<std::string_view, 4> kMethods = {"runTarget.routes.list", "runTarget.route.release",
                                                               "runTarget.route.register", "runTarget.routes.register"};
  if (!request.method || std::ranges::find(kMethods, *request.method) == kMethods.end()) return std::nullopt;
  return pipe::pipe_error_reply(
      request, local,
      pipe::pipe_error_new("runTarget.unavailable", "the run-target registry is not available in this build", false));
}

}  // namespace zov::server
