#pragma once
// Test helpers: an io_context on background threads, a served Handler on a loopback port,
// child processes (curl, python3, openssl) and blocking raw sockets.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "zov/async/asio.hpp"
#include "zov/async/event.hpp"
#include "zov/http/server.hpp"

extern char** environ;

namespace zov::http::testing {

using namespace std::chrono_literals;

// An io_context run by a few background threads for the lifetime of the object.
class IoThreads {
 public:
  explicit IoThreads(unsigned count = 2) : work_(asio::make_work_guard(context_)) {
    for (unsigned i = 0; i < count; ++i) threads_.emplace_back([this] { context_.run(); });
  }
  ~IoThreads() {
    work_.reset();
    context_.stop();
    for (auto& t : threads_) t.join();
  }
  asio::io_context& context() { return context_; }

  // Runs a coroutine on the context and blocks the calling (non-I/O) thread for its value.
  template <class T>
  T run(asio::awaitable<T> task) {
    return asio::co_spawn(context_, std::move(task), asio::use_future).get();
  }

 private:
  asio::io_context context_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
};

// serve() on 127.0.0.1 with an ephemeral port, on its own io threads.
class TestServer {
 public:
  explicit TestServer(Handler handler, ServerOptions options = {}, unsigned threads = 2)
      : io_(threads),
        acceptor_(io_.context(), {asio::ip::make_address("127.0.0.1"), 0}),
        port_(acceptor_.local_endpoint().port()) {
    done_ = asio::co_spawn(io_.context(), serve(acceptor_, std::move(handler), stop_, options), asio::use_future);
  }
  ~TestServer() {
    if (!stopped_) stop();
  }

  // Known from the start: with connection threads the acceptor holds no socket while it is served.
  unsigned short port() const { return port_; }
  std::string url(std::string_view path = "/") const {
    return "http://127.0.0.1:" + std::to_string(port()) + std::string(path);
  }
  asio::io_context& context() { return io_.context(); }

  void request_stop() { stop_.set(); }
  // True when serve() returned within `limit`.
  bool wait_stopped(std::chrono::milliseconds limit) {
    if (done_.wait_for(limit) != std::future_status::ready) return false;
    stopped_ = true;
    EXPECT_TRUE(done_.get().has_value());
    return true;
  }
  void stop() {
    request_stop();
    ASSERT_TRUE(wait_stopped(20s)) << "serve() did not return";
  }

 private:
  IoThreads io_;
  asio::ip::tcp::acceptor acceptor_;
  unsigned short port_;
  async::Event stop_;
  std::future<Result<void>> done_;
  bool stopped_ = false;
};

struct ProcessResult {
  int exit_code = -1;
  std::string output;  // stdout followed by stderr, as they came
};

// Runs argv to completion with stdout and stderr captured together.
inline ProcessResult run_process(const std::vector<std::string>& argv) {
  int fds[2];
  if (pipe(fds) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(fds[1]);
  ProcessResult result;
  if (rc != 0) {
    close(fds[0]);
    return result;
  }
  char chunk[4096];
  for (ssize_t n; (n = read(fds[0], chunk, sizeof chunk)) > 0;) result.output.append(chunk, n);
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

// A long-running child whose first stdout line is read; killed on destruction.
class ChildProcess {
 public:
  explicit ChildProcess(const std::vector<std::string>& argv) {
    int fds[2];
    if (pipe(fds) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    if (posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    out_ = fds[0];
  }
  ~ChildProcess() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) close(out_);
  }
  std::string read_line() {
    std::string line;
    char c;
    while (read(out_, &c, 1) == 1 && c != '\n') line += c;
    return line;
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
};

// Runs a Python script given as text with /usr/bin/python3.
inline ProcessResult run_python(const std::string& script, const std::vector<std::string>& args = {}) {
  std::vector<std::string> argv{"/usr/bin/python3", "-c", script};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_process(argv);
}

// A blocking client socket with a receive timeout, so a broken server fails a test instead of hanging it.
class RawSocket {
 public:
  explicit RawSocket(unsigned short port) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    timeval tv{10, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~RawSocket() { close(fd_); }
  bool connected() const { return connected_; }
  unsigned short local_port() const {
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    return ntohs(addr.sin_port);
  }

  void send(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      data.remove_prefix(n);
    }
  }
  // Reads until `marker` was seen (returns everything read so far, including what follows it).
  std::string read_until(std::string_view marker) {
    while (pending_.find(marker) == std::string::npos && fill()) {
    }
    return take(pending_.size());
  }
  // Exactly n bytes, fewer only if the peer closed first.
  std::string read_exactly(std::size_t n) {
    while (pending_.size() < n && fill()) {
    }
    return take(std::min(n, pending_.size()));
  }
  // Everything until the peer closes; `closed` tells whether it did (rather than time out).
  std::string read_to_end(bool* closed = nullptr) {
    while (fill()) {
    }
    if (closed) *closed = eof_;
    return take(pending_.size());
  }
  // One response head (through the blank line); bytes after it stay buffered.
  std::string read_head() {
    while (pending_.find("\r\n\r\n") == std::string::npos && fill()) {
    }
    auto end = pending_.find("\r\n\r\n");
    return take(end == std::string::npos ? pending_.size() : end + 4);
  }
  // One response with a Content-Length body.
  std::string read_response() {
    std::string head = read_head();
    auto pos = head.find("Content-Length: ");
    std::size_t length = pos == std::string::npos ? 0 : std::stoul(head.substr(pos + 16));
    return head + read_exactly(length);
  }

 private:
  bool fill() {
    char chunk[4096];
    ssize_t n = recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) {
      // A server that closes with bytes of ours unread resets the connection instead of ending it.
      eof_ = n == 0 || errno == ECONNRESET;
      return false;
    }
    pending_.append(chunk, n);
    return true;
  }
  std::string take(std::size_t n) {
    std::string out = pending_.substr(0, n);
    pending_.erase(0, n);
    return out;
  }

  int fd_ = -1;
  bool connected_ = false;
  bool eof_ = false;
  std::string pending_;
};

// A temporary directory removed with its contents.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "zov-http-XXXXXX").string();
    path_ = mkdtemp(pattern.data());
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace zov::http::testing
