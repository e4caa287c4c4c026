#pragma once
// Intents from one app's worker to another's, and "app.open", over the workers' pipes.

#include <expected>
#include <map>
#include <variant>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "pipe/app_worker_pipe_bridge.hpp"
#include "zov/async/oneshot.hpp"
#include "zov/async/semaphore.hpp"

namespace zov::server {

inline constexpr std::size_t kIntentsInFlight = 16;
inline constexpr std::size_t kIntentPendingDeliveries = 16;

// What wakes a waiting delivery: the target's reply, or the sender's own pipe closing.
struct CallerClosed {};
using DeliveryWake = std::variant<pipe::PipeEnvelope, CallerClosed>;

// The sending end of a delivery's reply channel, reachable from the target (reply, close) and
// from the sender (close); whoever comes first uses it.
class DeliverySlot {
 public:
  explicit DeliverySlot(async::OneshotSender<DeliveryWake> sender) : sender_(std::move(sender)) {}
  void send(DeliveryWake wake);
  // The waiting delivery then sees the channel closed.
  void drop();

 private:
  std::mutex mutex_;
  std::optional<async::OneshotSender<DeliveryWake>> sender_;
};

struct AppIntentTarget {
  std::string scope;
  std::string app_id;
  std::string shell_id;
  SharedPipeSink writer;

  std::mutex mutex;  // guards closed, pending and watchers
  bool closed = false;
  std::map<std::string, std::shared_ptr<DeliverySlot>> pending;
  // Deliveries this worker sent and waits for; woken when it closes.
  std::vector<std::weak_ptr<DeliverySlot>> watchers;
  async::Semaphore permits{kIntentsInFlight};
};

std::shared_ptr<AppIntentTarget> register_intent_target(const std::string& scope, const std::string& app_id,
                                                        const std::string& shell_id, SharedPipeSink writer);
void close_intent_target(AppIntentTarget& target);
// Closes the target and removes its registry entry unless a newer target holds the key.
void update_live_pipe_target(const std::shared_ptr<AppIntentTarget>& target);
Result<std::shared_ptr<AppIntentTarget>> find_intent_target(const std::string& scope, const std::string& app_id);
// True when the envelope completed a delivery pending at this target.
bool accept_intent_reply(AppIntentTarget& target, const pipe::PipeEnvelope& envelope);

// The standard reason phrase of an HTTP status, "<unknown status code>" when it has none.
std::string_view status_reason_phrase(unsigned status);

// method: "app.open" or "app.intent.dispatch". A failure is the text sent back as the error message.
asio::awaitable<std::expected<Json, std::string>> deliver_app_intent(std::shared_ptr<AppIntentTarget> sender,
                                                                     SharedState state, pipe::PipeEnvelope request,
                                                                     std::string method);

}  // namespace zov::server
