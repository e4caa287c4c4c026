#pragma once
// The text-edit methods of the fs family: `fs.textEdits.compute`, `.reverseHunk`, `.prepareHunk`
// and `.prepareReplace` compute under the fs read lane; `fs.textEdits.apply` writes under the fs
// write lane and the key lock of the canonical root, which git mutations of that root share.

#include <optional>

#include "framework_services/scheduler/framework_scheduler.hpp"
#include "pipe/envelope.hpp"
#include "pipe/envelope_replies.hpp"
#include "zov/async/asio.hpp"

namespace zov::server::framework {

// None when the method is not one of the five; otherwise the one reply.
asio::awaitable<std::optional<pipe::PipeEnvelope>> handle_text_edit_method(const pipe::PipeEnvelope& request,
                                                                           const pipe::PipeNode& local,
                                                                           const FrameworkScheduler& scheduler);

}  // namespace zov::server::framework
