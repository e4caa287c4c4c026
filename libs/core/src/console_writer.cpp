#include "zov/core/console_writer.hpp"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace zov {

ConsoleWriter::ConsoleWriter(int fd, std::size_t capacity, Notice notice)
    : fd_(fd), capacity_(capacity), notice_(std::move(notice)) {
  thread_ = std::thread([this] { run(); });
}

ConsoleWriter::~ConsoleWriter() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_one();
  thread_.join();
}

void ConsoleWriter::push(std::string_view line) {
  bool wake = false;
  {
    std::lock_guard lock(mutex_);
    // Once a line was dropped, later ones are too until the writer reports the gap: the notice
    // then stands exactly where the lines are missing. An empty buffer takes a line of any size.
    if (dropped_ > 0 || (!pending_.empty() && pending_.size() + line.size() > capacity_)) {
      ++dropped_;
      return;
    }
    pending_.append(line);
    ++pushed_;
    wake = std::exchange(idle_, false);
  }
  if (wake) wake_.notify_one();
}

bool ConsoleWriter::flush(std::chrono::milliseconds bound) {
  std::unique_lock lock(mutex_);
  const std::uint64_t target = pushed_ + (dropped_ > 0 ? 1 : 0);
  return written_.wait_for(lock, bound, [&] { return done_ >= target; });
}

void ConsoleWriter::run() {
  // A reader that went away must cost the lines, not the process: the write then fails with EPIPE.
  sigset_t pipe_signal;
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);

  std::string batch;
  std::unique_lock lock(mutex_);
  for (;;) {
    while (pending_.empty() && dropped_ == 0 && !stopping_) {
      idle_ = true;
      wake_.wait(lock);
    }
    idle_ = false;
    if (pending_.empty() && dropped_ == 0) return;  // stopping, all written
    batch.swap(pending_);
    const std::uint64_t dropped = std::exchange(dropped_, 0);
    if (dropped > 0) ++pushed_;
    const std::uint64_t lines = pushed_ - done_;
    lock.unlock();
    // Everything in the batch was pushed before the first drop: the notice follows it.
    if (dropped > 0) batch.append(notice_(dropped));
    write_out(batch);
    batch.clear();
    if (batch.capacity() > 2 * capacity_) batch.shrink_to_fit();
    lock.lock();
    done_ += lines;
    written_.notify_all();
  }
}

void ConsoleWriter::write_out(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // Someone made the descriptor non-blocking: wait for room as a blocking write would.
      pollfd ready{fd_, POLLOUT, 0};
      ::poll(&ready, 1, -1);
    } else {
      return;  // closed or failing for good: these lines are lost, later ones are tried again
    }
  }
}

}  // namespace zov
