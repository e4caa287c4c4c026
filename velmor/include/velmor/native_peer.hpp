#pragma once
// The peer client: a velmor runtime started as a velmor child connects to its parent's hub
// (socket.io namespace /zez), forwards its shell events and the output the hub follows, and
// answers the hub's input requests for its shells.

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "velmor/guarded.hpp"
#include "velmor/manager.hpp"
#include "velmor/peer_requests.hpp"
#include "zov/core/error.hpp"
#include "zov/core/json.hpp"

namespace zov::velmor {

inline constexpr std::string_view kHubSocketioPath = "/zez_ws/socket.io";
inline constexpr std::size_t kPeerSubscriptionCapacity = 1024;

struct PeerConnectOptions {
  bool reconnect = true;
  bool reconnect_on_disconnect = true;
  std::optional<std::uint8_t> max_reconnect_attempts;  // none: no limit
};

// The URL with its trailing slashes removed and "/zez_ws/socket.io" appended unless already there.
std::string hub_socketio_url(std::string_view url);

using DesiredShellIds = Guarded<std::set<std::string>>;

// Replaces the followed shells with the hub's list (trimmed, blanks dropped); an unusable payload
// clears them.
void apply_peer_subscriptions(DesiredShellIds& desired, const Json& args);

namespace detail {
struct PeerThreads;
}

// A running peer client; destroying it disconnects and joins its threads.
class NativePeerClient {
 public:
  explicit NativePeerClient(std::unique_ptr<detail::PeerThreads> threads);
  ~NativePeerClient();
  NativePeerClient(const NativePeerClient&) = delete;
  NativePeerClient& operator=(const NativePeerClient&) = delete;

 private:
  std::unique_ptr<detail::PeerThreads> threads_;
};

// Where a manager keeps its running peer client.
struct PeerSlot {
  Guarded<std::unique_ptr<NativePeerClient>> client;
};

Result<std::unique_ptr<NativePeerClient>> start_peer_client(const NativeManager& manager, const std::string& url,
                                                            PeerConnectOptions options);
// The hub URL from the manager's child settings, always reconnecting.
Result<std::unique_ptr<NativePeerClient>> start_parent_peer(const NativeManager& manager);

// Starts the detached thread that connects `manager` to its parent's hub and stores the client in
// the manager's peer slot; a failure is one line on standard error.
void spawn_peer_start(const NativeManager& manager);

}  // namespace zov::velmor
