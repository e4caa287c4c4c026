#pragma once
// How long a request body that has begun may take: every window (the server's header timeout) must
// bring at least the minimum rate's worth of bytes, so a body that trickles in ends at the close of
// its window rather than holding its buffer for as long as a byte comes now and then.

#include <chrono>
#include <cstddef>

namespace zov::http {

class BodyPace {
 public:
  using Clock = std::chrono::steady_clock;

  BodyPace(Clock::duration window, std::size_t min_bytes_per_second, Clock::time_point began)
      : window_(window),
        window_bytes_(static_cast<std::size_t>(
            std::chrono::duration_cast<std::chrono::milliseconds>(window).count() * min_bytes_per_second / 1000)),
        window_began_(began) {}

  // The body has reached `total` bytes.
  void received(std::size_t total, Clock::time_point now) {
    if (total - counted_ >= window_bytes_) restart(total, now);
  }

  // A new window from `now`: the wait before it was the server's, not the peer's.
  void restart(std::size_t total, Clock::time_point now) {
    counted_ = total;
    window_began_ = now;
  }

  // The end of the current window: by then it must have brought its share, or the body took too long.
  Clock::time_point deadline() const { return window_began_ + window_; }

 private:
  Clock::duration window_;
  std::size_t window_bytes_;
  Clock::time_point window_began_;
  std::size_t counted_ = 0;  // the body's bytes when the current window began
};

}  // namespace zov::http
