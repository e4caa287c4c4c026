/*
 * Carries an intent from one running app to another over their pipes and brings the answer back to
 * the waiting sender. Each app's live pipe is registered as a target under its scope and app id. A
 * delivery puts a one-shot slot in the receiver's pending map and a weak reference to it among the
 * sender's watchers, queues an envelope and waits. The slot is woken by the receiver's reply, by
 * either side closing, or not before the timeout. Where locks nest, the registry's is taken before
 * a target's.
 */
#include "pipe/app_intent_pipe.hpp"

#include <boost/beast/http/status.hpp>

#include "apps/running_apps.hpp"
#include "apps/start.hpp"
#include "core/instance_id.hpp"
#include "pipe/envelope_replies.hpp"
#include "request_types/app_records.hpp"

namespace zov::server {
namespace {

struct IntentRegistry {
  std::mutex mutex;
  std::map<std::pair<std::string, std::string>, std::shared_ptr<AppIntentTarget>> targets;
};

// One registry for the whole process, built on first use.
IntentRegistry& intent_registry() {
  static IntentRegistry registry;
  return registry;
}

// A pipe can outlast its worker: once the app runs under another shell id, or no longer runs, the
// old target is stale.
bool is_current_worker(const ServerState& state, const AppIntentTarget& target) {
  auto running = running_app_for(state, target.app_id);
  return running && running->shell_id == target.shell_id;
}

// Starts from a copy of the request, so fields not set below carry over. The id is also the
// correlation id and the server is the origin, because accept_intent_reply takes only a reply
// addressed to the server whose two ids match.
pipe::PipeEnvelope delivery_envelope(const pipe::PipeEnvelope& request, const std::string& delivery_id,
                                     const records::IntentRequest& intent, const AppIntentTarget& sender) {
  pipe::PipeEnvelope delivery = request;
  delivery.id = delivery_id;
  delivery.correlation_id = delivery_id;
  delivery.origin_nid = pipe::kServerNodeNid;
  delivery.origin_name = std::string(pipe::kServerNodeName);
  delivery.target_nid.reset();
  delivery.target_name.reset();
  delivery.method = "app.intent.deliver";
  // The declared member order is context, intent, payload, source: sorted keys give exactly that.
  delivery.params = Json{{"context", intent.context},
                         {"intent", intent.intent},
                         {"payload", intent.payload},
                         {"source", Json{{"appId", sender.app_id}, {"shellId", sender.shell_id}}}};
  delivery.result.reset();
  delivery.error.reset();
  return delivery;
}

// Removes the pending entry and the sender's watch on every way out of a delivery.
class PendingDelivery {
 public:
  PendingDelivery(std::shared_ptr<AppIntentTarget> target, std::string id) : target_(std::move(target)), id_(std::move(id)) {}
  PendingDelivery(const PendingDelivery&) = delete;
  PendingDelivery& operator=(const PendingDelivery&) = delete;
  // Does nothing when a reply or the target's closing has already taken the entry out.
  ~PendingDelivery() {
    std::lock_guard lock(target_->mutex);
    target_->pending.erase(id_);
  }

 private:
  std::shared_ptr<AppIntentTarget> target_;
  std::string id_;
};

// The caller holds the sender's mutex. A watcher expires once its delivery has ended, so pruning
// keeps the list from growing with each intent sent.
void forget_expired_watchers(AppIntentTarget& sender) {
  std::erase_if(sender.watchers, [](const auto& watcher) { return watcher.expired(); });
}

}  // namespace

// For example, 404 gives "Not Found", while a number Beast does not know gives the placeholder.
std::string_view status_reason_phrase(unsigned status) {
  namespace http = boost::beast::http;
  if (http::int_to_status(status) == http::status::unknown) return "<unknown status code>";
  const auto phrase = http::obsolete_reason(static_cast<http::status>(status));
  return {phrase.data(), phrase.size()};
}

// Whoever swaps the sender out first, here or in drop, settles the slot; later calls find it empty
// and do nothing.
void DeliverySlot::send(DeliveryWake wake) {
  std::optional<async::OneshotSender<DeliveryWake>> sender;
  {
    std::lock_guard lock(mutex_);
    sender.swap(sender_);
  }
  if (sender) sender->send(std::move(wake));
}

void DeliverySlot::drop() {
  // Declared before the lock so that it is destroyed after the unlock. Its destruction without a
  // value is what the waiting delivery sees as Closed.
  std::optional<async::OneshotSender<DeliveryWake>> sender;
  std::lock_guard lock(mutex_);
  sender.swap(sender_);
}

std::shared_ptr<AppIntentTarget> register_intent_target(const std::string& scope, const std::string& app_id,
                                                        const std::string& shell_id, SharedPipeSink writer) {
  auto target = std::make_shared<AppIntentTarget>();
  target->scope = scope;
  target->app_id = app_id;
  target->shell_id = shell_id;
  target->writer = std::move(writer);
  auto& registry = intent_registry();
  std::lock_guard lock(registry.mutex);
  auto& slot = registry.targets[{scope, app_id}];
  // A newer pipe of the same app replaces the earlier one, whose open deliveries end now rather
  // than at their timeout.
  if (slot) close_intent_target(*slot);
  slot = target;
  return target;
}

// Deliveries to this target are dropped, and those it sent itself are told that their caller
// closed. Both lists are swapped out under the lock that sets closed, so a delivery either got in
// before and is woken here, or sees closed and gives up. A second call finds both empty.
void close_intent_target(AppIntentTarget& target) {
  std::map<std::string, std::shared_ptr<DeliverySlot>> pending;
  std::vector<std::weak_ptr<DeliverySlot>> watchers;
  {
    std::lock_guard lock(target.mutex);
    target.closed = true;
    pending.swap(target.pending);
    watchers.swap(target.watchers);
  }
  for (auto& [id, slot] : pending) slot->drop();
  for (auto& watcher : watchers) {
    if (auto slot = watcher.lock()) slot->send(CallerClosed{});
  }
}

void update_live_pipe_target(const std::shared_ptr<AppIntentTarget>& target) {
  close_intent_target(*target);
  auto& registry = intent_registry();
  std::lock_guard lock(registry.mutex);
  auto it = registry.targets.find({target->scope, target->app_id});
  // The key may already belong to a newer pipe of the same app, which must stay registered; only
  // this very target is erased.
  if (it != registry.targets.end() && it->second == target) registry.targets.erase(it);
}

Result<std::shared_ptr<AppIntentTarget>> find_intent_target(const std::string& scope, const std::string& app_id) {
  auto& registry = intent_registry();
  std::lock_guard lock(registry.mutex);
  auto it = registry.targets.find({scope, app_id});
  if (it == registry.targets.end()) return fail("appIntent.targetUnavailable");
  std::lock_guard target_lock(it->second->mutex);
  if (it->second->closed) return fail("appIntent.targetUnavailable");
  return it->second;
}

// Returns true only when the envelope settled a delivery pending on this target. A reply that
// comes twice, or after the timeout, finds no entry and gives false.
bool accept_intent_reply(AppIntentTarget& target, const pipe::PipeEnvelope& envelope) {
  if (envelope.kind != pipe::PipeMessageKind::response && envelope.kind != pipe::PipeMessageKind::error) return false;
  if (envelope.target_nid != pipe::kServerNodeNid || envelope.target_name != pipe::kServerNodeName) return false;
  if (!envelope.id || envelope.id != envelope.correlation_id) return false;
  std::shared_ptr<DeliverySlot> slot;
  {
    std::lock_guard lock(target.mutex);
    auto it = target.pending.find(*envelope.id);
    if (it == target.pending.end()) return false;
    slot = std::move(it->second);
    target.pending.erase(it);
  }
  slot->send(envelope);
  return true;
}

asio::awaitable<std::expected<Json, std::string>> deliver_app_intent(std::shared_ptr<AppIntentTarget> sender,
                                                                     SharedState state, pipe::PipeEnvelope request,
                                                                     std::string method) {
  using Outcome = std::expected<Json, std::string>;
  // Held until the coroutine ends, so it bounds how many intents one sender has in progress.
  auto permit = sender->permits.try_acquire();
  if (!permit) co_return std::unexpected("appIntent.busy");
  {
    std::lock_guard lock(sender->mutex);
    if (sender->closed) co_return std::unexpected("appIntent.callerDisconnected");
  }
  if (!is_current_worker(*state, *sender)) co_return std::unexpected("appIntent.staleWorker");
  if (!request.op_id || request.op_id->empty()) co_return std::unexpected("appIntent.operationIdRequired");
  // The records measure the params first ("appIntent.payloadTooLarge"), then decode them.
  Json params = request.params.value_or(Json(nullptr));

  if (method == "app.open") {
    auto open = records::read_open_request(std::move(params));
    if (!open) co_return std::unexpected(std::move(open.error().message));
    auto opened = co_await open_app_for_intent(state, std::move(open->app_id), std::move(open->params));
    if (!opened) {
      const auto status = opened.error().status;
      co_return std::unexpected("appOpen.failed: HTTP status " + std::to_string(status) + " " +
                                std::string(status_reason_phrase(status)));
    }
    co_return Outcome(std::move(*opened));
  }

  // Also "appIntent.contextRequired" and "appIntent.notAllowed" for the sender's own app.
  auto intent = records::read_intent_request(std::move(params), sender->app_id);
  if (!intent) co_return std::unexpected(std::move(intent.error().message));
  auto found = find_intent_target(sender->scope, intent->target_app);
  if (!found) co_return std::unexpected(found.error().message());
  auto target = std::move(*found);
  if (!is_current_worker(*state, *target)) co_return std::unexpected("appIntent.staleWorker");
  // A fresh id keys the pending map, so equal request ids from two senders cannot collide there.
  auto delivery_id = generate_instance_id();
  if (!delivery_id) co_return std::unexpected(delivery_id.error().message());

  auto [reply_sender, reply] = async::oneshot<DeliveryWake>();
  auto slot = std::make_shared<DeliverySlot>(std::move(reply_sender));
  {
    std::lock_guard lock(target->mutex);
    if (target->closed) co_return std::unexpected("appIntent.disconnected");
    if (target->pending.size() >= kIntentPendingDeliveries) co_return std::unexpected("appIntent.busy");
    target->pending.emplace(*delivery_id, slot);
  }
  // From here on each way out takes the entry back, including a failure to queue the frame.
  PendingDelivery pending(target, *delivery_id);
  {
    std::lock_guard lock(sender->mutex);
    // Checked again under the lock that adds the watcher: the sender may have closed since the
    // first look, and its closing would then not wake this slot.
    if (sender->closed) co_return std::unexpected("appIntent.callerDisconnected");
    forget_expired_watchers(*sender);
    sender->watchers.push_back(slot);
  }

  auto envelope = delivery_envelope(request, *delivery_id, *intent, *sender);
  // The slot is already in the pending map, so even an immediate reply finds it.
  if (auto queued = queue_pipe_frame(*target->writer, envelope); !queued)
    co_return std::unexpected(queued.error().message());

  // Once the frame is queued the receiver may have acted on it, so the three failures below call
  // the outcome unknown.
  auto woken = co_await reply.wait_for(state->app_intent_timeout);
  if (std::holds_alternative<async::TimedOut>(woken))
    co_return std::unexpected("appIntent.timeout: execution outcome may be unknown");
  if (std::holds_alternative<async::Closed>(woken))
    co_return std::unexpected("appIntent.disconnected: execution outcome may be unknown");
  auto& wake = std::get<0>(woken);
  if (std::holds_alternative<CallerClosed>(wake))
    co_return std::unexpected("appIntent.callerDisconnected: execution outcome may be unknown");
  auto& answer = std::get<pipe::PipeEnvelope>(wake);
  if (answer.error) co_return std::unexpected(answer.error->code + ": " + answer.error->message);
  // A reply with neither error nor result counts as success with null.
  co_return Outcome(answer.result.value_or(Json(nullptr)));
}

}  // namespace zov::server
