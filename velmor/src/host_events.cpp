#include "velmor/host_events.hpp"

#include <array>
#include <string_view>

namespace zov::velmor {
namespace {

constexpr std::array<std::string_view, 5> kDashboardMethods = {
    "zez.shell.created", "zez.shell.spawned", "zez.shell.updated", "zez.shell.exited", "zez.shell.removed"};
constexpr std::array<std::string_view, 5> kShellRoomMethods = {"zez.error", "zez.logs.chunk", "zez.logs.reset",
                                                               "zez.logs.initial", "zez.logs.io_metadata"};

bool is_peer(const NativeHostState& state, const std::string& socket_id) {
  auto peers = state.peers->lock(kPeersLockPoisoned);
  return peers && (*peers)->contains(socket_id);
}

// The room a peer notification goes to; none drops it.
std::optional<std::string> room_of(const std::string& method, const Json& notification) {
  if (std::ranges::find(kDashboardMethods, method) != kDashboardMethods.end()) return "zez:dashboard";
  if (std::ranges::find(kShellRoomMethods, method) == kShellRoomMethods.end()) return std::nullopt;
  auto params = notification.find("params");
  if (params == notification.end() || !params->is_object()) return std::nullopt;
  auto shell_id = params->find("shell_id");
  if (shell_id == params->end() || !shell_id->is_string()) return std::nullopt;
  return "shell:" + shell_id->get<std::string>();
}

}  // namespace

void handle_peer_notification(const socketio::SocketPtr& socket, const Json& notification,
                              const NativeHostState& state) {
  if (!is_peer(state, socket->id()) || !notification.is_object()) return;
  auto method = notification.find("method");
  auto version = notification.find("jsonrpc");
  if (method == notification.end() || !method->is_string()) return;
  if (version == notification.end() || *version != "2.0") return;
  state.peer_notifications_received->fetch_add(1);
  auto room = room_of(method->get<std::string>(), notification);
  if (!room || !state.io) return;
  if (auto zez = state.io->find_namespace("/zez"))
    zez->emit_to(*room, "zez_notification", Json::array({notification}), socket->id());
}

}  // namespace zov::velmor
