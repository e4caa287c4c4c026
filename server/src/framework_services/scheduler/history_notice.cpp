/*
 * Turns a history watcher's callback into a `git.historyGraph.changed` notification: the factory
 * at the end packs the envelope, node, session id and sink into a callable, and each call builds a
 * fresh envelope from them and queues it without waiting.
 */
#include "framework_services/scheduler/history_notice.hpp"

#include "zov/core/log.hpp"

namespace zov::server::framework {
namespace {

struct HistoryNotice {
  pipe::PipeEnvelope request;
  pipe::PipeNode node;
  std::string session_id;
  PipeEventSink sink;

  void operator()(std::optional<std::string> error) const {
    // Addressed as the reply to the opening request would be, then made a notification.
    auto envelope = pipe::pipe_result_reply(request, node, Json());
    envelope.kind = pipe::PipeMessageKind::notification;
    // A notification answers no request, so the reply's id and result are cleared and its
    // addressing is what remains of it.
    envelope.id.reset();
    envelope.result.reset();
    envelope.method = "git.historyGraph.changed";
    envelope.params = Json{{"version", 1}, {"sessionId", session_id}, {"error", error ? Json(*error) : Json()}};
    auto sent = sink ? emit_pipe_event(*sink, envelope) : fail("no pipe event sink");
    if (!sent) log::warn("zov_server", "History ref notification failed", {{"error", sent.error().message()}});
  }
};

}  // namespace

history::HistoryChangeSink git_history_change_callback(pipe::PipeEnvelope request, pipe::PipeNode node, std::string session_id,
                                              PipeEventSink sink) {
  return HistoryNotice{std::move(request), std::move(node), std::move(session_id), std::move(sink)};
}

}  // namespace zov::server::framework
