#pragma once
// A counting semaphore with FIFO waiters, for bounding concurrent work.

#include <cstddef>
#include <memory>
#include <optional>

#include "zov/async/asio.hpp"

namespace zov::async {

namespace detail {
struct SemaphoreState;
}

// One permit; gives it back when destroyed. It may outlive its Semaphore.
class Permit {
 public:
  Permit(Permit&&) noexcept = default;
  Permit& operator=(Permit&& other) noexcept;
  ~Permit();

 private:
  friend struct detail::SemaphoreState;
  explicit Permit(std::shared_ptr<detail::SemaphoreState> state) : state_(std::move(state)) {}

  std::shared_ptr<detail::SemaphoreState> state_;
};

class Semaphore {
 public:
  explicit Semaphore(std::size_t permits);
  // Closes: pending acquires give nullopt.
  ~Semaphore();
  Semaphore(const Semaphore&) = delete;
  Semaphore& operator=(const Semaphore&) = delete;

  // Waits its turn (first come, first served); nullopt once closed.
  asio::awaitable<std::optional<Permit>> acquire();
  // A permit if one is free now; nullopt when none is or when closed.
  std::optional<Permit> try_acquire();
  // Every pending and later acquire gives nullopt. Permits already out stay valid.
  void close();
  bool is_closed() const;
  std::size_t available() const;
  // Acquires suspended in the queue.
  std::size_t waiting() const;

 private:
  std::shared_ptr<detail::SemaphoreState> state_;
};

}  // namespace zov::async
