#pragma once
// The worker's table of live socket.io sockets: their rooms, their RPC framing, and the emits that
// arrive before a socket's connection is complete. Every emit, room change and disconnect of the
// app is one socket operation on it.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "code_zov/values/service_value.hpp"
#include "zov/core/error.hpp"
#include "zov/socketio/server.hpp"

namespace zov::worker {

inline constexpr std::size_t kPendingEmitLimit = 64;
inline constexpr std::uint64_t kPendingFramedBytes = 8'388'608;

// The sockets that refused an emit (a full send buffer, a socket that is closing), by sid: why each did.
using Refusals = ValueMap;

class NativeSocketRegistry {
 public:
  // From the connect check, before the app sees the connect: emits to the socket queue up.
  void register_socket(const socketio::SocketPtr& socket, bool framed);
  // The socket left, or its connect was refused; its queued emits are dropped.
  void unregister_socket(const socketio::SocketPtr& socket);
  // The client has its connect answer: the queued emits go out in order.
  void mark_connected(const socketio::SocketPtr& socket);
  // The socket's `framed` flag; false when it is not registered.
  bool framed(const std::string& nsp, const std::string& sid);
  // True the first time it is asked for a registered socket: what it sends that nobody serves is
  // logged once per connection.
  bool first_drop(const std::string& nsp, const std::string& sid);

  // One NativeSocketOp of the app; an emit answers the sockets that refused it, the others got it.
  Result<Refusals> apply(const ServiceValue& op);

 private:
  using Packet = std::shared_ptr<const socketio::EncodedPacket>;
  struct PendingEmit {
    Packet packet;
    std::uint64_t framed_bytes;  // what it holds of a framed socket's byte bound
  };
  struct Entry {
    socketio::SocketPtr socket;
    std::set<std::string> rooms;
    std::vector<PendingEmit> pending;
    std::uint64_t pending_bytes = 0;
    bool framed = false;
    bool connected = false;
    bool dropped = false;
  };
  using Key = std::pair<std::string, std::string>;  // namespace, sid

  Result<Refusals> emit(const ServiceValue& op, const std::string& nsp);
  Result<void> change_room(const ServiceValue& op, const std::string& nsp, bool join);
  Result<void> disconnect(const ServiceValue& op, const std::string& nsp);

  std::mutex mu_;
  std::map<Key, Entry> entries_;
};

// Bridge.socket_op's body.
Result<Refusals> socket_op(NativeSocketRegistry& registry, const ServiceValue& op);

// {"namespace", "sid", "event", "data"}: what the app receives for a socket's connect, event or
// disconnect, before the entries of each kind.
ValueMap build_native_socket_event(const socketio::SocketPtr& socket, std::string_view event, ServiceValue data);

}  // namespace zov::worker
