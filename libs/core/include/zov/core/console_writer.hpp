#pragma once
// Whole lines for a descriptor that may stop being read (a paused terminal, a full pipe): callers
// append to a bounded buffer and return at once; one thread writes the lines out in order.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace zov {

class ConsoleWriter {
 public:
  // Makes the line (with its newline) that reports `dropped` lost lines.
  using Notice = std::function<std::string(std::uint64_t dropped)>;

  // `capacity`: bytes waiting at most; a line that does not fit is dropped and counted, and so is
  // every line after it until the writer takes the waiting ones, which it follows with `notice`.
  ConsoleWriter(int fd, std::size_t capacity, Notice notice);
  // Writes what is waiting and ends the thread: the descriptor must be read or closed by then.
  ~ConsoleWriter();
  ConsoleWriter(const ConsoleWriter&) = delete;
  ConsoleWriter& operator=(const ConsoleWriter&) = delete;

  // Never waits for the descriptor. `line` is one or more whole lines, newlines included.
  void push(std::string_view line);
  // Waits until every line pushed before the call (and the notice of those dropped) is written,
  // at most `bound`; false when the bound passed first.
  bool flush(std::chrono::milliseconds bound);

 private:
  void run();
  void write_out(std::string_view bytes);

  const int fd_;
  const std::size_t capacity_;
  const Notice notice_;
  std::mutex mutex_;
  std::condition_variable wake_;     // the writer: lines are waiting, or stop
  std::condition_variable written_;  // flush: the writer finished a batch
  std::string pending_;
  std::uint64_t pushed_ = 0;         // lines taken into `pending_`, notices included
  std::uint64_t done_ = 0;           // of those, lines written (or failed for good)
  std::uint64_t dropped_ = 0;
  bool idle_ = false;                // the writer waits on `wake_`
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace zov
