#pragma once
// The observer of the server's velmor hub: one socket.io client of its /zez namespace, driven by the
// app through the Bridge. Every connection attempt is a generation with its own epoch; what the app
// reads is a bounded queue of connect, notification, overflow and disconnect items, and every request
// names the epoch it belongs to.
//
// A busy shell costs the queue bytes, not items: a log chunk joins the shell's unread chunk of the
// same stream while nothing but other shells' chunks has been queued after it. What the queue
// cannot take is dropped and counted in an overflow item, after which the app catches up (log growth
// from the logs, shells from a snapshot) on the same connection.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "code_zov/values/service_value.hpp"
#include "zov/core/error.hpp"
#include "zov/core/json.hpp"

namespace zov::socketio {
class Client;
}

namespace zov::worker {

inline constexpr std::size_t kZezMaxItems = 256;
inline constexpr std::uint64_t kZezByteLimit = 8'388'608;
inline constexpr std::uint64_t kZezRequestLimit = 65'536;
inline constexpr std::size_t kZezMaxCalls = 16;

inline constexpr const char* kZezStopped = "ZEZ observer stopped";

// The size every bound of the observer counts: 32 per value, plus string bytes, plus 64 and the
// key's bytes per object member; additions saturate.
std::uint64_t estimate_json_bytes(const Json& value);

// Whether a byte string (a socket.io binary attachment) sits anywhere in the value.
bool json_holds_binary(const Json& value);

// The engine.io address of the hub's /zez namespace under `url`.
std::string zez_socketio_address(std::string url);

struct ZezItem {
  std::string event;  // "connect", "notification", "overflow" or "disconnect"
  std::uint64_t epoch = 0;
  std::optional<Json> data;  // an overflow's: how many notifications were dropped
  std::uint64_t counted = 0;  // what it adds to the queue's bytes (0 for overflow and disconnect items)
  std::string chunk_key;      // a log chunk's shell; empty for every other item

  // {"event", "epoch", "data"} in that order.
  ServiceValue to_value() const;
};

// The reply of one call: the response, or an error text.
struct ZezReplySlot {
  std::mutex mu;
  std::condition_variable ready;
  std::optional<Json> response;
  std::optional<std::string> error;
  bool filled = false;
};

struct ZezObserver {
  std::mutex mu;
  std::condition_variable changed;  // always signalled to every waiter
  std::deque<ZezItem> items;
  std::uint64_t item_bytes = 0;
  // Each shell's last queued chunk, which its next chunk of the same stream joins, by `chunk_key`.
  // Entries go when their item is read, when anything but a chunk is queued, and when the queue is
  // emptied.
  std::map<std::string, ZezItem*> open_chunks;
  std::shared_ptr<socketio::Client> client;
  std::map<std::uint64_t, std::shared_ptr<ZezReplySlot>> pending_calls;
  std::uint64_t epoch = 0;
  std::uint64_t next_request_id = 0;
  bool stopped = false;
  bool failed = false;

  // With `mu` held: the current generation fails with `message`.
  void fail_generation_locked(const std::string& message);
  // The generation `epoch` fails, if it is still the current, live one.
  void fail_generation(std::uint64_t epoch, const std::string& message);
  // With `mu` held: queues the item within the bounds, or drops it into an overflow item.
  void push_item_locked(ZezItem item);
  // With `mu` held: queues a notification of the current generation, a log chunk joining the
  // unread one of its shell and stream.
  void push_notification_locked(Json notification);
  // With `mu` held: the oldest item, out of the queue.
  ZezItem pop_item_locked();
};

class ZezObserverSlot {
 public:
  // `token`: the worker's own, which the server's hub path admits (a bearer on the handshake).
  explicit ZezObserverSlot(std::string token);
  ~ZezObserverSlot();
  ZezObserverSlot(const ZezObserverSlot&) = delete;
  ZezObserverSlot& operator=(const ZezObserverSlot&) = delete;

  Result<void> start(const std::string& url);
  void stop();
  Result<std::shared_ptr<ZezObserver>> current();
  // Blocks for the next item; nothing once the observer is stopped.
  Result<std::optional<ZezItem>> read();
  Result<void> reconnect(std::uint64_t epoch);
  // One JSON-RPC request to the hub on the generation `epoch`, waiting at most 10 s for its answer.
  Result<Json> call(std::uint64_t epoch, const Json& request);

 private:
  std::mutex mu_;
  std::shared_ptr<ZezObserver> observer_;
  std::string token_;
};

}  // namespace zov::worker
