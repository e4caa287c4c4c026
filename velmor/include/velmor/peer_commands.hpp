#pragma once
// The peer client's channels, and the command channel through which every emit and the disconnect
// reach the connection thread, which serves them one at a time in arrival order.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>

#include "velmor/peer_requests.hpp"
#include "zov/core/error.hpp"
#include "zov/core/json.hpp"

namespace zov::velmor::peer {

// Unbounded FIFO channels: any number of senders, one receiver.
template <class T>
struct ChannelState {
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<T> items;
  std::size_t senders = 0;
  bool receiver_alive = true;
};

template <class T>
class Sender {
 public:
  explicit Sender(std::shared_ptr<ChannelState<T>> state) : state_(std::move(state)) {
    std::lock_guard lock(state_->mutex);
    ++state_->senders;
  }
  Sender(const Sender& other) : Sender(other.state_) {}
  Sender(Sender&& other) noexcept : state_(std::move(other.state_)) {}
  Sender& operator=(const Sender&) = delete;
  Sender& operator=(Sender&&) = delete;
  ~Sender() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    if (--state_->senders == 0) state_->ready.notify_all();
  }

  // False when the receiver is gone; the value is dropped then.
  bool send(T value) const {
    std::lock_guard lock(state_->mutex);
    if (!state_->receiver_alive) return false;
    state_->items.push_back(std::move(value));
    state_->ready.notify_one();
    return true;
  }

 private:
  std::shared_ptr<ChannelState<T>> state_;
};

template <class T>
class Receiver {
 public:
  explicit Receiver(std::shared_ptr<ChannelState<T>> state) : state_(std::move(state)) {}
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&&) = delete;
  // What is still queued is dropped, so senders waiting on a reply inside it learn it never comes.
  ~Receiver() {
    if (!state_) return;
    std::deque<T> left;
    std::lock_guard lock(state_->mutex);
    state_->receiver_alive = false;
    left.swap(state_->items);
  }

  // Nothing once every sender is gone and nothing is left.
  std::optional<T> recv() {
    std::unique_lock lock(state_->mutex);
    state_->ready.wait(lock, [&] { return !state_->items.empty() || state_->senders == 0; });
    if (state_->items.empty()) return std::nullopt;
    T value = std::move(state_->items.front());
    state_->items.pop_front();
    return value;
  }

  std::size_t queued() const {
    std::lock_guard lock(state_->mutex);
    return state_->items.size();
  }

 private:
  std::shared_ptr<ChannelState<T>> state_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel() {
  auto state = std::make_shared<ChannelState<T>>();
  return {Sender<T>(state), Receiver<T>(state)};
}

// Success, or the error text of a command.
using Reply = Result<void>;

struct EmitCommand {
  ZezJsonRpcNotification notification;
  Sender<Reply> reply;
};
struct DisconnectCommand {
  Sender<Reply> reply;
};
using PeerCommand = std::variant<EmitCommand, DisconnectCommand>;
using CommandSender = Sender<PeerCommand>;

// Queue the command and wait for its reply.
Result<void> peer_emit(const CommandSender& commands, ZezJsonRpcNotification notification);
Result<void> peer_disconnect(const CommandSender& commands);

// The connection as the connection thread uses it.
struct PeerLink {
  std::function<Result<void>(const Json& notification)> emit;  // the error is the client's text
  std::function<void()> disconnect;
};

// Serves the commands in arrival order until a Disconnect was served or every sender is gone (then
// it disconnects too). Commands still queued get no reply until the receiver is dropped.
void serve_peer_commands(Receiver<PeerCommand>& commands, const PeerLink& link);

}  // namespace zov::velmor::peer
