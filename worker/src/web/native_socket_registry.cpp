#include "web/native_socket_registry.hpp"

#include "code_zov/stderr_line.hpp"
#include "web/rpc_codec.hpp"
#include "web/socket_payloads.hpp"

namespace zov::worker {
namespace {

// The text of `key` when the map holds it as a string; a value of another kind counts as absent.
std::optional<std::string> text_of(const ServiceValue& op, std::string_view key) {
  return value_map_get_str(op, key);
}

const ServiceValue* member(const ServiceValue& op, std::string_view key) {
  const auto* entries = op.get_if<ValueMap>();
  if (entries == nullptr) return nullptr;
  for (const auto& [name, value] : *entries) {
    if (name == key) return &value;
  }
  return nullptr;
}

Result<std::shared_ptr<const socketio::EncodedPacket>> event_packet(const std::string& nsp, const std::string& event,
                                                                   const ServiceValue& data) {
  auto args = encode_socket_args(data, event);
  if (!args) return fail(args.error());
  socketio::RawArgs raw{std::move(args->text), std::move(args->attachments)};
  return std::make_shared<const socketio::EncodedPacket>(
      socketio::encode_raw_packet(socketio::PacketType::event, nsp, std::nullopt, raw));
}

}  // namespace

void NativeSocketRegistry::register_socket(const socketio::SocketPtr& socket, bool framed) {
  std::lock_guard lock(mu_);
  Entry& entry = entries_[{socket->nsp(), socket->id()}];
  entry = Entry{socket, {socket->id()}, {}, 0, framed, false, false};
}

void NativeSocketRegistry::unregister_socket(const socketio::SocketPtr& socket) {
  std::lock_guard lock(mu_);
  auto found = entries_.find({socket->nsp(), socket->id()});
  // A newer registration under the same key is not this socket's.
  if (found != entries_.end() && found->second.socket == socket) entries_.erase(found);
}

void NativeSocketRegistry::mark_connected(const socketio::SocketPtr& socket) {
  std::lock_guard lock(mu_);
  auto found = entries_.find({socket->nsp(), socket->id()});
  if (found == entries_.end() || found->second.socket != socket) return;
  Entry& entry = found->second;
  entry.connected = true;
  entry.pending_bytes = 0;
  auto pending = std::move(entry.pending);
  entry.pending.clear();
  for (auto& emit : pending) {
    if (auto sent = socket->send(std::move(emit.packet)); !sent) {
      write_stderr_line("[native-socket] queued emit failed: " + sent.error().message());
    }
  }
}

bool NativeSocketRegistry::framed(const std::string& nsp, const std::string& sid) {
  std::lock_guard lock(mu_);
  auto found = entries_.find({nsp, sid});
  return found != entries_.end() && found->second.framed;
}

bool NativeSocketRegistry::first_drop(const std::string& nsp, const std::string& sid) {
  std::lock_guard lock(mu_);
  auto found = entries_.find({nsp, sid});
  if (found == entries_.end() || found->second.dropped) return false;
  found->second.dropped = true;
  return true;
}

Result<Refusals> NativeSocketRegistry::apply(const ServiceValue& op) {
  const std::string nsp = text_of(op, "namespace").value_or("/");
  std::lock_guard lock(mu_);
  const auto kind = text_of(op, "op");
  if (!kind) return fail("unknown native socket operation");
  if (*kind == "emit") return emit(op, nsp);
  Result<void> done = fail("unknown native socket operation");
  if (*kind == "join") done = change_room(op, nsp, true);
  if (*kind == "leave") done = change_room(op, nsp, false);
  if (*kind == "disconnect") done = disconnect(op, nsp);
  if (!done) return fail(done.error());
  return Refusals{};
}

Result<Refusals> NativeSocketRegistry::emit(const ServiceValue& op, const std::string& nsp) {
  const auto event = text_of(op, "event");
  if (!event) return fail("missing event");
  static const ServiceValue nil;
  const ServiceValue* data = member(op, "data");
  if (data == nullptr) data = &nil;
  // One encoding and at most one framing, however many sockets receive it.
  std::optional<ServiceValue> payload;
  if (is_encoded_emit(nsp, *event)) {
    auto encoded = encode_rpc_payload(*data, *rpc_lane(nsp));
    if (!encoded) return fail(encoded.error());
    payload = std::move(*encoded);
  }
  const ServiceValue& plain = payload ? *payload : *data;
  const auto room = text_of(op, "room");
  const auto skip = text_of(op, "skipSid");

  Packet plain_packet;
  Packet framed_packet;
  std::uint64_t framed_size = 0;
  Refusals refused;
  for (auto it = entries_.lower_bound({nsp, std::string()}); it != entries_.end() && it->first.first == nsp; ++it) {
    Entry& entry = it->second;
    if (skip && *skip == it->first.second) continue;
    if (room && !entry.rooms.contains(*room)) continue;
    const bool use_frame = entry.framed && payload.has_value();
    Packet* packet = use_frame ? &framed_packet : &plain_packet;
    if (!*packet) {
      if (use_frame) {
        auto frame = encode_rpc_frame(*payload);
        if (!frame) return fail(frame.error());
        framed_size = frame->get_if<Binary>()->bytes.size();
        auto built = event_packet(nsp, *event, *frame);
        if (!built) return fail(built.error());
        *packet = std::move(*built);
      } else {
        auto built = event_packet(nsp, *event, plain);
        if (!built) return fail(built.error());
        *packet = std::move(*built);
      }
    }
    Result<void> outcome;
    if (entry.connected) {
      outcome = entry.socket->send(*packet);
    } else if (entry.pending.size() >= kPendingEmitLimit) {
      outcome = fail("pending-connect emit queue full");
    } else {
      std::uint64_t bytes = 0;
      if (entry.framed) {
        if (use_frame) {
          bytes = framed_size;
        } else if (const auto* binary = plain.get_if<Binary>()) {
          bytes = binary->bytes.size();
        }
      }
      if (bytes > kPendingFramedBytes - entry.pending_bytes) {
        outcome = fail("pending-connect emit byte queue full");
      } else {
        entry.pending_bytes += bytes;
        entry.pending.push_back({*packet, bytes});
      }
    }
    // The others still get theirs; the app hears which sockets refused, and why.
    if (!outcome) refused.emplace_back(it->first.second, ServiceValue(outcome.error().message()));
  }
  return refused;
}

Result<void> NativeSocketRegistry::change_room(const ServiceValue& op, const std::string& nsp, bool join) {
  const std::string sid = text_of(op, "sid").value_or("");
  const std::string room = text_of(op, "room").value_or("");
  auto found = entries_.find({nsp, sid});
  if (found == entries_.end()) return {};
  Entry& entry = found->second;
  if (join) {
    entry.socket->join(room);
    entry.rooms.insert(room);
  } else {
    entry.socket->leave(room);
    entry.rooms.erase(room);
  }
  return {};
}

Result<void> NativeSocketRegistry::disconnect(const ServiceValue& op, const std::string& nsp) {
  const std::string sid = text_of(op, "sid").value_or("");
  auto found = entries_.find({nsp, sid});
  if (found == entries_.end()) return {};
  // The entry stays until the socket's disconnect handling removes it.
  return found->second.socket->disconnect();
}

Result<Refusals> socket_op(NativeSocketRegistry& registry, const ServiceValue& op) { return registry.apply(op); }

ValueMap build_native_socket_event(const socketio::SocketPtr& socket, std::string_view event, ServiceValue data) {
  ValueMap out;
  out.reserve(6);
  out.emplace_back("namespace", ServiceValue(socket->nsp()));
  out.emplace_back("sid", ServiceValue(socket->id()));
  out.emplace_back("event", ServiceValue(event));
  out.emplace_back("data", std::move(data));
  return out;
}

}  // namespace zov::worker
