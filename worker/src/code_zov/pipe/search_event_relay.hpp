#pragma once
// The notifications of the search jobs a page started, relayed from the pipe straight to the page's
// socket: the app only passes them on, and a search's hundreds of result pages would otherwise
// become interpreter objects on the pipe's thread and be converted again for the socket on the
// app's loop. Each result page is trimmed to the rows the page reads; every other notification goes
// as it came. They leave in their order, as one notification of at most kRelayBatchEvents events,
// when the pipe has nothing more to read or the batch is full. A job's end still reaches the app,
// which keeps the jobs it may cancel; the route ends with it.

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "code_zov/values/service_value.hpp"
#include "zov/core/error.hpp"

namespace zov::worker {

class NativeSocketRegistry;

inline constexpr std::size_t kRelayBatchEvents = 200;
// The frame bytes a batch gathers before it goes, well below the page's payload limit.
inline constexpr std::size_t kRelayBatchBytes = 1 << 20;
// The error that stands in for one result page the service could not encode: the job goes on.
inline constexpr std::string_view kPageErrorCode = "protocol.encodeFailed";

// Where one job's events go: `event` on socket room `room` of namespace `nsp`, as JSON-RPC
// notifications `method` whose params are {"events": [{"method", "params"}, ...]}.
struct RelayRoute {
  std::string nsp;
  std::string room;
  std::string event;
  std::string method;
};

// A content search's result page as the page reads it: {"files": [{relativePath, sourceSha256,
// matches}]}, each match the row [lineNumber, columnNumber, byteLength, snippet, markStart, markEnd,
// startByte] (its length and place in bytes of the line, the marked part's in bytes of the snippet,
// its first byte in the file, nil without an edit target), `sourceSha256` the first edit target's.
// The texts are moved out of `result`.
Result<ServiceValue> trim_result_page(ServiceValue& result);

class SearchEventRelay {
 public:
  explicit SearchEventRelay(std::shared_ptr<NativeSocketRegistry> sockets);

  // The app's side, before the job's start request leaves; any thread.
  void open(std::string op_id, RelayRoute route);
  // The events not yet sent go with it.
  void close(const std::string& op_id);

  // The pipe reader's side. Whether a frame whose scalar envelope fields are `header` is one of a
  // routed job's notifications.
  bool wants(const ValueMap& header);
  // Queues the notification, `frame_bytes` long on the pipe; gives it back when the app must see
  // it too (the job's end).
  std::optional<ServiceValue> take(ServiceValue envelope, std::size_t frame_bytes);
  bool has_pending();
  // Sends every queued batch.
  void flush();

 private:
  struct Batch {
    RelayRoute route;
    ValueArray events;
    std::size_t bytes = 0;
  };
  using Batches = std::map<std::string, Batch>;

  void send(Batch batch);

  std::shared_ptr<NativeSocketRegistry> sockets_;
  std::mutex mu_;
  std::map<std::string, RelayRoute, std::less<>> routes_;
  // By op id; a job's events are in its batch in their order, jobs are independent of each other.
  Batches pending_;
};

}  // namespace zov::worker
