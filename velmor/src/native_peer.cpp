#include "velmor/native_peer.hpp"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <variant>

#include "velmor/output.hpp"
#include "velmor/output_forward.hpp"
#include "velmor/peer_commands.hpp"
#include "zov/async/asio.hpp"
#include "zov/core/text.hpp"
#include "zov/socketio/client.hpp"

namespace zov::velmor {
namespace {

using namespace std::chrono_literals;

constexpr const char* kDesiredLockPoisoned = "native peer subscription lock poisoned";
constexpr const char* kPeerSlotLockPoisoned = "native peer slot lock poisoned";
// The manager's event receiver cannot be woken by a stop request, so the forwarder looks at it
// between short waits for the shutdown signal.
constexpr auto kEventPoll = 20ms;

template <class F, class... Args>
std::thread spawn_thread(F&& body, Args&&... args) {
  try {
    return std::thread(std::forward<F>(body), std::forward<Args>(args)...);
  } catch (const std::system_error&) {
    std::fprintf(stderr, "failed to spawn thread\n");
    std::abort();
  }
}

using peer::CommandSender;
using peer::make_channel;
using peer::PeerCommand;
using peer::Receiver;
using peer::Reply;
using peer::Sender;
struct Wake {};

// A boolean that only turns true; waiters wake when it does.
struct ShutdownSignal {
  std::mutex mutex;
  std::condition_variable changed;
  bool value = false;

  void set() {
    std::lock_guard lock(mutex);
    value = true;
    changed.notify_all();
  }
  bool wait_for(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, limit, [&] { return value; });
  }
};

// socket.io takes the server's origin and the request path apart.
struct HubEndpoint {
  std::string origin;
  std::string path;
};

HubEndpoint split_hub_url(const std::string& url) {
  const auto scheme = url.find("://");
  const auto slash = url.find('/', scheme == std::string::npos ? 0 : scheme + 3);
  if (slash == std::string::npos) return {url, "/"};
  return {url.substr(0, slash), url.substr(slash)};
}

void connect_peer(NativeManager manager, Sender<Reply> ready, Sender<Wake> wake, Receiver<PeerCommand> commands,
                  std::string url, std::shared_ptr<DesiredShellIds> desired, PeerConnectOptions options) {
  const ZezPeerAuth auth{"peer", manager.settings.peer_token, runtime_info(manager).runtime_id,
                         std::to_string(::getpid())};
  const auto endpoint = split_hub_url(hub_socketio_url(url));
  socketio::ClientOptions client_options;
  client_options.url = endpoint.origin;
  client_options.path = endpoint.path;
  client_options.nsp = "/zez";
  client_options.auth = encode_peer_auth(auth);
  // The hub's address may be a server in front of it, which wants the token before the payload.
  client_options.headers.emplace_back("authorization", "Bearer " + auth.api_token);
  client_options.reconnect = options.reconnect;
  client_options.reconnect_on_server_disconnect = options.reconnect_on_disconnect;
  if (options.max_reconnect_attempts) client_options.max_reconnect_attempts = *options.max_reconnect_attempts;
  client_options.reconnect_delay = 1000ms;
  client_options.reconnect_delay_max = 5000ms;
  // A failed start is reported to the caller and not retried; only a lost connection is.
  client_options.retry_first_connect = false;

  asio::io_context io;
  auto work = asio::make_work_guard(io);
  std::thread io_thread = spawn_thread([&io] { io.run(); });
  // The client's handlers must not block, and an input write may: requests run here, in order.
  asio::thread_pool requests(1);
  auto client = std::make_unique<socketio::Client>(io.get_executor(), client_options);
  client->on("zez_peer_subscriptions", [desired, wake](Json args, socketio::ClientAck) {
    apply_peer_subscriptions(*desired, args);
    wake.send(Wake{});
  });
  client->on("zez_peer_request", [manager, &requests](Json args, socketio::ClientAck ack) {
    asio::post(requests, [manager, args = std::move(args), ack = std::move(ack)] { handle_peer_request(manager, args, ack); });
  });
  auto stop_client = [&] { asio::co_spawn(io, client->disconnect(), asio::use_future).get(); };

  auto connected = asio::co_spawn(io, client->connect(), asio::use_future).get();
  if (!connected) {
    ready.send(fail(connected.error().message()));
  } else {
    ready.send(Reply{});
    const peer::PeerLink link{
        [&](const Json& notification) { return client->emit("zez_peer_notification", Json::array({notification})); },
        stop_client};
    peer::serve_peer_commands(commands, link);
  }
  requests.join();
  client.reset();
  work.reset();
  io.stop();
  io_thread.join();
}

void run_peer_event_forwarder(Sender<ZezJsonRpcNotification> notifications, std::shared_ptr<ShutdownSignal> shutdown,
                              EventReceiver events) {
  while (true) {
    while (auto received = events.try_recv()) {
      if (std::holds_alternative<async::Closed>(*received)) return;
      // Events lost to lag are not reported.
      if (auto* event = std::get_if<0>(&*received)) notifications.send(peer_notification_from_event(*event));
    }
    if (shutdown->wait_for(kEventPoll)) return;
  }
}

void run_peer_notification_pump(Receiver<ZezJsonRpcNotification> notifications, CommandSender commands) {
  while (auto notification = notifications.recv()) (void)peer::peer_emit(commands, std::move(*notification));
}

using ForwarderKey = std::pair<std::string, OutputStream>;

struct ForwarderEntry {
  SubscriptionCancel cancel;
  std::uint64_t generation;  // tells a forwarder's own entry from a later one of the same key
};

struct ActiveForwarders {
  std::mutex mutex;
  std::map<ForwarderKey, ForwarderEntry> entries;
  std::uint64_t next_generation = 0;

  bool holds(const ForwarderKey& key, std::uint64_t generation) {
    std::lock_guard lock(mutex);
    auto it = entries.find(key);
    return it != entries.end() && it->second.generation == generation;
  }
  // Removes and cancels the entry when it is still this forwarder's.
  void release(const ForwarderKey& key, std::uint64_t generation) {
    std::lock_guard lock(mutex);
    auto it = entries.find(key);
    if (it == entries.end() || it->second.generation != generation) return;
    it->second.cancel.cancel();
    entries.erase(it);
  }
};

ZezJsonRpcNotification chunk_notification(const ForwarderKey& key, std::string text, std::uint64_t dropped_before) {
  return ZezJsonRpcNotification{"2.0", "zez.logs.chunk",
                                Json{{"shell_id", key.first},
                                     {"stream", stream_name(key.second)},
                                     {"chunk", std::move(text)},
                                     {"dropped_before", dropped_before}}};
}

void run_peer_output_forwarder(OutputSubscription subscription, CommandSender commands, Sender<Wake> wake,
                               ForwarderKey key, std::uint64_t generation, std::shared_ptr<std::atomic<bool>> stop,
                               std::shared_ptr<ActiveForwarders> active) {
  // The hub reads what the log got before this subscription began, when it follows the log itself.
  (void)peer::peer_emit(commands, chunk_notification(key, "", 0));
  const bool renew = forward_output_text(
      subscription, [&] { return !stop->load() && active->holds(key, generation); },
      [&](std::string text, std::uint64_t dropped_before) {
        (void)peer::peer_emit(commands, chunk_notification(key, std::move(text), dropped_before));
      });
  active->release(key, generation);
  // The reconciler subscribes again to a stream dropped for falling behind.
  if (renew) wake.send(Wake{});
}

void run_peer_subscription_reconciler(Receiver<Wake> wakes, Sender<Wake> wake, NativeManager manager,
                                      CommandSender commands, std::shared_ptr<std::atomic<bool>> stop,
                                      std::shared_ptr<DesiredShellIds> desired) {
  auto active = std::make_shared<ActiveForwarders>();
  while (!stop->load()) {
    if (!wakes.recv() || stop->load()) break;
    std::set<ForwarderKey> wanted;
    if (auto locked = desired->lock(kDesiredLockPoisoned)) {
      for (const auto& id : **locked) {
        wanted.emplace(id, OutputStream::stdout_stream);
        wanted.emplace(id, OutputStream::stderr_stream);
      }
    }
    {
      std::lock_guard lock(active->mutex);
      for (auto it = active->entries.begin(); it != active->entries.end();) {
        if (wanted.contains(it->first)) {
          ++it;
          continue;
        }
        it->second.cancel.cancel();
        it = active->entries.erase(it);
      }
    }
    for (const auto& key : wanted) {
      {
        std::lock_guard lock(active->mutex);
        if (active->entries.contains(key)) continue;
      }
      // Not live or not subscribable: tried again at the next wake.
      auto subscription = subscribe_shell_output(manager, key.first, key.second, kPeerSubscriptionCapacity);
      if (!subscription || !*subscription) continue;
      std::uint64_t generation;
      {
        std::lock_guard lock(active->mutex);
        generation = active->next_generation++;
        active->entries.insert_or_assign(key, ForwarderEntry{(*subscription)->cancel_sender, generation});
      }
      spawn_thread(run_peer_output_forwarder, std::move(**subscription), commands, wake, key, generation, stop,
                   active)
          .detach();
    }
  }
  std::lock_guard lock(active->mutex);
  for (auto& [key, entry] : active->entries) entry.cancel.cancel();
  active->entries.clear();
}

void run_peer_start(NativeManager manager, std::shared_ptr<PeerSlot> slot) {
  auto client = start_parent_peer(manager);
  if (!client) {
    std::fprintf(stderr, "[velmor-framework] zez parent peer connect failed: %s\n",
                 peer_error_text(client.error()).c_str());
    return;
  }
  // A poisoned slot drops the new client, which shuts it down.
  auto locked = slot->client.lock(kPeerSlotLockPoisoned);
  if (!locked) return;
  **locked = std::move(*client);
}

}  // namespace

namespace detail {
struct PeerThreads {
  CommandSender commands;
  Sender<Wake> wake;
  std::shared_ptr<std::atomic<bool>> stop;
  std::shared_ptr<ShutdownSignal> shutdown;
  std::thread event_forwarder;
  std::thread notification_pump;
  std::thread reconciler;
  std::thread connection;
};
}  // namespace detail

std::string hub_socketio_url(std::string_view url) {
  while (url.ends_with('/')) url.remove_suffix(1);
  if (url.ends_with(kHubSocketioPath)) return std::string(url);
  return std::string(url) + std::string(kHubSocketioPath);
}

void apply_peer_subscriptions(DesiredShellIds& desired, const Json& args) {
  std::optional<ZezPeerSubscriptions> decoded;
  if (auto value = peer_request_value(args)) {
    if (auto subscriptions = decode_peer_subscriptions(*value)) decoded = std::move(*subscriptions);
  }
  auto locked = desired.lock(kDesiredLockPoisoned);
  if (!locked) return;
  (*locked)->clear();
  if (!decoded) return;
  for (const auto& id : decoded->shell_ids) {
    const auto trimmed = trim(id);
    if (!trimmed.empty()) (*locked)->emplace(trimmed);
  }
}

namespace peer {

Result<void> peer_emit(const CommandSender& commands, ZezJsonRpcNotification notification) {
  auto [reply, replies] = make_channel<Reply>();
  if (!commands.send(EmitCommand{std::move(notification), std::move(reply)}))
    return fail("ZEZ peer client thread is closed");
  auto answer = replies.recv();
  if (!answer) return fail("ZEZ peer client thread closed before emit completed");
  return std::move(*answer);
}

Result<void> peer_disconnect(const CommandSender& commands) {
  auto [reply, replies] = make_channel<Reply>();
  if (!commands.send(DisconnectCommand{std::move(reply)})) return fail("ZEZ peer client thread is closed");
  auto answer = replies.recv();
  if (!answer) return fail("ZEZ peer client thread closed before disconnect completed");
  return std::move(*answer);
}

void serve_peer_commands(Receiver<PeerCommand>& commands, const PeerLink& link) {
  while (auto command = commands.recv()) {
    if (auto* emit = std::get_if<EmitCommand>(&*command)) {
      auto sent = link.emit(encode_notification(emit->notification));
      emit->reply.send(sent ? Reply{} : Reply(fail("failed to emit ZEZ peer notification: " + sent.error().message())));
      continue;
    }
    // The client's disconnect cannot fail.
    link.disconnect();
    std::get<DisconnectCommand>(*command).reply.send(Reply{});
    return;
  }
  link.disconnect();
}

}  // namespace peer

NativePeerClient::NativePeerClient(std::unique_ptr<detail::PeerThreads> threads) : threads_(std::move(threads)) {}

NativePeerClient::~NativePeerClient() {
  auto& t = *threads_;
  t.stop->store(true);
  t.shutdown->set();
  t.wake.send(Wake{});
  (void)peer::peer_disconnect(t.commands);
  for (auto* thread : {&t.event_forwarder, &t.notification_pump, &t.reconciler, &t.connection}) thread->join();
}

Result<std::unique_ptr<NativePeerClient>> start_peer_client(const NativeManager& manager, const std::string& url,
                                                            PeerConnectOptions options) {
  auto desired = std::make_shared<DesiredShellIds>();
  auto [wake, wakes] = make_channel<Wake>();
  auto [commands, command_receiver] = make_channel<PeerCommand>();
  auto [ready, ready_receiver] = make_channel<Reply>();
  // Taken before connecting, so that events of the connect time are not lost.
  EventReceiver events = subscribe_manager_events(manager);

  std::thread connection =
      spawn_thread(connect_peer, manager, std::move(ready), wake, std::move(command_receiver), url, desired, options);
  auto outcome = ready_receiver.recv();
  if (!outcome || !*outcome) {
    connection.join();
    const std::string why = outcome ? outcome->error().message() : "client thread exited";
    return fail("failed to connect ZEZ peer to " + url + ": " + why);
  }

  auto threads = std::make_unique<detail::PeerThreads>(detail::PeerThreads{
      commands, wake, std::make_shared<std::atomic<bool>>(false), std::make_shared<ShutdownSignal>(), {}, {}, {},
      std::move(connection)});
  auto [notify, notifications] = make_channel<ZezJsonRpcNotification>();
  threads->event_forwarder = spawn_thread(run_peer_event_forwarder, std::move(notify), threads->shutdown, std::move(events));
  threads->notification_pump = spawn_thread(run_peer_notification_pump, std::move(notifications), commands);
  threads->reconciler =
      spawn_thread(run_peer_subscription_reconciler, std::move(wakes), wake, manager, commands, threads->stop, desired);
  wake.send(Wake{});
  return std::make_unique<NativePeerClient>(std::move(threads));
}

Result<std::unique_ptr<NativePeerClient>> start_parent_peer(const NativeManager& manager) {
  const auto& settings = manager.settings;
  const auto usable = [](const std::optional<std::string>& url) { return url && !url->empty(); };
  const std::optional<std::string> url = usable(settings.zez_socketio_url) ? settings.zez_socketio_url
                                         : usable(settings.framework_url)  ? settings.framework_url
                                                                           : std::nullopt;
  if (!url) return fail("Velmor peer requires FRAMEWORK_SHELLS_ZEZ_SOCKETIO_URL or ZV_FRAMEWORK_URL");
  return start_peer_client(manager, *url, PeerConnectOptions{});
}

void spawn_peer_start(const NativeManager& manager) {
  NativeManager copy = manager;
  // The peer's own copies must not hold the slot that holds the peer.
  copy.peer = std::make_shared<PeerSlot>();
  spawn_thread(run_peer_start, std::move(copy), manager.peer).detach();
}

}  // namespace zov::velmor
