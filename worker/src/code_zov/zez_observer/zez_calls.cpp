// Requests of the app to the hub over the observer's connection: the dashboard snapshot and the
// opening and closing of log streams, each bound to one generation and answered through the event's
// acknowledgement.

#include <chrono>

#include "code_zov/zez_observer/zez_io.hpp"
#include "code_zov/zez_observer/zez_observer.hpp"
#include "zov/socketio/client.hpp"

namespace zov::worker {
namespace {

// Serves both as the client's own acknowledgement timeout and as the deadline of the thread
// blocked in call().
constexpr auto kAckTimeout = std::chrono::seconds(10);
constexpr const char* kGenerationGone = "ZEZ generation disconnected";

// The first writer wins: an acknowledgement and a failing generation may both reach the slot, and
// the later one changes nothing.
void fill(ZezReplySlot& slot, std::optional<Json> response, std::optional<std::string> error) {
  std::lock_guard lock(slot.mu);
  if (slot.filled) return;
  slot.response = std::move(response);
  slot.error = std::move(error);
  slot.filled = true;
  slot.ready.notify_all();
}

// The acknowledgement of call `id`, with its arguments.
void on_zez_ack(const std::shared_ptr<ZezObserver>& observer, std::uint64_t epoch, std::uint64_t id, bool snapshot,
                const Json& args) {
  // Held until the slot is filled, so the lock order is observer, then slot, as in
  // fail_generation_locked. Taking them the other way round could deadlock.
  std::lock_guard lock(observer->mu);
  if (epoch != observer->epoch || observer->stopped || observer->failed) return;
  auto it = observer->pending_calls.find(id);
  if (it == observer->pending_calls.end()) return;  // the call gave up already
  // The entry goes before the reply is checked, so a refused reply frees its place among the
  // pending calls just as a good one does.
  auto slot = std::move(it->second);
  observer->pending_calls.erase(it);
  if (json_holds_binary(args)) return fill(*slot, std::nullopt, "ZEZ requires one JSON event argument");
  if (estimate_json_bytes(args) > kZezByteLimit)
    return fill(*slot, std::nullopt, "ZEZ event exceeds observer byte limit");
  if (!args.is_array() || args.size() != 1)
    return fill(*slot, std::nullopt, "ZEZ acknowledgement requires one argument");
  const Json& response = args[0];
  // A snapshot reply with an "error" member passes through as the response. Without one, it must
  // carry an array at result.state.shells: an empty array is accepted, while a bare {"result": {}}
  // becomes an error.
  if (snapshot && !(response.is_object() && response.contains("error"))) {
    const Json* shells = nullptr;
    if (response.is_object() && response.contains("result") && response["result"].is_object() &&
        response["result"].contains("state") && response["result"]["state"].is_object() &&
        response["result"]["state"].contains("shells"))
      shells = &response["result"]["state"]["shells"];
    if (shells == nullptr || !shells->is_array())
      return fill(*slot, std::nullopt, "ZEZ snapshot missing authoritative shells");
  }
  fill(*slot, response, std::nullopt);
}

// Holds the client strongly but the observer weakly, so an unanswered request does not keep a
// dropped observer alive.
asio::awaitable<void> send_request(std::shared_ptr<socketio::Client> client, Json args, std::weak_ptr<ZezObserver> weak,
                                   std::uint64_t epoch, std::uint64_t id, bool snapshot) {
  std::string event = "zez_request";
  auto pending = client->emit_with_ack(std::move(event), std::move(args), kAckTimeout);
  auto reply = co_await std::move(pending);
  // A late, lost or failed acknowledgement gives the call nothing: it times out or its generation fails.
  if (!reply) co_return;
  if (auto observer = weak.lock()) on_zez_ack(observer, epoch, id, snapshot, *reply);
}

}  // namespace

// Blocks its caller, so it must not run on the client executor's thread: the acknowledgement is
// handled there and could not arrive before the deadline.
Result<Json> ZezObserverSlot::call(std::uint64_t epoch, const Json& request) {
  const Json* method = request.is_object() && request.contains("method") ? &request["method"] : nullptr;
  if (method == nullptr || !method->is_string() ||
      (*method != "zez.dashboard.open" && *method != "zez.logs.open"))
    return fail("unsupported ZEZ observer method");
  const bool snapshot = *method == "zez.dashboard.open";
  if (estimate_json_bytes(request) > kZezRequestLimit) return fail("ZEZ request too large");
  auto current_observer = current();
  if (!current_observer) return fail(current_observer.error());
  const std::shared_ptr<ZezObserver>& observer = *current_observer;
  auto slot = std::make_shared<ZezReplySlot>();
  std::shared_ptr<socketio::Client> client;
  std::uint64_t id = 0;
  {
    // The state check and the registration share one lock: a generation that fails later is sure
    // to find the slot in pending_calls and wake this call.
    std::lock_guard lock(observer->mu);
    if (observer->stopped || observer->failed || observer->epoch != epoch) return fail(kGenerationGone);
    if (!observer->client) return fail("ZEZ namespace disconnected");
    if (observer->pending_calls.size() >= kZezMaxCalls) return fail("ZEZ request capacity exceeded");
    // Ids run on across generations, since nothing resets the counter.
    id = ++observer->next_request_id;
    observer->pending_calls.emplace(id, slot);
    // A copy of its own, because a failing generation resets the observer's handle.
    client = observer->client;
  }
  if (!client->connected()) {
    std::lock_guard lock(observer->mu);
    observer->pending_calls.erase(id);
    return fail("ZEZ send failed: socket is not connected");
  }
  const auto deadline = std::chrono::steady_clock::now() + kAckTimeout;
  asio::co_spawn(zez_client_executor(),
                 send_request(std::move(client), Json::array({request}), observer, epoch, id, snapshot),
                 asio::detached);
  bool answered = false;
  {
    // The predicate covers a slot filled before the wait begins. A failed generation fills it too,
    // which ends the wait early.
    std::unique_lock lock(slot->mu);
    answered = slot->ready.wait_until(lock, deadline, [&] { return slot->filled; });
  }
  {
    // After a timeout this erase frees the place; otherwise the entry is already gone. The
    // generation is checked before the reply, so even an answer that arrived is discarded if its
    // generation has since failed.
    std::lock_guard lock(observer->mu);
    observer->pending_calls.erase(id);
    if (observer->stopped || observer->failed || observer->epoch != epoch) return fail(kGenerationGone);
  }
  if (!answered) return fail("ZEZ acknowledgement timed out");
  std::lock_guard lock(slot->mu);
  if (slot->error) return fail(*slot->error);
  return std::move(*slot->response);
}

}  // namespace zov::worker
