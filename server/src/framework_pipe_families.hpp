#pragma once
// The framework-service method families a worker may call over its pipe. None of the services
// (directory usage, files, git, search) nor the run-target registry is part of this build: the
// families decline, so their requests end in "protocol.methodNotFound", never a made-up success.
// The run-target methods still refuse params that do not decode or fail their checks, as they
// would with the registry.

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
