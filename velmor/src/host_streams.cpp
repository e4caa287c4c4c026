#include "velmor/host_streams.hpp"

#include <algorithm>
#include <system_error>
#include <thread>

#include "velmor/host_events.hpp"
#include "velmor/output_forward.hpp"
#include "zov/core/log.hpp"

namespace zov::velmor {
namespace {

constexpr std::string_view kStreamsLogTarget = "velmor::host_streams";

struct StreamJob {
  NativeHostState state;
  LogStreamKey key;
  OutputSubscription subscription;
};

// Counts a stream thread out once everything it held is released.
struct StreamThreadExit {
  std::shared_ptr<LogStreamThreads> threads;
  ~StreamThreadExit() {
    std::lock_guard lock(threads->mutex);
    if (--threads->running == 0) threads->idle.notify_all();
  }
};

bool stream_present(const NativeHostState& state, const LogStreamKey& key, const SubscriptionCancel& mine) {
  auto streams = state.log_streams->lock(kLogStreamsLockPoisoned);
  if (!streams) return false;
  auto found = (*streams)->find(key);
  return found != (*streams)->end() && found->second.same_subscription(mine);
}

// Removes the key only while it still holds this thread's subscription: a later reconcile may
// have put a newer stream there.
void remove_stream(const NativeHostState& state, const LogStreamKey& key, const SubscriptionCancel& mine) {
  auto streams = state.log_streams->lock(kLogStreamsLockPoisoned);
  if (!streams) return;
  auto found = (*streams)->find(key);
  if (found == (*streams)->end() || !found->second.same_subscription(mine)) return;
  found->second.cancel();
  (*streams)->erase(found);
}

void run_log_stream(StreamJob& job) {
  const SubscriptionCancel mine = job.subscription.cancel_sender;
  const bool renew = forward_output_text(
      job.subscription, [&] { return !job.state.stopping->load() && stream_present(job.state, job.key, mine); },
      [&](std::string text, std::uint64_t) {
        if (job.state.io) emit_log_chunk(*job.state.io, job.key.first, job.key.second, std::move(text));
      });
  remove_stream(job.state, job.key, mine);
  // Let go for falling behind while still followed: the reconcile subscribes to it again (the chunks
  // in between are lost).
  if (!renew) return;
  if (auto started = start_log_stream(job.state); !started)
    log::warn(kStreamsLogTarget, "failed to renew a log stream", {{"error", started.error().message()}});
}

Result<void> start_stream_thread(const NativeHostState& state, LogStreamKey key, OutputSubscription subscription) {
  auto threads = state.log_stream_threads;
  {
    std::lock_guard lock(threads->mutex);
    ++threads->running;
  }
  auto job = std::make_unique<StreamJob>(StreamJob{state, std::move(key), std::move(subscription)});
  try {
    std::thread([threads, job = std::move(job)]() mutable {
      StreamThreadExit exit{threads};
      auto owned = std::move(job);  // released before `exit` counts the thread out
      run_log_stream(*owned);
    }).detach();
  } catch (const std::system_error&) {
    StreamThreadExit undo{threads};
    return fail("failed to spawn thread");
  }
  return {};
}

}  // namespace

std::set<std::string> set_log_subscription(const NativeHostState& state, const std::string& socket_id,
                                           std::optional<std::string> shell_id) {
  auto subscriptions = state.log_subscriptions->lock(kLogSubscriptionsLockPoisoned);
  if (!subscriptions) return {};
  std::set<std::string> previous;
  if (auto found = (*subscriptions)->find(socket_id); found != (*subscriptions)->end()) {
    previous = std::move(found->second);
    (*subscriptions)->erase(found);
  }
  if (shell_id) (*subscriptions)->emplace(socket_id, std::set<std::string>{std::move(*shell_id)});
  return previous;
}

bool add_log_subscription(const NativeHostState& state, const std::string& socket_id, const std::string& shell_id) {
  auto subscriptions = state.log_subscriptions->lock(kLogSubscriptionsLockPoisoned);
  return subscriptions && (**subscriptions)[socket_id].insert(shell_id).second;
}

bool drop_log_subscription(const NativeHostState& state, const std::string& socket_id, const std::string& shell_id) {
  auto subscriptions = state.log_subscriptions->lock(kLogSubscriptionsLockPoisoned);
  if (!subscriptions) return false;
  auto found = (*subscriptions)->find(socket_id);
  if (found == (*subscriptions)->end() || !found->second.erase(shell_id)) return false;
  if (found->second.empty()) (*subscriptions)->erase(found);
  return true;
}

std::set<std::string> take_log_subscription(const NativeHostState& state, const std::string& socket_id) {
  return set_log_subscription(state, socket_id, std::nullopt);
}

std::vector<std::string> followed_shells(const NativeHostState& state) {
  std::vector<std::string> ids;
  if (auto subscriptions = state.log_subscriptions->lock(kLogSubscriptionsLockPoisoned)) {
    for (const auto& [socket_id, shell_ids] : **subscriptions)
      for (const auto& shell_id : shell_ids)
        if (!shell_id.empty()) ids.push_back(shell_id);
  }
  std::ranges::sort(ids);
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return ids;
}

Result<void> start_log_stream(const NativeHostState& state) {
  std::lock_guard reconcile(*state.log_stream_reconcile);
  if (state.stopping->load()) return {};
  std::set<LogStreamKey> wanted;
  for (auto& shell_id : followed_shells(state)) {
    wanted.emplace(shell_id, OutputStream::stdout_stream);
    wanted.emplace(std::move(shell_id), OutputStream::stderr_stream);
  }
  if (auto streams = state.log_streams->lock(kLogStreamsLockPoisoned)) {
    std::erase_if(**streams, [&wanted](auto& entry) {
      if (wanted.contains(entry.first)) return false;
      entry.second.cancel();
      return true;
    });
  }
  for (const auto& key : wanted) {
    {
      auto streams = state.log_streams->lock(kLogStreamsLockPoisoned);
      if (!streams || (*streams)->contains(key)) continue;
    }
    auto subscribed = subscribe_shell_output(state.manager, key.first, key.second, kLogStreamCapacity);
    if (!subscribed || !*subscribed) continue;
    OutputSubscription subscription = std::move(**subscribed);
    {
      auto streams = state.log_streams->lock(kLogStreamsLockPoisoned);
      if (!streams) continue;
      (*streams)->insert_or_assign(key, subscription.cancel_sender);
    }
    auto started = start_stream_thread(state, key, std::move(subscription));
    if (!started) {
      if (auto streams = state.log_streams->lock(kLogStreamsLockPoisoned)) (*streams)->erase(key);
      return started;
    }
  }
  return {};
}

void stop_log_streams(const NativeHostState& state) {
  {
    std::lock_guard reconcile(*state.log_stream_reconcile);
    if (auto streams = state.log_streams->lock(kLogStreamsLockPoisoned)) {
      for (auto& [key, cancel] : **streams) cancel.cancel();
      (*streams)->clear();
    }
  }
  auto& threads = *state.log_stream_threads;
  std::unique_lock lock(threads.mutex);
  threads.idle.wait(lock, [&threads] { return threads.running == 0; });
}

Json peer_subscriptions_args(const NativeHostState& state) {
  return Json::array({Json{{"shell_ids", followed_shells(state)}}});
}

void emit_peer_subscriptions(const NativeHostState& state) {
  if (!state.io) return;
  auto zez = state.io->find_namespace(std::string(kZezNamespace));
  if (!zez) return;
  zez->emit_to(std::string(kPeersRoom), "zez_peer_subscriptions", peer_subscriptions_args(state));
}

}  // namespace zov::velmor
