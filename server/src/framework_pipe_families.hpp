#pragma once
// The framework-service method families a worker may call over its pipe. None of the services
// (directory usage, files, git, search, run targets) is part of this build: the families decline,
// so their requests end in "protocol.methodNotFound", and the run-target methods answer that the
// service is unavailable. Never a made-up success.

#include <optional>

#include "pipe/frame_reader.hpp"

namespace zov::server {

using FamilyReply = std::optional<pipe::PipeEnvelope>;

FamilyReply handle_directory_usage_request(const pipe::PipeEnvelope& request, const pipe::PipeNode& local);
FamilyReply handle_fs_pipe_request(const pipe::PipeEnvelope& request, const pipe::PipeNode& local);
FamilyReply handle_git_pipe_request(const pipe::PipeEnvelope& request, const pipe::PipeNode& local);
FamilyReply handle_search_pipe_request(const pipe::PipeEnvelope& request, const pipe::PipeNode& local);

// "runTarget.routes.list", "runTarget.route.release", "runTarget.route.register", "runTarget.routes.register".
FamilyReply run_target_pipe_ops(const pipe::PipeEnvelope& request, const pipe::PipeNode& local);

}  // namespace zov::server
