// The C++ client against the npm socket.io server run with node.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "zov/async/runtime.hpp"
#include "zov/socketio/client.hpp"
#include "checkout.hpp"

// Runs a Socket.IO client against real server processes and checks what a caller of the client can
// observe. A test starts a child server through NodePeer, takes the port it printed, and hands a
// coroutine to run(), which blocks until that coroutine ends. Inside, the client connects, emits
// events and waits for acks, while handlers gather echoes and disconnect reasons into local
// variables that wait_until() polls. Servers are declared outside the coroutine, so they outlive
// the clients talking to them. Some tests stop a server and reuse its port to produce outages and
// refused connections.
extern char** environ;

namespace zov::socketio {
namespace {

using namespace std::chrono_literals;
const std::filesystem::path kTests = zov::testing::checkout_file("libs/socketio/tests");

// A child server printing "listening <port>" first: the npm socket.io server run by node, or the
// library's own test server.
class NodePeer {
 public:
  // Delegates to the general constructor with the script as first argument, so {"0"} becomes the
  // command line node, script path, 0.
  explicit NodePeer(std::vector<std::string> args) : NodePeer("node", (kTests / "peer_server.js").string(), args) {}

  // Returns only after the child has printed its port or closed its output, so a test can connect
  // right away without sleeping.
  NodePeer(std::string program, std::string first, std::vector<std::string> args) {
    int pipe_fds[2];
    EXPECT_EQ(pipe(pipe_fds), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child's standard output becomes the pipe's write end; the read end stays with the parent
    // alone.
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
    posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
    std::vector<std::string> argv = {program, first};
    argv.insert(argv.end(), args.begin(), args.end());
    // The raw pointers refer to the strings inside argv, so argv must not change between this loop
    // and the spawn. The null entry added afterwards ends the list, as exec-style calls require.
    std::vector<char*> raw;
    for (auto& arg : argv) raw.push_back(arg.data());
    raw.push_back(nullptr);
    // The child inherits this process's environment, and a program name without a slash, such as
    // node, is looked up in PATH.
    EXPECT_EQ(posix_spawnp(&pid_, program.c_str(), &actions, nullptr, raw.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    // The parent must drop its copy of the write end: while it stayed open, a child that died
    // before printing would never give end of file, and fgets below would block for good.
    close(pipe_fds[1]);
    out_ = fdopen(pipe_fds[0], "r");
    char line[256] = {};
    // A line "listening 40123" sets port_ to 40123. On end of file or any other text the test is
    // marked failed and the constructor still completes.
    if (!std::fgets(line, sizeof line, out_) || std::sscanf(line, "listening %u", &port_) != 1) {
      ADD_FAILURE() << "node peer did not start";
    }
  }
  ~NodePeer() { stop(); }

  // Once waitpid returns, the process is gone and its listening socket with it, which is what
  // closed_port() and the restart test build on. Resetting pid_ makes a second call, such as the
  // destructor's after an explicit stop, do nothing.
  void stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
    std::fclose(out_);
  }
  unsigned port() const { return port_; }

 private:
  pid_t pid_ = -1;
  FILE* out_ = nullptr;
  unsigned port_ = 0;
};

// Takes the predicate by reference: no temporary may share an expression with co_await (g++ 12).
template <class Predicate>
asio::awaitable<bool> wait_until(const Predicate& done, std::chrono::milliseconds limit = 10s) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  // The steady clock keeps the limit unaffected by changes to the system time.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // The predicate is tested before the deadline, so a condition that already holds gives true even
  // with no time left. Between tests the coroutine sleeps 20 ms and leaves the executor free for
  // the client's own work.
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) co_return false;
    timer.expires_after(20ms);
    co_await timer.async_wait(asio::use_awaitable);
  }
  co_return true;
}

// A port nothing listens on: a peer's, once it stopped.
unsigned closed_port() {
  NodePeer probe({"0"});
  // The return value is read before probe is destroyed, and its destructor then stops the server,
  // so the port is closed by the time the caller has the number.
  return probe.port();
}

// Client::connect() run in the background; `finished` turns true once `result` holds its outcome.
struct PendingConnect {
  // Empty until connect() completes, which keeps "no outcome yet" apart from both success and
  // failure.
  std::optional<Result<void>> result;
  std::atomic<bool> finished = false;

  // Starts it and lets it try for `delay`.
  asio::awaitable<void> start(Client& client, std::chrono::milliseconds delay) {
    auto executor = co_await asio::this_coro::executor;
    // The completion handler holds a pointer to this object, so the object must stay alive until
    // connect() has completed; the tests make sure of it by awaiting finish(). The result is
    // stored before the flag is set, so whoever sees finished as true can read the result.
    asio::co_spawn(executor, client.connect(), [this](std::exception_ptr, Result<void> outcome) {
      result = std::move(outcome);
      finished = true;
    });
    asio::steady_timer pause(executor, delay);
    co_await pause.async_wait(asio::use_awaitable);
  }

  // Gives false if connect() is still running after wait_until's default 10 seconds.
  asio::awaitable<bool> finish() {
    auto done = [this] { return finished.load(); };
    const bool ok = co_await wait_until(done);
    co_return ok;
  }
};

// One echo round trip through the peer: the ack carries the arguments back.
asio::awaitable<bool> echoes(Client& client, Json args) {
  // A named local rather than a temporary in the co_await expression below, for the reason given
  // at wait_until; the tests name their event strings and predicates likewise.
  const std::string event = "echo";
  auto echo = co_await client.emit_with_ack(event, args, 5s);
  // A timeout or other failure gives false, and the short circuit keeps the missing value from
  // being read.
  co_return echo.has_value() && *echo == args;
}

// Success gives an empty string, so a test expecting a message fails its comparison instead of
// asking a successful result for its error.
template <class T>
std::string error_text(const Result<T>& result) {
  return result ? std::string() : result.error().message();
}

// Reconnection is left at the client's defaults, which do retry; tests that need a single attempt
// switch it off themselves. Delays of 100 to 300 ms let several retries fit into wait_until's 10
// seconds.
ClientOptions options_for(unsigned port) {
  ClientOptions options;
  options.url = "http://127.0.0.1:" + std::to_string(port);
  options.auth = {{"token", "secret"}};
  options.reconnect_delay = 100ms;
  options.reconnect_delay_max = 300ms;
  return options;
}

// The body is held by value here until block_on returns, which matters because a coroutine made
// from a lambda reads its captures through the lambda object. Bodies use EXPECT macros, since the
// ASSERT ones contain a plain return, which a coroutine does not allow.
template <class F>
void run(F body) {
  async::Runtime runtime(2);
  auto result = runtime.block_on(body());
  ASSERT_TRUE(result.has_value()) << result.error().report();
}

TEST(SocketioClient, connects_with_auth_and_round_trips_events_acks_and_binary) {
  NodePeer peer({"0"});
  run([&]() -> asio::awaitable<Result<void>> {
    auto options = options_for(peer.port());
    // The space has to be escaped in the request URL and must come back as a space in the whoami
    // answer below.
    options.query = {{"room", "a b"}};
    options.headers = {{"X-Test", "header value"}};
    Client client(co_await asio::this_coro::executor, options);
    std::vector<Json> echoed;
    // Receives the echo event sent by the server, which is separate from the ack that
    // emit_with_ack returns.
    client.on("echo", [&](Json args, ClientAck) { echoed.push_back(args); });
    auto connected = co_await client.connect();
    EXPECT_TRUE(connected.has_value());
    EXPECT_TRUE(client.connected());
    EXPECT_EQ(client.id().size(), 20u);

    const std::string whoami = "whoami";
    const Json no_args = Json::array();
    auto who = co_await client.emit_with_ack(whoami, no_args, 5s);
    EXPECT_TRUE(who.has_value());
    // An ack arrives as an array of its arguments; element 0 is the object in which the server
    // reports what it saw of the handshake.
    EXPECT_EQ((*who)[0]["auth"], (Json{{"token", "secret"}}));
    EXPECT_EQ((*who)[0]["query"]["room"], "a b");
    EXPECT_EQ((*who)[0]["header"], "header value");

    // The values 0 and 255 would not survive handling as a C string or as UTF-8 text, and the blob
    // sits inside an object so that nested binary is covered too.
    Json bytes = Json::binary({0, 1, 2, 255});
    const std::string echo_event = "echo";
    const Json mixed = Json::array({1, "two", {{"blob", bytes}}});
    auto echo = co_await client.emit_with_ack(echo_event, mixed, 5s);
    EXPECT_TRUE(echo.has_value());
    EXPECT_EQ(*echo, mixed);

    EXPECT_TRUE(client.emit("echo", Json::array({"plain", bytes})).has_value());
    auto echoed_back = [&] { return !echoed.empty(); };
    EXPECT_TRUE(co_await wait_until(echoed_back));
    EXPECT_EQ(echoed.at(0), Json::array({"plain", bytes}));

    const std::string nobody = "nobody-answers";
    // No ack comes for this event, so the 200 ms limit decides the outcome and the call ends with
    // an error.
    auto unanswered = co_await client.emit_with_ack(nobody, no_args, 200ms);
    EXPECT_FALSE(unanswered.has_value());
    EXPECT_EQ(error_text(unanswered), "operation has timed out");
    co_await client.disconnect();
    EXPECT_FALSE(client.connected());
    co_return Result<void>{};
  });
}

TEST(SocketioClient, answers_server_ack_requests) {
  NodePeer peer({"0"});
  run([&]() -> asio::awaitable<Result<void>> {
    Client client(co_await asio::this_coro::executor, options_for(peer.port()));
    std::vector<Json> answers;
    // The round trip is: the client emits ask with "q", the server sends question with an ack
    // request, this handler acks with ["reply to q", 7], and the server returns those values under
    // "reply" in an answer event.
    client.on("question", [](Json args, ClientAck ack) { ack(Json::array({"reply to " + args[0].get<std::string>(), 7})); });
    client.on("answer", [&](Json args, ClientAck) { answers.push_back(args); });
    EXPECT_TRUE((co_await client.connect()).has_value());
    EXPECT_TRUE(client.emit("ask", Json::array({"q"})).has_value());
    auto answered = [&] { return !answers.empty(); };
    EXPECT_TRUE(co_await wait_until(answered));
    EXPECT_EQ(answers.at(0), Json::array({{{"reply", {"reply to q", 7}}}}));
    co_await client.disconnect();
    co_return Result<void>{};
  });
}

TEST(SocketioClient, refusal_fails_the_connect_with_the_message) {
  NodePeer peer({"0"});
  run([&]() -> asio::awaitable<Result<void>> {
    auto options = options_for(peer.port());
    options.auth = {{"token", "wrong"}};
    Client client(co_await asio::this_coro::executor, options);
    auto connected = co_await client.connect();
    EXPECT_FALSE(connected.has_value());
    // The options are the ones under which an unreachable server is retried, so this also shows
    // that a refusal ends connect() at once with the server's message.
    EXPECT_EQ(error_text(connected), "bad token");
    co_return Result<void>{};
  });
}

TEST(SocketioClient, reconnects_after_the_server_restarts) {
  auto peer = std::make_unique<NodePeer>(std::vector<std::string>{"0"});
  const unsigned port = peer->port();
  run([&]() -> asio::awaitable<Result<void>> {
    Client client(co_await asio::this_coro::executor, options_for(port));
    std::atomic<int> connects = 0;
    std::vector<std::string> reasons;
    client.on_connect([&] { ++connects; });
    client.on_disconnect([&](const std::string& reason) { reasons.push_back(reason); });
    EXPECT_TRUE((co_await client.connect()).has_value());
    // Stopped explicitly, because the assignment below starts the new server before it destroys
    // the old object; the port has to be free by then.
    peer->stop();
    auto dropped = [&] { return !client.connected(); };
    EXPECT_TRUE(co_await wait_until(dropped));
    peer = std::make_unique<NodePeer>(std::vector<std::string>{std::to_string(port)});
    // The count is 2 because the handler runs for the first connection and again for the
    // reconnection.
    auto reconnected = [&] { return connects == 2 && client.connected(); };
    EXPECT_TRUE(co_await wait_until(reconnected));
    // One reason for the whole outage: failed attempts in between do not report further
    // disconnects.
    EXPECT_EQ(reasons.size(), 1u);
    const Json again = Json::array({"again"});
    const bool echoed = co_await echoes(client, again);
    EXPECT_TRUE(echoed);
    co_await client.disconnect();
    co_return Result<void>{};
  });
}

TEST(SocketioClient, first_connect_is_retried_until_the_server_is_up) {
  const unsigned port = closed_port();
  std::unique_ptr<NodePeer> peer;
  run([&]() -> asio::awaitable<Result<void>> {
    Client client(co_await asio::this_coro::executor, options_for(port));
    PendingConnect connect;
    // Attempts fail against the closed port meanwhile.
    co_await connect.start(client, 400ms);
    EXPECT_FALSE(connect.finished);
    peer = std::make_unique<NodePeer>(std::vector<std::string>{std::to_string(port)});
    const bool finished = co_await connect.finish();
    EXPECT_TRUE(finished);
    EXPECT_TRUE(connect.result && connect.result->has_value());
    const Json first = Json::array({"first"});
    const bool echoed = co_await echoes(client, first);
    EXPECT_TRUE(echoed);
    co_await client.disconnect();
    co_return Result<void>{};
  });
}

TEST(SocketioClient, first_connect_gives_up_as_the_options_say) {
  const unsigned port = closed_port();
  struct Case {
    std::string name;
    std::function<void(ClientOptions&)> set;
  };
  // Each case changes one option on its own, and each must make connect() return instead of
  // retrying on. With two attempts allowed, the error is still that of the failed connection.
  const std::vector<Case> cases = {
      {"not retried", [](ClientOptions& o) { o.retry_first_connect = false; }},
      {"no reconnection", [](ClientOptions& o) { o.reconnect = false; }},
      {"attempts used up", [](ClientOptions& o) { o.max_reconnect_attempts = 2; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    run([&]() -> asio::awaitable<Result<void>> {
      auto options = options_for(port);
      c.set(options);
      Client client(co_await asio::this_coro::executor, options);
      auto connected = co_await client.connect();
      EXPECT_FALSE(connected.has_value());
      const std::string message = error_text(connected);
      // Only the beginning is compared, as the rest of the message may carry the system's own
      // wording.
      EXPECT_TRUE(message.starts_with("failed to connect to 127.0.0.1:" + std::to_string(port))) << message;
      co_return Result<void>{};
    });
  }
}

TEST(SocketioClient, disconnect_ends_a_first_connect_still_retrying) {
  const unsigned port = closed_port();
  run([&]() -> asio::awaitable<Result<void>> {
    Client client(co_await asio::this_coro::executor, options_for(port));
    PendingConnect connect;
    co_await connect.start(client, 200ms);
    co_await client.disconnect();
    // Awaited after disconnect() because the pending connect() must first deliver its outcome into
    // the local object; that outcome is an error, not a success.
    const bool finished = co_await connect.finish();
    EXPECT_TRUE(finished);
    EXPECT_TRUE(connect.result && !connect.result->has_value());
    co_return Result<void>{};
  });
}

TEST(SocketioClient, one_argument_that_is_not_an_array_is_sent_whole) {
  NodePeer peer({"0"});
  run([&]() -> asio::awaitable<Result<void>> {
    Client client(co_await asio::this_coro::executor, options_for(peer.port()));
    std::vector<Json> echoed;
    client.on("echo", [&](Json args, ClientAck) { echoed.push_back(args); });
    auto connected = co_await client.connect();
    EXPECT_TRUE(connected.has_value());
    // An array passed to emit is the argument list, while this object counts as a single argument:
    // the peer gets one element holding both keys, not two arguments.
    const Json object = {{"a", 1}, {"b", "two"}};
    EXPECT_TRUE(client.emit("echo", object).has_value());
    auto echoed_back = [&] { return !echoed.empty(); };
    const bool came = co_await wait_until(echoed_back);
    EXPECT_TRUE(came);
    EXPECT_EQ(echoed.at(0), Json::array({object}));
    const std::string echo_event = "echo";
    auto acked = co_await client.emit_with_ack(echo_event, object, 5s);
    // Falling back to a null Json turns a failed ack into a plain mismatch rather than an access
    // to a missing value.
    EXPECT_EQ(acked.value_or(Json()), Json::array({object}));
    co_await client.disconnect();
    co_return Result<void>{};
  });
}

TEST(SocketioClient, unreadable_packet_from_the_server_ends_the_connection) {
  NodePeer peer({"0"});
  // The peer sends these strings to the client as raw packets. In the Socket.IO protocol 2 is an
  // event: the first has no payload, the second only ack id 1, the third an array without an event
  // name. The last pair announces a binary event with one attachment (51-) and then sends another
  // text packet where the attachment is due.
  const std::vector<Json> packets = {
      Json::array({"2"}),
      Json::array({"21"}),
      Json::array({"2[]"}),
      Json::array({R"(51-["x",{"_placeholder":true,"num":0}])", R"(2["x"])"}),
  };
  for (const auto& raw : packets) {
    SCOPED_TRACE(raw.dump());
    run([&]() -> asio::awaitable<Result<void>> {
      auto options = options_for(peer.port());
      options.reconnect = false;
      Client client(co_await asio::this_coro::executor, options);
      std::vector<std::string> reasons;
      client.on_disconnect([&](const std::string& reason) { reasons.push_back(reason); });
      auto connected = co_await client.connect();
      EXPECT_TRUE(connected.has_value());
      EXPECT_TRUE(client.emit("raw", raw).has_value());
      auto ended = [&] { return !reasons.empty(); };
      const bool disconnected = co_await wait_until(ended);
      EXPECT_TRUE(disconnected);
      // Comparing the whole vector also checks that the reason was reported exactly once.
      EXPECT_EQ(reasons, std::vector<std::string>{"parse error"});
      co_return Result<void>{};
    });
  }
}

TEST(SocketioClient, server_disconnect_does_not_reconnect_unless_asked) {
  NodePeer peer({"0"});
  run([&]() -> asio::awaitable<Result<void>> {
    Client client(co_await asio::this_coro::executor, options_for(peer.port()));
    std::vector<std::string> reasons;
    client.on_disconnect([&](const std::string& reason) { reasons.push_back(reason); });
    EXPECT_TRUE((co_await client.connect()).has_value());
    EXPECT_TRUE(client.emit("kick").has_value());
    auto disconnected = [&] { return !reasons.empty(); };
    EXPECT_TRUE(co_await wait_until(disconnected));
    EXPECT_EQ(reasons, std::vector<std::string>{"io server disconnect"});
    auto connected_again = [&] { return client.connected(); };
    // Expected to run into its limit: 500 ms exceeds the 300 ms delay cap, so a reconnection would
    // have had time to begin.
    EXPECT_FALSE(co_await wait_until(connected_again, 500ms));
    co_await client.disconnect();
    co_return Result<void>{};
  });
}

TEST(SocketioClient, answers_pings_of_our_server) {
  // Pings every 100 ms; a client that did not answer would be gone 1.1 s after the last pong, a
  // margin that a loaded machine's scheduling keeps.
  NodePeer peer(zov::testing::built_beside("socketio_test_server"), "--ping-interval", {"100", "--ping-timeout", "1000"});
  run([&]() -> asio::awaitable<Result<void>> {
    auto options = options_for(peer.port());
    // Without this, a dropped connection could be restored before the check and go unnoticed.
    options.reconnect = false;
    Client client(co_await asio::this_coro::executor, options);
    std::vector<std::string> reasons;
    client.on_disconnect([&](const std::string& reason) { reasons.push_back(reason); });
    EXPECT_TRUE((co_await client.connect()).has_value());
    // Thirty ping periods later the connection is still there.
    asio::steady_timer timer(co_await asio::this_coro::executor, 3s);
    co_await timer.async_wait(asio::use_awaitable);
    EXPECT_TRUE(client.connected());
    EXPECT_TRUE(reasons.empty());
    const std::string echo_event = "echo";
    const Json binary = Json::array({Json::binary({9, 8, 7})});
    auto echo = co_await client.emit_with_ack(echo_event, binary, 5s);
    EXPECT_EQ(echo.value_or(Json()), binary);
    co_await client.disconnect();
    // A disconnect requested by the client also reaches the handler, before disconnect() returns,
    // and under a reason of its own.
    EXPECT_EQ(reasons, std::vector<std::string>{"io client disconnect"});
    co_return Result<void>{};
  });
}

// Provides a throwaway self-signed certificate and key in a directory named after the process id,
// so test processes running side by side do not overwrite each other's files.
class SocketioClientTls : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("zov-sio-tls-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir_);
    // The address goes into subjectAltName because the client connects by IP and the certificate
    // must name that IP to verify. -nodes leaves the key unencrypted, so the server can load it
    // without a passphrase.
    const std::string command = "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1 "
                                "-addext subjectAltName=IP:127.0.0.1 -keyout " + (dir_ / "key.pem").string() +
                                " -out " + (dir_ / "cert.pem").string() + " 2>/dev/null";
    // A fatal failure in SetUp makes GoogleTest skip the test body, so a missing openssl shows up
    // here and not as a TLS error.
    ASSERT_EQ(std::system(command.c_str()), 0);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::filesystem::path dir_;
};

TEST_F(SocketioClientTls, wss_verifies_the_certificate) {
  NodePeer peer({"0", (dir_ / "cert.pem").string(), (dir_ / "key.pem").string()});
  run([&]() -> asio::awaitable<Result<void>> {
    auto options = options_for(peer.port());
    options.url = "https://127.0.0.1:" + std::to_string(peer.port());
    // Keeps connect() from retrying after the failed handshake, so the first client reports its
    // error promptly.
    options.reconnect = false;
    {
      Client untrusted(co_await asio::this_coro::executor, options);
      auto refused = co_await untrusted.connect();
      EXPECT_FALSE(refused.has_value());
      const std::string message = error_text(refused);
      EXPECT_TRUE(message.starts_with("TLS handshake failed")) << message;
    }
    // A self-signed certificate is its own issuer, so naming it as the CA file is enough for the
    // same server to be accepted.
    options.ca_file = (dir_ / "cert.pem").string();
    Client trusted(co_await asio::this_coro::executor, options);
    EXPECT_TRUE((co_await trusted.connect()).has_value());
    const std::string echo_event = "echo";
    const Json secure = Json::array({"secure"});
    auto echo = co_await trusted.emit_with_ack(echo_event, secure, 5s);
    EXPECT_EQ(echo.value_or(Json()), secure);
    co_await trusted.disconnect();
    co_return Result<void>{};
  });
}

}  // namespace
}  // namespace zov::socketio
