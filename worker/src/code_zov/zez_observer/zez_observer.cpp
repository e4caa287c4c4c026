/*
 * Keeps a connection to the hub alive, one generation after another, and turns its events into a
 * bounded queue. A detached thread per observer opens a client under a new epoch, waits until that
 * generation fails or the observer stops, pauses and tries again. The client's callbacks queue
 * items under the observer's mutex, and read() takes them out; callbacks carrying an old epoch are
 * ignored. A failure empties the queue, fills the waiting calls' slots and leaves a disconnect
 * item, while a stop leaves none and ends the thread.
 */
#include "code_zov/zez_observer/zez_observer.hpp"

#include <pthread.h>

#include <chrono>
#include <limits>
#include <system_error>
#include <thread>

#include "code_zov/values/json_values.hpp"
#include "code_zov/zez_observer/zez_io.hpp"
#include "zov/socketio/client.hpp"

namespace zov::worker {
namespace {

constexpr auto kHandshakeWait = std::chrono::seconds(5);
constexpr auto kRetryPause = std::chrono::seconds(1);
constexpr std::string_view kSocketioPath = "/zez_ws/socket.io";

// Compares against max - b, because a + b itself could wrap. With b = 10 and a = max - 5, a
// exceeds max - 10, so the result is max.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

constexpr std::string_view kChunkMethod = "zez.logs.chunk";

// The estimate of the item's object {"event", "epoch", "data"}, without building it.
std::uint64_t estimate_item(std::string_view event, const Json* data) {
  // The object, then its "event" and "epoch" members with their values. For "connect" this is 32 +
  // 108 + 101 = 241.
  std::uint64_t total = 32 + (64 + 5 + 32 + event.size()) + (64 + 5 + 32);
  return data ? saturating_add(total, saturating_add(64 + 4, estimate_json_bytes(*data))) : total;
}

// Measured first, since the next statement moves the event and the data away.
ZezItem make_item(std::string event, std::uint64_t epoch, std::optional<Json> data) {
  const std::uint64_t counted = estimate_item(event, data ? &*data : nullptr);
  return ZezItem{std::move(event), epoch, std::move(data), counted, {}};
}

// The pointer leads into `object` and is good only while that value lives unchanged. Null stands
// for both a missing member and a value that is no object.
const Json* member(const Json& object, std::string_view name) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(name);
  return it == object.end() ? nullptr : &*it;
}

// The shell of a "zez.logs.chunk" with a stream and a text, which chunks join under; empty for every
// other notification.
std::string chunk_key_of(const Json& notification) {
  const Json* method = member(notification, "method");
  const Json* params = member(notification, "params");
  if (method == nullptr || !method->is_string() || method->get_ref<const std::string&>() != kChunkMethod ||
      params == nullptr)
    return {};
  const Json* shell_id = member(*params, "shell_id");
  const Json* stream = member(*params, "stream");
  const Json* chunk = member(*params, "chunk");
  if (shell_id == nullptr || !shell_id->is_string() || stream == nullptr || !stream->is_string() ||
      chunk == nullptr || !chunk->is_string())
    return {};
  // The prefix keeps the key non-empty even for an empty shell id; an empty key would mean that
  // the item is no chunk.
  return "shell:" + shell_id->get_ref<const std::string&>();
}

// Only for notifications to which chunk_key_of gave a key: at() throws when a member is missing.
const std::string& chunk_stream(const Json& notification) {
  return notification.at("params").at("stream").get_ref<const std::string&>();
}

// The work guard keeps run() from returning while no client has anything to do. With a single
// thread in run(), the handlers on this context run one at a time.
struct ZezIo {
  asio::io_context context;
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(context);
  ZezIo() {
    std::thread([this] { context.run(); }).detach();
  }
};

// With the event's arguments: the single plain JSON argument, or why there is none.
Result<Json> take_single_json_argument(const Json& args) {
  if (!args.is_array() || args.size() != 1 || json_holds_binary(args))
    return fail("ZEZ requires one JSON event argument");
  if (estimate_json_bytes(args[0]) > kZezByteLimit) return fail("ZEZ event exceeds observer byte limit");
  return args[0];
}

// Storing the client ends the handshake wait in observe() and opens the way for call(). The
// connect item is queued under the same lock, so a reader that sees it finds the client already
// set, unless the generation has failed since.
void on_zez_connect(const std::shared_ptr<ZezObserver>& observer, std::uint64_t epoch,
                    std::shared_ptr<socketio::Client> client) {
  std::lock_guard lock(observer->mu);
  if (observer->stopped || observer->failed || epoch != observer->epoch) return;
  observer->client = std::move(client);
  observer->push_item_locked(make_item("connect", epoch, std::nullopt));
  observer->changed.notify_all();
}

void on_zez_notification(const std::shared_ptr<ZezObserver>& observer, std::uint64_t epoch, const Json& args) {
  // Checked before the lock is taken, because fail_generation locks the same mutex itself. An
  // unusable argument ends the whole generation instead of being skipped.
  auto argument = take_single_json_argument(args);
  if (!argument) return observer->fail_generation(epoch, argument.error().message());
  std::lock_guard lock(observer->mu);
  if (observer->stopped || observer->failed || epoch != observer->epoch) return;
  observer->push_notification_locked(std::move(*argument));
  observer->changed.notify_all();
}

// Success needs nothing here, as the on_connect callback takes over. Only a failure is reported,
// so that observe() need not sit out the handshake wait.
asio::awaitable<void> connect_generation(std::shared_ptr<socketio::Client> client, std::weak_ptr<ZezObserver> weak,
                                         std::uint64_t epoch) {
  auto connected = co_await client->connect();
  if (connected) co_return;
  if (auto observer = weak.lock())
    observer->fail_generation(epoch, "ZEZ connect failed: " + connected.error().message());
}

asio::awaitable<void> disconnect_client(std::shared_ptr<socketio::Client> client) { co_await client->disconnect(); }

socketio::ClientOptions client_options(const std::string& url, const std::string& token) {
  const std::string address = zez_socketio_address(url);
  socketio::ClientOptions options;
  // Splits the address at the first slash after the scheme's "://". A server under /app yields its
  // scheme and host as the url and /app/zez_ws/socket.io/ as the path.
  const auto scheme_end = address.find("://");
  const auto path_start = scheme_end == std::string::npos ? std::string::npos : address.find('/', scheme_end + 3);
  options.url = address.substr(0, path_start);
  options.path = path_start == std::string::npos ? "/" : address.substr(path_start);
  options.nsp = "/zez";
  options.auth = Json(Json::value_t::discarded);  // no auth payload: a dashboard client
  // The client must not reconnect by itself: each connection needs its own epoch, which only
  // observe() hands out.
  options.reconnect = false;
  options.retry_first_connect = false;
  options.headers.emplace_back("authorization", "Bearer " + token);
  return options;
}

void observe(const std::shared_ptr<ZezObserver>& observer, const std::string& url, const std::string& token) {
  for (;;) {
    std::uint64_t epoch = 0;
    {
      // From this step on, late callbacks of the previous generation no longer match the epoch.
      // The client handle is already null here, since the failure that ended that generation reset
      // it.
      std::lock_guard lock(observer->mu);
      if (observer->stopped) return;
      epoch = ++observer->epoch;
      observer->failed = false;
    }
    std::weak_ptr<ZezObserver> weak = observer;
    auto client = std::make_shared<socketio::Client>(zez_client_executor(), client_options(url, token));
    // Weak, because the client stores this callback: a strong handle inside it would keep the
    // client alive for good.
    std::weak_ptr<socketio::Client> weak_client = client;
    client->on_connect([weak, weak_client, epoch] {
      auto self = weak.lock();
      auto handle = weak_client.lock();
      if (self && handle) on_zez_connect(self, epoch, std::move(handle));
    });
    client->on("zez_notification", [weak, epoch](Json args, socketio::ClientAck) {
      if (auto self = weak.lock()) on_zez_notification(self, epoch, args);
    });
    // The disconnect that observe() itself requests later may also land here; by then the
    // generation has failed, so fail_generation ignores it.
    client->on_disconnect([weak, epoch](const std::string& reason) {
      auto self = weak.lock();
      if (!self) return;
      const bool broken = reason == "transport error" || reason == "parse error";
      self->fail_generation(epoch, broken ? "ZEZ transport error" : "ZEZ disconnected");
    });
    asio::co_spawn(zez_client_executor(), connect_generation(client, weak, epoch), asio::detached);
    {
      // Waits up to 5 s for a connection, a failure or a stop, and fails the generation if none
      // comes. The second wait then lasts as long as the generation lives; queued items also
      // signal `changed`, but its predicate sends the thread back to sleep.
      std::unique_lock lock(observer->mu);
      const bool answered = observer->changed.wait_for(
          lock, kHandshakeWait, [&] { return observer->stopped || observer->failed || observer->client; });
      if (!answered && !observer->stopped) {
        observer->fail_generation_locked("ZEZ namespace handshake timed out");
        observer->changed.notify_all();
      }
      observer->changed.wait(lock, [&] { return observer->stopped || observer->failed; });
    }
    // The coroutine takes over this thread's handle, so the client lives until its disconnect has
    // finished.
    asio::co_spawn(zez_client_executor(), disconnect_client(std::move(client)), asio::detached);
    std::unique_lock lock(observer->mu);
    // The pause keeps a refusing server from being tried in a tight loop. A stop cuts it short,
    // and the loop's first check then returns.
    if (!observer->stopped) observer->changed.wait_for(lock, kRetryPause, [&] { return observer->stopped; });
  }
}

// Takes its arguments by value because the thread is detached and outlives start(). An exception
// leaving a thread's function would end the process, hence the catch.
void run_zez_observer(std::shared_ptr<ZezObserver> observer, std::string url, std::string token) {
  try {
    observe(observer, url, token);
  } catch (const std::exception& fault) {
    // The observer cannot go on: its readers and calls must not wait for it.
    std::lock_guard lock(observer->mu);
    // Set before the failure, so that no disconnect item is queued and read() returns nothing.
    observer->stopped = true;
    observer->fail_generation_locked(std::string("ZEZ observer failed: ") + fault.what());
    observer->changed.notify_all();
  }
}

}  // namespace

asio::any_io_executor zez_client_executor() {
  static ZezIo* io = new ZezIo();  // never destroyed: client handles may outlive every observer
  return io->context.get_executor();
}

// Numbers, booleans and null count 32. {"a": "xy"} gives 32 + (64 + 1) + (32 + 2) = 131. Binary
// values also count just 32 whatever their length, so the receiving paths refuse them before
// measuring.
std::uint64_t estimate_json_bytes(const Json& value) {
  std::uint64_t total = 32;
  if (value.is_string()) return saturating_add(total, value.get_ref<const std::string&>().size());
  if (value.is_array()) {
    for (const auto& item : value) total = saturating_add(total, estimate_json_bytes(item));
  } else if (value.is_object()) {
    for (const auto& [key, item] : value.items())
      total = saturating_add(saturating_add(total, 64 + key.size()), estimate_json_bytes(item));
  }
  return total;
}

bool json_holds_binary(const Json& value) {
  if (value.is_binary()) return true;
  if (value.is_array() || value.is_object())
    for (const auto& item : value)
      if (json_holds_binary(item)) return true;
  return false;
}

// The result ends in exactly one slash, and the socket.io path is not added twice: /app// and
// /app/zez_ws/socket.io both give /app/zez_ws/socket.io/.
std::string zez_socketio_address(std::string url) {
  while (url.ends_with('/')) url.pop_back();
  return url + (url.ends_with(kSocketioPath) ? "/" : std::string(kSocketioPath) + "/");
}

ServiceValue ZezItem::to_value() const {
  ValueMap entries{{"event", event}, {"epoch", ServiceValue(epoch)}};
  if (data) entries.emplace_back("data", service_value_from_json(*data));
  return ServiceValue(std::move(entries));
}

// Does not signal `changed`; each caller must do so afterwards. Unread items are discarded, and
// open_chunks must go with them because its pointers lead into the queue.
void ZezObserver::fail_generation_locked(const std::string& message) {
  failed = true;
  client.reset();
  items.clear();
  open_chunks.clear();
  item_bytes = 0;
  for (auto& [id, slot] : pending_calls) {
    std::lock_guard lock(slot->mu);
    if (!slot->filled) {
      slot->error = message;
      slot->filled = true;
      slot->ready.notify_all();
    }
  }
  pending_calls.clear();
  // The disconnect item is pushed directly, past the bounds, so a reader learns of the failure
  // however full the queue was. After a stop it is left out, as readers return on `stopped`
  // instead.
  if (!stopped) {
    ZezItem item = make_item("disconnect", epoch, Json(message));
    item.counted = 0;  // outside both bounds
    items.push_back(std::move(item));
  }
}

// Reports from old generations and repeated reports are dropped here, so a generation queues one
// disconnect item at most.
void ZezObserver::fail_generation(std::uint64_t failing, const std::string& message) {
  std::lock_guard lock(mu);
  if (failing != epoch || stopped || failed) return;
  fail_generation_locked(message);
  changed.notify_all();
}

void ZezObserver::push_item_locked(ZezItem item) {
  // Nothing joins a chunk queued before another item, nor one of its shell's other stream: the order
  // of a shell's notifications holds.
  if (item.chunk_key.empty()) open_chunks.clear();
  // The last test matters for a saturated estimate: with 100 bytes queued, adding the maximum
  // wraps round to 99 and would pass the second test.
  if (items.size() < kZezMaxItems && item_bytes + item.counted <= kZezByteLimit && item.counted <= kZezByteLimit) {
    item_bytes += item.counted;
    items.push_back(std::move(item));
    // The pointer stays good because a deque does not move its elements when others are pushed or
    // popped at its ends. A chunk of the shell's other stream replaces the entry, so stdout,
    // stderr, stdout stay three items.
    if (!items.back().chunk_key.empty()) open_chunks[items.back().chunk_key] = &items.back();
    return;
  }
  // Dropped, and counted in the overflow item at the queue's end, outside both bounds: one per run of
  // drops, so they never outnumber the other items by more than one.
  open_chunks.clear();
  // Three drops in a row leave one overflow item with the data 3.
  if (!items.empty() && items.back().event == "overflow") {
    auto& dropped = *items.back().data;
    dropped = dropped.get<std::uint64_t>() + 1;
    return;
  }
  ZezItem overflow = make_item("overflow", epoch, Json(std::uint64_t{1}));
  overflow.counted = 0;
  items.push_back(std::move(overflow));
}

void ZezObserver::push_notification_locked(Json notification) {
  std::string key = chunk_key_of(notification);
  auto open = key.empty() ? open_chunks.end() : open_chunks.find(key);
  if (open != open_chunks.end() && chunk_stream(*open->second->data) == chunk_stream(notification)) {
    // The joined chunk is the new notification with both texts: the same estimate, plus the old text.
    ZezItem& queued = *open->second;
    // `text` refers into the queued item, so it must be moved out before that item's data is
    // replaced below.
    auto& text = (*queued.data)["params"]["chunk"].get_ref<std::string&>();
    // Say the queue holds 2000 bytes, 500 of them this item with a text of 100. A new chunk
    // estimated at 480 makes the joined item 580 and the queue 2080.
    const std::uint64_t joined = saturating_add(estimate_item(queued.event, &notification), text.size());
    if (item_bytes - queued.counted + joined <= kZezByteLimit) {
      auto& chunk = notification["params"]["chunk"];
      text += chunk.get_ref<const std::string&>();
      chunk = std::move(text);
      // The item keeps its place in the queue and takes the newer notification's other members.
      // Joining adds no item, so it works even when the item limit is reached.
      queued.data = std::move(notification);
      item_bytes = item_bytes - queued.counted + joined;
      queued.counted = joined;
      return;
    }
  }
  // Also reached when a join would not fit. The separate item would need still more bytes, so
  // push_item_locked then counts it as dropped.
  ZezItem item = make_item("notification", epoch, std::move(notification));
  item.chunk_key = std::move(key);
  push_item_locked(std::move(item));
}

// The queue must not be empty.
ZezItem ZezObserver::pop_item_locked() {
  auto open = open_chunks.find(items.front().chunk_key);
  // The shell's entry may already point to a later chunk, which must stay open for joining; only
  // an entry for this very item goes.
  if (open != open_chunks.end() && open->second == &items.front()) open_chunks.erase(open);
  ZezItem item = std::move(items.front());
  items.pop_front();
  item_bytes -= std::min(item_bytes, item.counted);
  return item;
}

ZezObserverSlot::ZezObserverSlot(std::string token) : token_(std::move(token)) {}

// Does not wait for the observer's thread, which holds its own reference and ends by itself.
ZezObserverSlot::~ZezObserverSlot() { stop(); }

Result<void> ZezObserverSlot::start(const std::string& url) {
  if (!url.starts_with("http://") && !url.starts_with("https://")) return fail("invalid ZEZ URL");
  // Held while the thread is created, so two concurrent starts cannot both succeed.
  std::lock_guard lock(mu_);
  if (observer_) return fail("ZEZ observer already started");
  auto observer = std::make_shared<ZezObserver>();
  try {
    std::thread thread(run_zez_observer, observer, url, token_);
    // Linux allows thread names of at most 15 characters, which this one fills exactly.
    pthread_setname_np(thread.native_handle(), "code-zov-zez-ob");
    thread.detach();
  } catch (const std::system_error& error) {
    return fail(error.what());
  }
  // Stored only once the thread runs, so a failed start leaves the slot empty and may be repeated.
  observer_ = std::move(observer);
  return {};
}

void ZezObserverSlot::stop() {
  std::shared_ptr<ZezObserver> observer;
  {
    // The observer is taken out under mu_, which is released before the observer's own mutex is
    // locked. A second stop finds nothing and returns.
    std::lock_guard lock(mu_);
    observer = std::move(observer_);
  }
  if (!observer) return;
  std::lock_guard lock(observer->mu);
  observer->stopped = true;
  observer->fail_generation_locked(kZezStopped);
  // Wakes blocked readers as well as the observer's thread.
  observer->changed.notify_all();
}

// The returned reference keeps the observer alive for a caller even if stop() empties the slot
// meanwhile.
Result<std::shared_ptr<ZezObserver>> ZezObserverSlot::current() {
  std::lock_guard lock(mu_);
  if (!observer_) return fail(kZezStopped);
  return observer_;
}

Result<std::optional<ZezItem>> ZezObserverSlot::read() {
  auto observer = current();
  if (!observer) return fail(observer.error());
  auto& self = **observer;
  std::unique_lock lock(self.mu);
  // A stop wins over queued items. With several readers, each item goes to just one of them.
  self.changed.wait(lock, [&] { return self.stopped || !self.items.empty(); });
  if (self.stopped) return std::optional<ZezItem>();
  return std::optional<ZezItem>(self.pop_item_locked());
}

// An epoch that is no longer current changes nothing and still counts as success. Otherwise the
// reader gets a disconnect item, and observe() opens the next generation after its pause.
Result<void> ZezObserverSlot::reconnect(std::uint64_t epoch) {
  auto observer = current();
  if (!observer) return fail(observer.error());
  (*observer)->fail_generation(epoch, "ZEZ snapshot failed; reconnect required");
  return {};
}

}  // namespace zov::worker
