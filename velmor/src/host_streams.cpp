#include "velmor/host_streams.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <system_error>
#include <thread>

#include "velmor/host_events.hpp"
#include "velmor/host_logs.hpp"
#include "velmor/output_forward.hpp"
#include "zov/async/blocking_pool.hpp"
#include "zov/core/log.hpp"
#include "zov/core/os_error.hpp"
#include "zov/core/paths.hpp"
#include "zov/core/utf8.hpp"

namespace zov::velmor {
namespace {

constexpr std::string_view kStreamsLogTarget = "velmor::host_streams";
// One notification carries at most this much of the log.
constexpr std::uint64_t kLogChunkBytes = 1024 * 1024;

struct StreamJob {
  NativeHostState state;
  LogStreamKey key;
  OutputSubscription subscription;
  std::shared_ptr<LogCursor> cursor;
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
  return found != (*streams)->end() && found->second.cancel.same_subscription(mine);
}

// Removes the key only while it still holds this thread's subscription: a later reconcile may
// have put a newer stream there.
void remove_stream(const NativeHostState& state, const LogStreamKey& key, const SubscriptionCancel& mine) {
  auto streams = state.log_streams->lock(kLogStreamsLockPoisoned);
  if (!streams) return;
  auto found = (*streams)->find(key);
  if (found == (*streams)->end() || !found->second.cancel.same_subscription(mine)) return;
  found->second.cancel.cancel();
  (*streams)->erase(found);
}

// The stream keeps its key and its cursor under a new subscription; false when it is no longer there.
bool renew_stream(const NativeHostState& state, const LogStreamKey& key, const SubscriptionCancel& mine,
                  const SubscriptionCancel& renewed) {
  auto streams = state.log_streams->lock(kLogStreamsLockPoisoned);
  if (!streams) return false;
  auto found = (*streams)->find(key);
  if (found == (*streams)->end() || !found->second.cancel.same_subscription(mine)) return false;
  found->second.cancel = renewed;
  return true;
}

// Sends the room what the log holds past the cursor. A character the log ends in the middle of
// waits for its rest, unless the output has ended.
void send_new_output(const NativeHostState& state, const LogStreamKey& key, LogCursor& cursor, bool ended) {
  std::lock_guard lock(cursor.mutex);
  for (;;) {
    struct stat st {};
    if (::fstat(cursor.log.get(), &st) != 0) return;
    const auto size = static_cast<std::uint64_t>(st.st_size);
    // A purge emptied the log: the shell's next output starts at its head.
    if (size < cursor.sent) cursor.sent = 0;
    // Past a head cut while the room was behind.
    const std::uint64_t from = std::max(cursor.sent, log_data_start(cursor.log.get()));
    if (from >= size) return;
    auto bytes = read_log_bytes(cursor.log.get(), from, std::min(size, from + kLogChunkBytes));
    if (!bytes || bytes->empty()) return;
    const bool whole = from + bytes->size() >= size;
    const std::size_t complete = bytes->size() - (ended && whole ? 0 : unfinished_utf8_tail(*bytes));
    if (complete == 0) return;
    bytes->resize(complete);
    if (state.io) emit_log_chunk(*state.io, key.first, key.second, utf8_lossy(*bytes));
    cursor.sent = from + complete;
    if (whole) return;
  }
}

// Each notification of new output sends what the log holds past the cursor, until nobody follows
// the log or the shell's output ends. Let go for falling behind while still followed, the stream
// subscribes again and reads on from its cursor: nothing is lost.
void run_log_stream(StreamJob& job) {
  SubscriptionCancel mine = job.subscription.cancel_sender;
  const auto wanted = [&] { return !job.state.stopping->load() && stream_present(job.state, job.key, mine); };
  ForwardPace pace;
  while (wanted()) {
    if (select_forwarded_output(job.subscription, pace)) {
      send_new_output(job.state, job.key, *job.cursor, false);
      continue;
    }
    if (!job.subscription.overflowed()) {
      if (wanted()) send_new_output(job.state, job.key, *job.cursor, true);
      break;
    }
    auto renewed = subscribe_shell_output(job.state.manager, job.key.first, job.key.second, kLogStreamCapacity);
    if (!renewed || !*renewed || !renew_stream(job.state, job.key, mine, (*renewed)->cancel_sender)) {
      if (!renewed) log::warn(kStreamsLogTarget, "failed to renew a log stream", {{"error", renewed.error().message()}});
      break;
    }
    mine = (*renewed)->cancel_sender;
    job.subscription = std::move(**renewed);
    send_new_output(job.state, job.key, *job.cursor, false);
  }
  remove_stream(job.state, job.key, mine);
}

// The log's reader, from the end it has now (on a character's boundary): what is there already goes
// with each socket's opening, what comes later to the room.
Result<std::shared_ptr<LogCursor>> open_log_cursor(const std::filesystem::path& path) {
  auto cursor = std::make_shared<LogCursor>();
  cursor->log = Fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!cursor->log.valid()) return fail("failed to open log " + path_to_lossy_string(path), os_error(errno));
  struct stat st {};
  if (::fstat(cursor->log.get(), &st) != 0) return fail("failed to read log", os_error(errno));
  const auto size = static_cast<std::uint64_t>(st.st_size);
  auto tail = read_log_bytes(cursor->log.get(), size - std::min<std::uint64_t>(size, 3), size);
  if (!tail) return fail(tail.error());
  cursor->sent = size - unfinished_utf8_tail(*tail);
  return cursor;
}

const std::filesystem::path& log_path(const NativeShellRecord& shell, OutputStream stream) {
  return stream == OutputStream::stdout_stream ? shell.stdout_log : shell.stderr_log;
}

// The cursor the socket's opening of a log goes by: the live stream's, else (a shell a peer runs)
// the peer log's, made now; none when the log cannot be opened.
std::shared_ptr<LogCursor> opening_cursor(const NativeHostState& state, const LogStreamKey& key,
                                          const std::optional<NativeShellRecord>& shell) {
  if (auto streams = state.log_streams->lock(kLogStreamsLockPoisoned)) {
    if (auto found = (*streams)->find(key); found != (*streams)->end()) return found->second.cursor;
  }
  if (!shell) return nullptr;
  auto cursors = state.peer_log_cursors->lock(kLogStreamsLockPoisoned);
  if (!cursors) return nullptr;
  if (auto found = (*cursors)->find(key); found != (*cursors)->end()) return found->second;
  auto cursor = open_log_cursor(log_path(*shell, key.second));
  if (!cursor) return nullptr;
  (*cursors)->emplace(key, *cursor);
  return *cursor;
}

Result<void> start_stream_thread(const NativeHostState& state, LogStreamKey key, OutputSubscription subscription,
                                 std::shared_ptr<LogCursor> cursor) {
  auto threads = state.log_stream_threads;
  {
    std::lock_guard lock(threads->mutex);
    ++threads->running;
  }
  auto job = std::make_unique<StreamJob>(StreamJob{state, std::move(key), std::move(subscription), std::move(cursor)});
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
      entry.second.cancel.cancel();
      return true;
    });
  }
  if (auto cursors = state.peer_log_cursors->lock(kLogStreamsLockPoisoned))
    std::erase_if(**cursors, [&wanted](const auto& entry) { return !wanted.contains(entry.first); });
  for (const auto& key : wanted) {
    {
      auto streams = state.log_streams->lock(kLogStreamsLockPoisoned);
      if (!streams || (*streams)->contains(key)) continue;
    }
    auto subscribed = subscribe_shell_output(state.manager, key.first, key.second, kLogStreamCapacity);
    if (!subscribed || !*subscribed) continue;
    OutputSubscription subscription = std::move(**subscribed);
    // Opened once subscribed: whatever the log gets past the cursor's start is notified.
    auto shell = get_shell_record(state.manager, key.first);
    if (!shell || !*shell) continue;
    auto cursor = open_log_cursor(log_path(**shell, key.second));
    if (!cursor) {
      log::warn(kStreamsLogTarget, "failed to follow a log", {{"error", cursor.error().message()}});
      continue;
    }
    {
      auto streams = state.log_streams->lock(kLogStreamsLockPoisoned);
      if (!streams) continue;
      (*streams)->insert_or_assign(key, LogStream{subscription.cancel_sender, *cursor});
    }
    auto started = start_stream_thread(state, key, std::move(subscription), std::move(*cursor));
    if (!started) {
      if (auto streams = state.log_streams->lock(kLogStreamsLockPoisoned)) (*streams)->erase(key);
      return started;
    }
  }
  return {};
}

Result<void> send_opened_logs(const NativeHostState& state, const socketio::SocketPtr& socket,
                              const std::string& shell_id, const std::optional<NativeShellRecord>& shell,
                              const std::function<void(std::string stdout_text, std::string stderr_text)>& send) {
  const OutputStream streams[2] = {OutputStream::stdout_stream, OutputStream::stderr_stream};
  // Always stdout's before stderr's; whoever sends to the room holds one at a time.
  std::unique_lock<std::mutex> locks[2];
  std::string texts[2];
  for (int i = 0; i < 2; ++i) {
    if (auto cursor = opening_cursor(state, {shell_id, streams[i]}, shell)) {
      locks[i] = std::unique_lock(cursor->mutex);
      const int fd = cursor->log.get();
      auto bytes = read_log_bytes(fd, std::min(log_data_start(fd), cursor->sent), cursor->sent);
      if (!bytes) return fail(bytes.error());
      texts[i] = utf8_lossy(*bytes);
    } else if (shell) {
      auto text = read_log_text(log_path(*shell, streams[i]));
      if (!text) return fail(text.error());
      texts[i] = std::move(*text);
    }
  }
  send(std::move(texts[0]), std::move(texts[1]));
  socket->join("shell:" + shell_id);
  return {};
}

bool read_on_peer_log(const NativeHostState& state, const std::string& shell_id, OutputStream stream) {
  std::shared_ptr<LogCursor> cursor;
  if (auto cursors = state.peer_log_cursors->lock(kLogStreamsLockPoisoned)) {
    if (auto found = (*cursors)->find({shell_id, stream}); found != (*cursors)->end()) cursor = found->second;
  }
  if (!cursor) return false;
  auto threads = state.log_stream_threads;
  {
    std::lock_guard lock(threads->mutex);
    ++threads->running;
  }
  async::default_blocking_pool().post([state, shell_id, stream, cursor = std::move(cursor), threads] {
    StreamThreadExit exit{threads};
    if (!state.stopping->load()) send_new_output(state, {shell_id, stream}, *cursor, false);
  });
  return true;
}

void stop_log_streams(const NativeHostState& state) {
  {
    std::lock_guard reconcile(*state.log_stream_reconcile);
    if (auto streams = state.log_streams->lock(kLogStreamsLockPoisoned)) {
      for (auto& [key, stream] : **streams) stream.cancel.cancel();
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
