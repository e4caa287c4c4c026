/*
 * Connects the socket.io server's hooks to the app through domain admission. A connect is checked,
 * registered and submitted; once accepted, the socket gets its event handler, and each event then
 * runs as its own coroutine that decodes, submits and acknowledges. A disconnect unregisters the
 * socket and starts a counted delivery to the app. The hooks share one NativeSocketHandlers with
 * the registry, the admission and that count. Closing shuts the server down first and then waits
 * for the count to reach zero or the limit to pass.
 */
#include "web/socketio_service.hpp"

#include <mutex>

#include "code_zov/admission.hpp"
#include "code_zov/stderr_line.hpp"
#include "web/rpc_codec.hpp"
#include "web/socket_payloads.hpp"

namespace zov::worker {
namespace {

// Equal to kSocketJsonDepth, the depth at which the argument text is read again. With a larger
// value here, deeper events would pass the server's decoder only to fail in decode_event_argument.
constexpr std::size_t kSocketJsonNesting = 128;
constexpr std::size_t kSocketAttachments = 256;
// The packet count is the bound the app sees; the bytes only keep a connection's memory finite.
constexpr std::size_t kSocketioSendBufferBytes = 64 * 1024 * 1024;

std::string error_text(const Error& error) { return error.report(); }

// The disconnect deliveries still under way, so that the stop waits for them, up to its deadline.
class DisconnectTasks {
 public:
  void begin() {
    std::lock_guard lock(mu_);
    ++running_;
  }
  // Must be matched by exactly one earlier begin(). The count is unsigned, so a surplus call would
  // wrap it to a huge number and keep the stop waiting until its deadline.
  void end() {
    std::lock_guard lock(mu_);
    --running_;
  }
  // How many were still under way when `limit` had passed; 0 once every one has ended.
  asio::awaitable<std::size_t> drained(std::chrono::steady_clock::duration limit) {
    // Fixed once, so the polls do not extend it. The wait can overrun by about one poll: with a
    // limit of 50 ms the count is read near 0, 20, 40 and 60 ms.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    auto executor = co_await asio::this_coro::executor;
    asio::steady_timer timer(executor);
    for (;;) {
      const std::size_t left = running();
      // The count is read before the clock is looked at, so even a zero limit reports how many
      // deliveries are left.
      if (left == 0 || std::chrono::steady_clock::now() >= deadline) co_return left;
      timer.expires_after(kDrainPoll);
      co_await timer.async_wait(asio::use_awaitable);
    }
  }

 private:
  static constexpr auto kDrainPoll = std::chrono::milliseconds(20);
  std::size_t running() {
    std::lock_guard lock(mu_);
    return running_;
  }
  std::mutex mu_;
  std::size_t running_ = 0;
};

}  // namespace

// Declared outside the unnamed namespace because the header names this type and SocketioServer
// holds a pointer to it.
struct NativeSocketHandlers {
  std::shared_ptr<NativeSocketRegistry> registry;
  std::shared_ptr<DomainAdmission> admission;
  DisconnectTasks disconnects;
};

namespace {

using Shared = NativeSocketHandlers;

// Both entries are present in each connect event; the origin is an empty string when the header is
// absent or unprintable.
ServiceValue connect_environ(const socketio::Handshake& handshake) {
  ValueMap environ;
  environ.emplace_back("QUERY_STRING", ServiceValue(handshake.raw_query));
  environ.emplace_back("HTTP_ORIGIN", ServiceValue(printable_origin(handshake.headers)));
  return ServiceValue(std::move(environ));
}

Result<std::shared_ptr<const socketio::EncodedPacket>> packet_of(socketio::PacketType type, const std::string& nsp,
                                                                 std::optional<std::uint64_t> id,
                                                                 const ServiceValue& value,
                                                                 std::optional<std::string_view> event) {
  auto args = encode_socket_args(value, event);
  if (!args) return fail(args.error());
  socketio::RawArgs raw{std::move(args->text), std::move(args->attachments)};
  return std::make_shared<const socketio::EncodedPacket>(socketio::encode_raw_packet(type, nsp, id, raw));
}

// The order a socket's deliveries keep on their way into the app: its connect, events and
// disconnect are submitted as they came.
std::string delivery_order(const socketio::SocketPtr& socket) { return socket->nsp() + '\n' + socket->id(); }

// Sends `value` as the acknowledgement; failures go unreported.
void acknowledge(const socketio::RawAck& ack, const ServiceValue& value) {
  // An empty callback means that the client asked for no acknowledgement.
  if (!ack) return;
  auto args = encode_socket_args(value);
  if (!args) return;
  (void)ack(socketio::RawArgs{std::move(args->text), std::move(args->attachments)});
}

// The message in its wire form for the lane: the payload, framed on a framed connection.
Result<ServiceValue> encode_for_lane(const ServiceValue& message, std::string_view lane, bool framed) {
  auto payload = encode_rpc_payload(message, lane);
  // A failed encoding is returned as it is, so the frame step only sees a finished payload.
  if (!payload || !framed) return payload;
  return encode_rpc_frame(*payload);
}

// The disconnect of a socket reaches the app; it waits for a lifecycle permit rather than being
// dropped when many sockets leave at once.
asio::awaitable<void> deliver_disconnect(std::shared_ptr<Shared> shared, socketio::SocketPtr socket,
                                         std::optional<std::string> reason) {
  ValueMap event = build_native_socket_event(socket, "disconnect", ServiceValue());
  // The reason is set for a socket that had connected and left. A refused connect passes none; its
  // event then has no "reason" entry and a failed delivery is not logged, as the refusal already
  // tells the client.
  if (reason) event.emplace_back("reason", ServiceValue(*reason));
  auto delivering = shared->admission->admit_waiting(ServiceValue(std::move(event)), DomainLane::lifecycle,
                                                         delivery_order(socket));
  auto outcome = co_await std::move(delivering);
  if (!outcome && reason) write_stderr_line("[native-socket] disconnect cleanup: " + error_text(outcome.error()));
  // Reached for a good and a failed outcome alike, and only after the app has answered, since this
  // count is what the stop waits on.
  shared->disconnects.end();
}

void start_disconnect(const std::shared_ptr<Shared>& shared, const socketio::SocketPtr& socket,
                      std::optional<std::string> reason) {
  // Counted before the coroutine is spawned; counting inside it would let a stop see zero while a
  // delivery is about to start.
  shared->disconnects.begin();
  asio::co_spawn(socket->executor(), deliver_disconnect(shared, socket, std::move(reason)), asio::detached);
}

// The auth and codec checks come first because their refusals need no cleanup: nothing is
// registered yet and the app has heard nothing. From the registration on, a failure has to undo
// both.
asio::awaitable<std::expected<void, socketio::Refusal>> check_native_connect(std::shared_ptr<Shared> shared,
                                                                            socketio::SocketPtr socket) {
  const auto& handshake = socket->handshake();
  auto auth = decode_connect_auth(handshake.auth_text);
  if (!auth) co_return std::unexpected(socketio::Refusal{auth.error().message()});
  auto framed = check_rpc_codec(socket->nsp(), *auth);
  if (!framed) co_return std::unexpected(socketio::Refusal{framed.error().message()});
  // Registered before the app is asked, so the registry already knows the socket while the app
  // handles its connect.
  shared->registry->register_socket(socket, *framed);

  ValueMap event = build_native_socket_event(socket, "connect", ServiceValue());
  event.emplace_back("auth", std::move(*auth));
  event.emplace_back("environ", connect_environ(handshake));
  // A connect waits its turn for a lifecycle permit, as a disconnect does: a window that comes back
  // connects all its namespaces at once, and a refused page socket is never made again.
  auto admitting = shared->admission->admit_waiting(ServiceValue(std::move(event)), DomainLane::lifecycle,
                                                    delivery_order(socket));
  auto outcome = co_await std::move(admitting);
  // Only success or failure counts here; a value returned by the app is ignored.
  if (outcome) co_return std::expected<void, socketio::Refusal>{};

  shared->registry->unregister_socket(socket);
  // The app may already have acted on the connect, so it is sent a matching disconnect. Sharing
  // the connect's delivery order, it is submitted behind it.
  start_disconnect(shared, socket, std::nullopt);
  co_return std::unexpected(socketio::Refusal{error_text(outcome.error())});
}

void end_with_error(const socketio::SocketPtr& socket, std::string line) {
  write_stderr_line(line);
  (void)socket->disconnect();
}

// An event nobody serves: said once per connection, so that a client sending many cannot fill the
// log. `outcome` is what became of it: dropped, or acknowledged with null.
void say_unserved(Shared& shared, const socketio::SocketPtr& socket, const std::string& name, std::string_view outcome,
                  std::string_view why) {
  // Dropped events and null acknowledgements share this one mark per connection, whatever the
  // event's name: after a line about one kind, the other stays silent too.
  if (!shared.registry->first_drop(socket->nsp(), socket->id())) return;
  write_stderr_line("[native-socket] " + socket->nsp() + "/" + name + " " + std::string(outcome) +
                    " (sid=" + socket->id() + "): " + std::string(why) +
                    "; later events of this connection nobody serves are not logged");
}

// An event that gets no answer, and no error the client could be told.
void drop_event(Shared& shared, const socketio::SocketPtr& socket, const std::string& name, std::string_view why) {
  say_unserved(shared, socket, name, "dropped", why);
}

// The message of a JSON-RPC error answer, or none for any other answer.
std::optional<std::string> rpc_error_message(const ServiceValue& answer) {
  const auto* entries = answer.get_if<ValueMap>();
  if (entries == nullptr) return std::nullopt;
  for (const auto& [key, value] : *entries) {
    // The first top-level "error" key decides, whatever its value. {"error":{"message":"x"}} gives
    // x, and an error without a message text gives the word "error".
    if (key != "error") continue;
    return value_map_get_str(value, "message").value_or("error");
  }
  return std::nullopt;
}

// The parameters are taken by value because the coroutine is detached and outlives the callback
// that spawned it. Bad MessagePack on an RPC lane is answered with a parse error and keeps the
// connection; an argument that could not be read as JSON ends it.
asio::awaitable<void> dispatch_native_event(std::shared_ptr<Shared> shared, socketio::SocketPtr socket,
                                            socketio::RawAck ack, std::string name, Result<ServiceValue> data,
                                            bool framed) {
  // Stays valid across the waits below, as the coroutine holds its own pointer to the socket.
  const std::string& nsp = socket->nsp();
  // Other events on an RPC namespace have no lane, so their arguments and answers skip the
  // MessagePack step.
  const auto lane = name == "rpc" ? rpc_lane(nsp) : std::nullopt;
  if (lane && data) {
    auto message = decode_rpc_message(*data, *lane, framed);
    if (!message) {
      // The small parse-error reply always encodes.
      auto reply = encode_for_lane(rpc_parse_error_response(message.error().message()), *lane, framed);
      if (!reply) co_return;
      // Editor connections get the parse error as an "rpc" event of its own, even when an
      // acknowledgement was asked for; the other lanes can only carry it in the acknowledgement.
      if (nsp == "/rpc/editor") {
        if (auto packet = packet_of(socketio::PacketType::event, nsp, std::nullopt, *reply, "rpc"))
          (void)socket->send(std::move(*packet));
      } else if (ack) {
        acknowledge(ack, *reply);
      } else {
        drop_event(*shared, socket, name, message.error().message());
      }
      co_return;
    }
    data = std::move(*message);
  }
  // Starts as a copy so that a decoding error falls through to the disconnect below. A good value
  // is overwritten by the app's answer, and only the original is moved into the event.
  Result<ServiceValue> outcome = data;
  if (data) {
    ValueMap event = build_native_socket_event(socket, name, std::move(*data));
    // Unlike connects and disconnects, events use admit rather than admit_waiting. A refusal comes
    // back as a failed outcome and is treated like an error from the app.
    auto admitting =
        shared->admission->admit(ServiceValue(std::move(event)), DomainLane::event, delivery_order(socket));
    outcome = co_await std::move(admitting);
  }
  // The socket may have left while the app was working; its answer is then discarded without a log
  // line or another disconnect.
  if (!socket->connected()) co_return;
  // No handler: the answer is null, sent where the client asked for an acknowledgement.
  if (!outcome && is_unhandled_answer(outcome.error())) {
    if (!ack) {
      drop_event(*shared, socket, name, "no handler");
      co_return;
    }
    say_unserved(*shared, socket, name, "acknowledged with null", "no handler");
    acknowledge(ack, ServiceValue());
    co_return;
  }
  // An unhandled event is a failure too and was taken out above; whatever error remains closes the
  // connection.
  if (!outcome) {
    end_with_error(socket, "[native-socket] " + nsp + "/" + name + ": " + error_text(outcome.error()));
    co_return;
  }
  ServiceValue answer = std::move(*outcome);
  if (!ack) {
    // Nobody will receive this error, so it is logged. The flow still continues to the end, where
    // acknowledge does nothing without a callback.
    if (auto refused = rpc_error_message(answer)) drop_event(*shared, socket, name, "error answer " + *refused);
  }
  // A nil answer is left unencoded, so the client gets a plain JSON null instead of a binary
  // attachment holding a MessagePack nil.
  if (lane && !answer.is_nil()) {
    auto encoded = encode_for_lane(answer, *lane, framed);
    if (!encoded) {
      end_with_error(socket, "[native-socket] ack encode failed: " + error_text(encoded.error()));
      co_return;
    }
    answer = std::move(*encoded);
  }
  acknowledge(ack, answer);
}

void on_native_event(const std::shared_ptr<Shared>& shared, const socketio::SocketPtr& socket,
                     socketio::RawEvent event, socketio::RawAck ack) {
  // The payload only points into the event, so it is decoded here, before the callback returns;
  // the coroutine receives a value of its own.
  auto data = decode_event_argument(EventPayload{event.args.text, &event.args.attachments});
  Result<ServiceValue> value = data ? Result<ServiceValue>(std::move(*data)) : fail(data.error().message());
  // Looked up now and passed along, because a disconnect may unregister the socket while the
  // coroutine is still waiting.
  const bool framed = shared->registry->framed(socket->nsp(), socket->id());
  asio::co_spawn(socket->executor(),
                 dispatch_native_event(shared, socket, std::move(ack), std::move(event.name), std::move(value), framed),
                 asio::detached);
}

void on_native_connected(const std::shared_ptr<Shared>& shared, const socketio::SocketPtr& socket) {
  shared->registry->mark_connected(socket);
  // The socket keeps this handler, and a strong pointer in it would let a lingering socket hold
  // the registry and admission alive. Once they are gone, events are ignored.
  std::weak_ptr<Shared> weak = shared;
  socket->on_any([weak](const socketio::SocketPtr& socket, socketio::RawEvent event, socketio::RawAck ack) {
    if (auto shared = weak.lock()) on_native_event(shared, socket, std::move(event), std::move(ack));
  });
}

void on_native_disconnect(const std::shared_ptr<Shared>& shared, const socketio::SocketPtr& socket,
                          const std::string& reason) {
  // The registry entry goes first, so the socket is no longer registered when the app hears of the
  // disconnect.
  shared->registry->unregister_socket(socket);
  start_disconnect(shared, socket, reason);
}

}  // namespace

std::string printable_origin(const http::Headers& headers) {
  auto origin = headers.get("origin");
  if (!origin) return {};
  // Unsigned, so that bytes from 0x80 up compare as above 126 instead of as negative numbers. One
  // bad byte discards the whole header; nothing is stripped out of it.
  for (unsigned char c : *origin) {
    if (c != '\t' && (c < 32 || c > 126)) return {};
  }
  return std::string(*origin);
}

std::shared_ptr<SocketioServer> build_socketio_server(
    std::shared_ptr<NativeSocketRegistry> registry, std::shared_ptr<DomainAdmission> admission,
    std::function<bool(std::string_view origin, const http::Request& request)> origin_allowed) {
  socketio::ServerOptions options;
  options.path = "/socket.io";
  // With the timeout below, a peer that silently vanishes is noticed after at most about 25 + 20 =
  // 45 seconds.
  options.ping_interval = std::chrono::seconds(25);
  options.ping_timeout = std::chrono::seconds(20);
  options.connect_timeout = std::chrono::seconds(45);
  options.max_payload = kSocketioMaxPayload;
  options.max_packets_per_payload = 256;
  options.decode.max_depth = kSocketJsonNesting;
  options.decode.max_attachments = kSocketAttachments;
  // The handlers need the arguments as JSON text with separate attachments, which
  // decode_event_argument converts itself.
  options.decode.raw_events = true;
  options.max_send_buffer_packets = kSocketioSendBufferPackets;
  options.max_send_buffer_bytes = kSocketioSendBufferBytes;
  options.refuse_full_sends = true;
  options.reason_names = true;
  options.origin_allowed = std::move(origin_allowed);
  auto server = std::make_shared<socketio::Server>(std::move(options));

  auto shared = std::make_shared<Shared>();
  shared->registry = std::move(registry);
  shared->admission = std::move(admission);
  for (std::string_view nsp : kNativeNamespaces) {
    socketio::NamespaceHooks hooks;
    // Each hook holds its own strong pointer, so the shared state lives at least as long as the
    // server's namespaces.
    hooks.check = [shared](socketio::SocketPtr socket) { return check_native_connect(shared, std::move(socket)); };
    hooks.connected = [shared](const socketio::SocketPtr& socket) { on_native_connected(shared, socket); };
    hooks.disconnected = [shared](const socketio::SocketPtr& socket, const std::string& reason) {
      on_native_disconnect(shared, socket, reason);
    };
    server->add_namespace(std::string(nsp), std::move(hooks));
  }
  // The shared state is returned beside the server because closing needs its count of disconnect
  // deliveries.
  return std::make_shared<SocketioServer>(SocketioServer{std::move(server), std::move(shared)});
}

asio::awaitable<void> close_socketio_server(std::shared_ptr<SocketioServer> server,
                                            std::chrono::steady_clock::duration limit) {
  if (!server) co_return;
  // Has to come before the drain: the disconnects it causes are what raise the count, and a drain
  // started earlier could find zero and return at once.
  auto closing = server->server->shut_down();
  co_await std::move(closing);
  // The limit starts running only here, so the time the shutdown itself took is not part of it.
  auto draining = server->handlers->disconnects.drained(limit);
  const std::size_t cut = co_await std::move(draining);
  if (cut > 0)
    write_stderr_line("[native-socket] stop deadline passed: " + std::to_string(cut) +
                      " disconnect deliveries still under way were cut");
}

}  // namespace zov::worker
