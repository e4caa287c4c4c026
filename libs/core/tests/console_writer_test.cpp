/*
 * Drives ConsoleWriter through real pipes and accounts for each pushed line, either as output or
 * in a drop notice. Pipe owns both ends and a reader thread that the tests start when they choose,
 * so a stalled, a busy and a vanished reader can all be played. The notice function given to the
 * writer has a fixed form that dropped_in() parses back into a count. Output is read only through
 * lines(), which first ends the reader thread.
 */
#include "zov/core/console_writer.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <map>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace zov {
namespace {

using namespace std::chrono_literals;

std::string notice(std::uint64_t dropped) { return "[" + std::to_string(dropped) + " dropped]\n"; }

// A pipe whose read end is drained by a thread once `start` is called, until the write end closes.
class Pipe {
 public:
  Pipe() {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    read_ = fds[0];
    write_ = fds[1];
  }
  // The write end must close before the join: the reader leaves its loop only at end of file,
  // which a pipe reports once no write end is open.
  ~Pipe() {
    close_write();
    if (reader_.joinable()) reader_.join();
    if (read_ >= 0) ::close(read_);
  }
  int fd() const { return write_; }
  void start_reading() {
    reader_ = std::thread([this] {
      char buffer[4096];
      // A negative result appends nothing and reads again; only 0 ends the loop.
      for (ssize_t n; (n = ::read(read_, buffer, sizeof buffer)) != 0;)
        if (n > 0) text_.append(buffer, static_cast<std::size_t>(n));
    });
  }
  void close_read() {
    ::close(read_);
    // The marker keeps the destructor from closing the same number again, which might by then
    // belong to another file.
    read_ = -1;
  }
  void close_write() {
    if (write_ >= 0) ::close(write_);
    write_ = -1;
  }
  // Everything read, once the writer is gone.
  std::vector<std::string> lines() {
    // Joining after the close also makes text_ safe to read here without a lock, as its only
    // writer has finished. Needs start_reading() to have been called.
    close_write();
    reader_.join();
    std::vector<std::string> out;
    std::size_t start = 0;
    for (std::size_t end; (end = text_.find('\n', start)) != std::string::npos; start = end + 1)
      out.push_back(text_.substr(start, end - start));
    // After the loop, start is just past the last newline, so it equals the size only if no
    // partial line follows.
    EXPECT_EQ(start, text_.size()) << "the output ends inside a line";
    return out;
  }

 private:
  int read_ = -1;
  int write_ = -1;
  std::thread reader_;
  std::string text_;
};

// Returns 0 for anything that is not a notice, so callers can use the count as the condition too.
std::uint64_t dropped_in(const std::string& line) {
  static const std::regex form(R"(\[(\d+) dropped\])");
  std::smatch m;
  return std::regex_match(line, m, form) ? std::stoull(m[1]) : 0;
}

TEST(console_writer, callers_return_while_nobody_reads_and_the_gap_is_reported_once_read) {
  for (const bool non_blocking : {false, true}) {
    SCOPED_TRACE(non_blocking ? "non-blocking descriptor" : "blocking descriptor");
    Pipe pipe;
    if (non_blocking) ::fcntl(pipe.fd(), F_SETFL, ::fcntl(pipe.fd(), F_GETFL) | O_NONBLOCK);
    std::vector<std::string> lines;
    {
      ConsoleWriter writer(pipe.fd(), 64 << 10, notice);
      // Far more than the pipe and the buffer hold together: every call still returns.
      constexpr int kBefore = 20000;
      for (int i = 0; i < kBefore; ++i) writer.push("before " + std::to_string(i) + "\n");
      // The pipe is full and has no reader, so flush has to give up at its timeout and report
      // false.
      EXPECT_FALSE(writer.flush(200ms)) << "nobody reads, yet everything was written";
      pipe.start_reading();
      ASSERT_TRUE(writer.flush(60s));
      for (int i = 0; i < 100; ++i) writer.push("after " + std::to_string(i) + "\n");
      // The flush has to come before lines(), which closes the descriptor the writer was given.
      ASSERT_TRUE(writer.flush(60s));
      lines = pipe.lines();
    }
    // The lines in order; wherever some are missing, a notice counting exactly those stands.
    std::size_t next = 0;
    std::size_t notices = 0;
    std::size_t i = 0;
    // next is the number the coming line should carry. If "before 4" is followed by "[3 dropped]",
    // next goes from 5 to 8 and the line after must be "before 8".
    for (; i < lines.size() && next < 20000; ++i) {
      if (auto n = dropped_in(lines[i])) {
        next += n;
        ++notices;
      } else {
        ASSERT_EQ(lines[i], "before " + std::to_string(next)) << "line " << i;
        ++next;
      }
    }
    EXPECT_EQ(next, 20000u);
    EXPECT_GE(notices, 1u);
    // What remains is exactly the second batch: it was pushed after a complete flush and its lines
    // are far smaller than the buffer, so no drop is expected.
    ASSERT_EQ(lines.size() - i, 100u);
    for (int n = 0; n < 100; ++n, ++i) EXPECT_EQ(lines[i], "after " + std::to_string(n));
  }
}

TEST(console_writer, lines_of_many_threads_arrive_whole_and_in_each_threads_order) {
  Pipe pipe;
  pipe.start_reading();
  constexpr int kThreads = 8;
  constexpr int kLines = 5000;
  {
    // A small buffer, so that drops happen while the reader keeps up now and then.
    ConsoleWriter writer(pipe.fd(), 16 << 10, notice);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&writer, t] {
        for (int i = 0; i < kLines; ++i)
          writer.push("t" + std::to_string(t) + " " + std::to_string(i) + " " + std::string((i * 7) % 300, 'x') + "\n");
      });
    }
    for (auto& thread : threads) thread.join();
    ASSERT_TRUE(writer.flush(60s));
  }
  // The number of x's follows from the index, (i * 7) % 300, so index 50 must carry 50 of them.
  // Cut or mixed lines fail either the pattern or this length.
  static const std::regex form(R"(t(\d+) (\d+) (x*))");
  std::map<int, int> last;
  std::uint64_t seen = 0;
  std::uint64_t dropped = 0;
  for (const auto& line : pipe.lines()) {
    if (auto n = dropped_in(line)) {
      dropped += n;
      continue;
    }
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, form)) << "torn line: " << line;
    const int thread = std::stoi(m[1]);
    const int index = std::stoi(m[2]);
    EXPECT_EQ(m[3].length(), (index * 7) % 300) << line;
    // Drops leave gaps, so indexes within a thread need only grow, not follow each other directly.
    // The first line seen from a thread just sets its starting point.
    auto [it, first] = last.try_emplace(thread, index);
    if (!first) {
      EXPECT_GT(index, it->second) << "out of order in thread " << thread;
      it->second = index;
    }
    ++seen;
  }
  // No line may vanish uncounted: written plus dropped must make 8 * 5000 = 40000.
  EXPECT_EQ(seen + dropped, static_cast<std::uint64_t>(kThreads) * kLines);
}

TEST(console_writer, a_line_longer_than_the_buffer_goes_out_when_nothing_waits) {
  Pipe pipe;
  pipe.start_reading();
  const std::string long_line = std::string(100000, 'y');
  {
    // The buffer holds 16 bytes and the line has 100001, so a strict size limit would drop it even
    // with nothing queued.
    ConsoleWriter writer(pipe.fd(), 16, notice);
    writer.push(long_line + "\n");
    ASSERT_TRUE(writer.flush(60s));
    writer.push("short\n");
  }
  EXPECT_EQ(pipe.lines(), (std::vector<std::string>{long_line, "short"}));
}

TEST(console_writer, a_reader_that_went_away_costs_the_lines_not_the_process) {
  Pipe pipe;
  // Writing to a pipe without a reader raises SIGPIPE, which by default ends the process. The
  // flush below must still succeed, with the lines given up.
  pipe.close_read();
  ConsoleWriter writer(pipe.fd(), 1 << 10, notice);
  for (int i = 0; i < 1000; ++i) writer.push("gone " + std::to_string(i) + "\n");
  EXPECT_TRUE(writer.flush(60s));
}

}  // namespace
}  // namespace zov
