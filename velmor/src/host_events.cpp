#include "velmor/host_events.hpp"

#include <array>
#include <variant>

#include "velmor/host_streams.hpp"
#include "velmor/peer_requests.hpp"

namespace zov::velmor {
namespace {

constexpr std::array<std::string_view, 5> kDashboardMethods = {
    "zez.shell.created", "zez.shell.spawned", "zez.shell.updated", "zez.shell.exited", "zez.shell.removed"};
constexpr std::array<std::string_view, 5> kShellRoomMethods = {"zez.error", "zez.logs.chunk", "zez.logs.reset",
                                                               "zez.logs.initial", "zez.logs.io_metadata"};

Json notification(std::string_view method, Json params) {
  return {{"jsonrpc", "2.0"}, {"method", method}, {"params", std::move(params)}};
}

// Sent to a room of /zez; dropped when the namespace is missing.
void emit_to_room(const socketio::Server& io, const std::string& room, const Json& message,
                  const std::string& except_id = {}) {
  if (auto zez = io.find_namespace(std::string(kZezNamespace)))
    zez->emit_to(room, "zez_notification", Json::array({message}), except_id);
}

// The room a peer notification goes to; none drops it.
std::optional<std::string> room_of(const std::string& method, const Json& notification) {
  if (std::ranges::find(kDashboardMethods, method) != kDashboardMethods.end()) return std::string(kDashboardRoom);
  if (std::ranges::find(kShellRoomMethods, method) == kShellRoomMethods.end()) return std::nullopt;
  auto params = notification.find("params");
  if (params == notification.end() || !params->is_object()) return std::nullopt;
  auto shell_id = params->find("shell_id");
  if (shell_id == params->end() || !shell_id->is_string()) return std::nullopt;
  return "shell:" + shell_id->get<std::string>();
}

// A peer's chunk of a log the hub follows itself: the hub reads it from the log, where it is before
// the chunk is sent, so that it is sent once and after what a socket opening the log was given.
bool read_on_followed_log(const NativeHostState& state, const Json& notification) {
  auto params = notification.find("params");
  if (params == notification.end() || !params->is_object()) return false;
  auto shell_id = params->find("shell_id");
  auto stream = params->find("stream");
  if (shell_id == params->end() || !shell_id->is_string() || stream == params->end()) return false;
  if (*stream != "stdout" && *stream != "stderr") return false;
  return read_on_peer_log(state, shell_id->get<std::string>(),
                          *stream == "stdout" ? OutputStream::stdout_stream : OutputStream::stderr_stream);
}

}  // namespace

asio::awaitable<void> relay_shell_events(EventReceiver events, NativeHostState state) {
  for (;;) {
    auto received = co_await events.recv();
    if (std::holds_alternative<async::Closed>(received)) co_return;
    auto* event = std::get_if<NativeShellEvent>(&received);
    if (event == nullptr || !state.io) continue;  // lost events are skipped
    // As peers are told: a removed shell by its id alone.
    auto told = peer_notification_from_event(*event);
    emit_to_room(*state.io, std::string(kDashboardRoom), notification(told.method, std::move(told.params)));
  }
}

void notify_shell_removed(const NativeHostState& state, const std::string& shell_id) {
  if (state.io) emit_to_room(*state.io, std::string(kDashboardRoom), notification("zez.shell.removed", {{"shell_id", shell_id}}));
}

void emit_log_chunk(const socketio::Server& io, const std::string& shell_id, OutputStream stream, std::string text) {
  Json params = {{"shell_id", shell_id},
                 {"stream", stream == OutputStream::stdout_stream ? "stdout" : "stderr"},
                 {"chunk", std::move(text)}};
  emit_to_room(io, "shell:" + shell_id, notification("zez.logs.chunk", std::move(params)));
}

void handle_peer_notification(const socketio::SocketPtr& socket, const Json& notification,
                              const NativeHostState& state) {
  if (!is_peer(state, socket->id()) || !notification.is_object()) return;
  auto method = notification.find("method");
  auto version = notification.find("jsonrpc");
  if (method == notification.end() || !method->is_string()) return;
  if (version == notification.end() || *version != "2.0") return;
  state.peer_notifications_received->fetch_add(1);
  if (*method == "zez.logs.chunk" && read_on_followed_log(state, notification)) return;
  auto room = room_of(method->get<std::string>(), notification);
  if (room && state.io) emit_to_room(*state.io, *room, notification, socket->id());
}

}  // namespace zov::velmor
