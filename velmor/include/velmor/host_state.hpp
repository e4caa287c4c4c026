#pragma once
// What every hub handler, the /zez namespace and the stop share. Copies share the cells.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "velmor/guarded.hpp"
#include "velmor/manager.hpp"
#include "velmor/output.hpp"
#include "zov/core/fd.hpp"
#include "zov/socketio/server.hpp"

namespace zov::velmor {

inline constexpr const char* kPeersLockPoisoned = "native host peers lock poisoned";
inline constexpr const char* kLogSubscriptionsLockPoisoned = "native host log subscriptions lock poisoned";
inline constexpr const char* kLogStreamsLockPoisoned = "native host log streams lock poisoned";

inline constexpr std::string_view kZezNamespace = "/zez";
inline constexpr std::string_view kPeersRoom = "zez:peers";
inline constexpr std::string_view kDashboardRoom = "zez:dashboard";

// One streamed log: a shell's stdout or stderr.
using LogStreamKey = std::pair<std::string, OutputStream>;

// How far a followed log has been sent to its room, on a character's boundary. A socket that opens
// the log is sent what lies before it and joins the room while holding the lock, so that no byte
// falls between the two and none comes twice.
struct LogCursor {
  std::mutex mutex;
  Fd log;  // read by offset
  std::uint64_t sent = 0;
};

// A followed log's stream thread: cancelling its subscription ends it.
struct LogStream {
  SubscriptionCancel cancel;
  std::shared_ptr<LogCursor> cursor;
};

// The log-stream threads and the reads of peers' logs still running; the stop waits for them, so
// that none outlives the socket.io server it emits on.
struct LogStreamThreads {
  std::mutex mutex;
  std::condition_variable idle;
  std::size_t running = 0;
};

struct NativeHostState {
  NativeManager manager;
  std::string api_token;  // 64 lower-case hex digits
  std::string base_url;   // "http://" + bound address
  std::shared_ptr<Guarded<std::set<std::string>>> peers = std::make_shared<Guarded<std::set<std::string>>>();
  // Socket id -> the shells whose logs that socket follows: one, unless it follows more on purpose.
  std::shared_ptr<Guarded<std::map<std::string, std::set<std::string>>>> log_subscriptions =
      std::make_shared<Guarded<std::map<std::string, std::set<std::string>>>>();
  // A present key has a running stream thread; cancelling its subscription ends that thread.
  std::shared_ptr<Guarded<std::map<LogStreamKey, LogStream>>> log_streams =
      std::make_shared<Guarded<std::map<LogStreamKey, LogStream>>>();
  // The followed logs of shells a peer runs: the peer's chunks tell that the log grew, and the hub
  // reads on from the cursor.
  std::shared_ptr<Guarded<std::map<LogStreamKey, std::shared_ptr<LogCursor>>>> peer_log_cursors =
      std::make_shared<Guarded<std::map<LogStreamKey, std::shared_ptr<LogCursor>>>>();
  // Reconciles run one at a time, so a key never gets two stream threads.
  std::shared_ptr<std::mutex> log_stream_reconcile = std::make_shared<std::mutex>();
  std::shared_ptr<LogStreamThreads> log_stream_threads = std::make_shared<LogStreamThreads>();
  std::shared_ptr<std::atomic<std::uint64_t>> peer_notifications_received =
      std::make_shared<std::atomic<std::uint64_t>>(0);
  std::shared_ptr<std::atomic<bool>> stopping = std::make_shared<std::atomic<bool>>(false);
  std::optional<socketio::Server> io;
  bool require_auth = true;
  // Browser origins besides the hub's own that may upgrade or change state (the server's, when it bridges).
  std::vector<std::string> allowed_origins;
};

// The peer set; a broken lock reads as empty and makes writes no-ops.
void add_peer(const NativeHostState& state, const std::string& socket_id);
void forget_peer(const NativeHostState& state, const std::string& socket_id);
bool is_peer(const NativeHostState& state, const std::string& socket_id);
std::size_t peer_count(const NativeHostState& state);

// The hub's own origin (its base URL) or one the server added.
bool origin_allowed(const NativeHostState& state, std::string_view origin);

}  // namespace zov::velmor
