#pragma once
// The `search.` methods of the worker pipe: inline file, content and changed-path searches and
// the benchmark under the search lane; file, content and changes jobs; job cancel; the thread
// configuration.

#include <optional>

#include "framework_services/scheduler/framework_scheduler.hpp"
#include "framework_services/scheduler/pipe_event_sink.hpp"
#include "pipe/envelope.hpp"
#include "pipe/envelope_replies.hpp"
#include "zov/async/asio.hpp"

namespace zov::server::framework {

// None when the method is not one of the search methods (names match exactly); otherwise the
// one reply. Jobs notify the worker through `sink`.
asio::awaitable<std::optional<pipe::PipeEnvelope>> handle_search_method(const pipe::PipeEnvelope& request,
                                                                        const pipe::PipeNode& local,
                                                                        const FrameworkScheduler& scheduler,
                                                                        PipeEventSink sink);

}  // namespace zov::server::framework
