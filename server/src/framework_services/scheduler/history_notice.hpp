#pragma once
// The one notice a history session's watcher sends when the repository's references move (or the
// watcher fails): `git.historyGraph.changed` to the worker that opened the session.

#include <string>

#include "framework_services/history/history_sessions.hpp"
#include "framework_services/scheduler/pipe_event_sink.hpp"
#include "pipe/envelope.hpp"
#include "pipe/envelope_replies.hpp"

namespace zov::server::framework {

// Made by the git pipe handler for a history request that came with a sink; keeps its own copies
// of the request envelope, the local node and the session id. Called with nothing for a change, or
// with the watcher's failure text, from any thread; it never waits: a notice the worker's writer
// queue has no room for is logged and lost.
history::HistoryChangeSink git_history_change_callback(pipe::PipeEnvelope request, pipe::PipeNode node, std::string session_id,
                                              PipeEventSink sink);

}  // namespace zov::server::framework
