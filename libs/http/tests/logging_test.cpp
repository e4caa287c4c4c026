/*
 * Runs HTTP handlers and an accept loop while stdout is redirected to a temporary file, then reads
 * that file back and checks the log lines in it. A process-wide test environment fixes the log
 * level and turns colours off before the tests run, because the checks look for debug events and
 * plain text. Both tests put the capture object in a block of its own: its destructor flushes the
 * logger and puts the old stdout back.
 */
#include <stdlib.h>

#include <gtest/gtest.h>

#include "test_support.hpp"
#include "zov/core/log.hpp"
#include "zov/http/server.hpp"
#include "zov/http/trace_layer.hpp"

namespace zov::http {
namespace {

using testing::IoThreads;
using testing::TempDir;

// Log lines go to stdout; point it at a file for the duration.
class CapturedStdout {
 public:
  // Stdio is flushed first so that text buffered before the capture goes to the old stdout and not
  // into the file. dup(1) keeps the old target open while dup2 points descriptor 1 at the file,
  // after which the extra descriptor can be closed.
  explicit CapturedStdout(const std::filesystem::path& file) {
    std::fflush(stdout);
    saved_ = dup(1);
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(fd, 1);
    ::close(fd);
  }
  // The logger and then stdio are flushed while descriptor 1 still refers to the file. Restoring
  // it sooner would send pending lines to the real stdout, and the file would be short.
  ~CapturedStdout() {
    EXPECT_TRUE(log::flush(std::chrono::seconds(60)));
    std::fflush(stdout);
    dup2(saved_, 1);
    ::close(saved_);
  }

 private:
  int saved_;
};

// Opens the file anew on each call, so a test can poll it while the log is still growing. A file
// that cannot be opened gives an empty vector.
std::vector<std::string> lines_of(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Debug events on, colours off, once for the process.
class DebugLogging : public ::testing::Environment {
 public:
  // The variables have to be in place before init_from_env runs. The last setenv argument, 1,
  // replaces values inherited from the shell, so the caller's settings do not change the result.
  void SetUp() override {
    setenv("SPDLOG_LEVEL", "debug", 1);
    setenv("NO_COLOR", "1", 1);
    ASSERT_TRUE(log::init_from_env().has_value());
  }
};
// Registered during static initialisation, ahead of RUN_ALL_TESTS. Googletest takes ownership of
// the environment and deletes it.
const auto* const kDebugLogging = ::testing::AddGlobalTestEnvironment(new DebugLogging);

TEST(http_logging, trace_layer_logs_start_and_end_of_each_request) {
  IoThreads io(1);
  Handler handler = with_layer(trace_layer("zov_test::http"), [](Request request) -> asio::awaitable<Response> {
    co_return Response::empty(request.path == "/fail" ? 503 : 204);
  });
  TempDir dir;
  auto file = dir.path() / "log.txt";
  {
    CapturedStdout capture(file);
    Request ok;
    ok.method = "GET";
    ok.target = "/ok?x=1&token=s3cret&y";
    ok.path = "/ok";
    io.run(handler(ok));
    Request failing;
    failing.method = "POST";
    failing.target = "/fail";
    failing.path = "/fail";
    failing.version = 10;
    io.run(handler(failing));
    log::print_line("a plain line");
  }
  auto lines = lines_of(file);
  // Two lines for the 204, three for the 503 and the plain line make 6. The ASSERT ends the test
  // on another count, since the indexing below relies on it.
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines[5], "a plain line");  // in order with the log lines, nothing added
  // A token in the address is a credential: its value never reaches the log.
  EXPECT_EQ(lines[0].find("s3cret"), std::string::npos);
  // Latency differs from run to run, so these are substrings that stop at latency_ms=.
  const std::vector<std::pair<std::string, std::string>> expected = {
      {" debug ", R"(zov_test::http: started processing request method=GET uri="/ok?x=1&token=***&y" version=HTTP/1.1)"},
      {" debug ", "zov_test::http: finished processing request status=204 latency_ms="},
      {" debug ", "zov_test::http: started processing request method=POST uri=/fail version=HTTP/1.0"},
      {" debug ", "zov_test::http: finished processing request status=503 latency_ms="},
      {" error ", "zov_test::http: response failed status=503 latency_ms="},
  };
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(lines[i]);
    EXPECT_NE(lines[i].find(expected[i].first), std::string::npos);
    EXPECT_NE(lines[i].find(expected[i].second), std::string::npos);
  }
}

TEST(http_logging, accept_errors_are_logged_and_retried_each_second) {
  using namespace std::chrono_literals;
  IoThreads io;
  // Open but never listening: every accept fails with EINVAL.
  asio::ip::tcp::acceptor acceptor(io.context());
  acceptor.open(asio::ip::tcp::v4());
  async::Event stop;
  Handler handler = [](Request) -> asio::awaitable<Response> { co_return Response::empty(204); };
  TempDir dir;
  auto file = dir.path() / "log.txt";
  std::vector<std::string> errors;
  {
    CapturedStdout capture(file);
    auto done = asio::co_spawn(io.context(), serve(acceptor, handler, stop), asio::use_future);
    // Rereads the whole file every 50 ms and rebuilds the list, so a line is not counted twice.
    // The loop ends at two errors or after 10 seconds.
    for (auto deadline = std::chrono::steady_clock::now() + 10s;
         errors.size() < 2 && std::chrono::steady_clock::now() < deadline;) {
      std::this_thread::sleep_for(50ms);
      errors.clear();
      for (const auto& line : lines_of(file))
        if (line.find("accept error") != std::string::npos) errors.push_back(line);
    }
    stop.set();
    // get() has no timeout of its own, so a bounded wait comes first.
    ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(done.get().has_value());
  }
  ASSERT_GE(errors.size(), 2u);
  // With a one second pause the second error comes about a second after the first, and the next
  // poll ends the loop. A loop that retried at once would have written far more by then.
  EXPECT_LE(errors.size(), 3u) << "accepting did not pause between errors";
  EXPECT_NE(errors[0].find(" error "), std::string::npos) << errors[0];
  EXPECT_NE(errors[0].find("zov_http: accept error: Invalid argument"), std::string::npos) << errors[0];
}

}  // namespace
}  // namespace zov::http
