#include <gtest/gtest.h>
#include <poll.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>

#include "support.hpp"
#include "velmor/api_token.hpp"
#include "velmor/host_streams.hpp"
#include "velmor/native_host.hpp"
#include "velmor/native_peer.hpp"
#include "velmor/output.hpp"
#include "velmor/spawn.hpp"
#include "velmor/terminate.hpp"
#include "zov/async/asio.hpp"
#include "zov/socketio/client.hpp"

namespace zov::velmor {
namespace {

using test::TempDir;
using namespace std::chrono_literals;

std::uint16_t port_of(const std::string& url) { return static_cast<std::uint16_t>(std::stoi(url.substr(url.rfind(':') + 1))); }

// One HTTP/1.1 exchange over a plain socket; the whole answer as text. A body goes as JSON.
std::string http_exchange(std::uint16_t port, const std::string& method, const std::string& path,
                          const std::string& token, const std::string& body = "") {
  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  socket.connect({asio::ip::make_address("127.0.0.1"), port});
  const std::string key = token.empty() ? "" : "x-framework-key: " + token + "\r\n";
  const std::string content = body.empty() ? "" : "Content-Type: application/json\r\nContent-Length: " +
                                                      std::to_string(body.size()) + "\r\n";
  const std::string request = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + key + content +
                              "Connection: close\r\n\r\n" + body;
  asio::write(socket, asio::buffer(request));
  std::string answer;
  boost::system::error_code ec;
  asio::read(socket, asio::dynamic_buffer(answer), ec);
  return answer;
}

std::string http_get(std::uint16_t port, const std::string& path, const std::string& token = "") {
  return http_exchange(port, "GET", path, token);
}

TEST(NativeHost, EphemeralPortShowsInTheUrlAndTheChildEnvironment) {
  TempDir dir;
  auto manager = test::make_manager(dir);
  auto host = start_native_host(NativeHostConfig{}, manager);
  ASSERT_TRUE(host) << host.error().message();
  const std::string url = host_base_url(**host);
  ASSERT_TRUE(url.starts_with("http://127.0.0.1:"));
  EXPECT_NE(port_of(url), 0);
  const EnvMap env = host_child_env(**host);
  EXPECT_EQ(env.at("ZV_FRAMEWORK_URL"), url);
  EXPECT_EQ(env.at("FRAMEWORK_SHELLS_ZEZ_SOCKETIO_URL"), url);
  EXPECT_EQ(env.at("FRAMEWORK_SHELLS_RUNTIME_ID"), manager.config.runtime_id);
  EXPECT_FALSE(env.contains("FRAMEWORK_SHELLS_SECRET"));
  const std::string token = compute_api_token(manager.config.secret);
  const std::string answer = http_get(port_of(url), "/api/framework_shells/runtime", token);
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200")) << answer;
  EXPECT_NE(answer.find("\"url\":\"" + url + "\""), std::string::npos);
  EXPECT_TRUE(http_get(port_of(url), "/zez/static/js/zez.js", token).starts_with("HTTP/1.1 404"));
  // Reads take the token too; the health line alone answers anyone.
  EXPECT_TRUE(http_get(port_of(url), "/api/framework_shells/runtime").starts_with("HTTP/1.1 403"));
  EXPECT_TRUE(http_get(port_of(url), "/zez/").starts_with("HTTP/1.1 403"));
  EXPECT_TRUE(http_get(port_of(url), "/health").starts_with("HTTP/1.1 200"));
  const std::string scoped = compute_scoped_token(manager.config.secret, "app-worker:x");
  EXPECT_TRUE(http_get(port_of(url), "/api/framework_shells", scoped).starts_with("HTTP/1.1 403"));
  ASSERT_TRUE(stop_native_host(**host));
  EXPECT_TRUE(stop_native_host(**host));  // the second stop finds nothing left
}

TEST(NativeHost, ChildEnvironmentKeepsAUrlTheManagerAlreadyHands) {
  TempDir dir;
  auto manager = test::make_manager(dir);
  manager.settings.framework_url = "http://127.0.0.1:1";
  auto host = start_native_host(NativeHostConfig{}, manager);
  ASSERT_TRUE(host);
  const EnvMap env = host_child_env(**host);
  EXPECT_EQ(env.at("ZV_FRAMEWORK_URL"), "http://127.0.0.1:1");
  EXPECT_EQ(env.at("FRAMEWORK_SHELLS_ZEZ_SOCKETIO_URL"), host_base_url(**host));
  EXPECT_TRUE(shutdown_native_host(std::move(*host)));
}

TEST(NativeHost, APortInUseFailsTheStart) {
  TempDir dir;
  auto manager = test::make_manager(dir);
  auto first = start_native_host(NativeHostConfig{}, manager);
  ASSERT_TRUE(first);
  NativeHostConfig config;
  config.port = port_of(host_base_url(**first));
  auto second = start_native_host(config, manager);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), "failed to bind native host 127.0.0.1:" + std::to_string(config.port));
  NativeHostConfig unknown;
  unknown.host = "no such host name.invalid";
  auto unresolvable = start_native_host(unknown, manager);
  ASSERT_FALSE(unresolvable);
  EXPECT_EQ(unresolvable.error().message(), "failed to resolve native host no such host name.invalid:0");
}

TEST(NativeHost, StopDropsAClientThatNeverFinishesItsRequest) {
  TempDir dir;
  auto manager = test::make_manager(dir);
  NativeHostConfig config;
  config.stop_deadline = std::chrono::milliseconds(500);
  auto host = start_native_host(config, manager);
  ASSERT_TRUE(host);
  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  socket.connect({asio::ip::make_address("127.0.0.1"), port_of(host_base_url(**host))});
  const std::string partial = "POST /api/framework_shells/x/terminate HTTP/1.1\r\nHost: a\r\nContent-Length: 100\r\n\r\n{";
  asio::write(socket, asio::buffer(partial));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const auto started = std::chrono::steady_clock::now();
  EXPECT_TRUE(stop_native_host(**host));
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
}

std::string body_of(const std::string& answer) { return answer.substr(answer.find("\r\n\r\n") + 4); }

// Until the shell's live output has bytes to read, which stay where they are.
bool wait_readable(const NativeManager& manager, const std::string& id) {
  auto wait = live_output_wait_fd(manager, id);
  if (!wait || !*wait) return false;
  pollfd ready{(*wait)->get(), POLLIN, 0};
  return ::poll(&ready, 1, 10000) == 1;
}

// Ends the shell once its exit has reached every receiver of the manager's events, the hub's
// among them, which must not be told after its stop.
void end_shell(const NativeManager& manager, EventReceiver& events, const std::string& id) {
  EXPECT_TRUE(terminate_shell(manager, id).value());
  EXPECT_TRUE(test::wait_until([&] {
    return std::ranges::any_of(test::take_events(events), [&](const NativeShellEvent& event) {
      return event.shell_id == id && event.kind == NativeShellEventKind::Exited;
    });
  }));
}

TEST(NativeHost, ATailOfAnOwnedPipeReadsTheLogAndInputToItIsRefused) {
  TempDir dir;
  auto manager = test::make_manager(dir);
  auto events = subscribe_manager_events(manager);
  auto host = start_native_host(NativeHostConfig{}, manager);
  ASSERT_TRUE(host);
  const auto port = port_of(host_base_url(**host));
  const std::string token = compute_api_token(manager.config.secret);
  auto shell = spawn_pipe_shell(manager, test::sh("exec cat"), {});
  ASSERT_TRUE(shell) << shell.error().report();
  auto owner = own_shell_pipe(manager, shell->id);
  ASSERT_TRUE(owner) << owner.error().report();
  ASSERT_TRUE(owner->write(manager, "frame-1\n"));
  EXPECT_EQ(test::read_owned_until(manager, *owner, "frame-1\n"), "frame-1\n");

  // The next frame waits in the pipe for its owner while tails, with and without a drain, are read.
  ASSERT_TRUE(owner->write(manager, "frame-2\n"));
  ASSERT_TRUE(wait_readable(manager, shell->id));
  const std::string tail = "/api/framework_shells/logs/" + shell->id + "/tail";
  for (const std::string query : {"", "?drain_timeout_ms=1000", "?stream=stdout&drain_timeout_ms=1000"}) {
    const std::string answer = http_get(port, tail + query, token);
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 200")) << answer;
    EXPECT_EQ(body_of(answer).find("frame-2"), std::string::npos) << answer;
  }
  EXPECT_EQ(test::read_owned_until(manager, *owner, "frame-2\n"), "frame-2\n");

  const std::string refused = R"({"ok":false,"error":"Input refused for shell )" + shell->id +
                              R"(: its standard input carries its app worker's pipe, which only the server writes"})";
  const std::string input = "/api/framework_shells/" + shell->id + "/input";
  for (const std::string body : {R"({"data":"x"})", R"({"data":"","append_newline":true})", R"({"eof":true})"}) {
    const std::string answer = http_exchange(port, "POST", input, token, body);
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 409")) << body << answer;
    EXPECT_EQ(body_of(answer), refused) << body;
  }
  ASSERT_TRUE(owner->write(manager, "frame-3\n"));
  EXPECT_EQ(test::read_owned_until(manager, *owner, "frame-3\n"), "frame-3\n");
  end_shell(manager, events, shell->id);
  EXPECT_TRUE(shutdown_native_host(std::move(*host)));
}

TEST(NativeHost, ATailDrainsAnOrdinaryShellAndItsWaitIsBounded) {
  TempDir dir;
  auto manager = test::make_manager(dir);
  auto events = subscribe_manager_events(manager);
  auto host = start_native_host(NativeHostConfig{}, manager);
  ASSERT_TRUE(host);
  const auto port = port_of(host_base_url(**host));
  const std::string token = compute_api_token(manager.config.secret);
  auto shell = spawn_pipe_shell(manager, test::sh("echo drained; exec sleep 30"), {});
  ASSERT_TRUE(shell) << shell.error().report();
  const std::string tail = "/api/framework_shells/logs/" + shell->id + "/tail?stream=stdout&drain_timeout_ms=";
  // Nobody else reads the shell: the tail's drain puts its output in the log.
  EXPECT_TRUE(test::wait_until([&] {
    return body_of(http_get(port, tail + "1000", token)).find(R"("text":"drained\n")") != std::string::npos;
  }));
  for (const char* wait : {"1001", "18446744073709551615"}) {
    const std::string answer = http_get(port, tail + wait, token);
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 400")) << answer;
    EXPECT_EQ(body_of(answer), R"({"ok":false,"error":"drain_timeout_ms must be at most 1000"})") << wait;
  }
  end_shell(manager, events, shell->id);
  EXPECT_TRUE(shutdown_native_host(std::move(*host)));
}

// A /zez client of the hub that keeps the chunk texts of its followed logs, in order, and the stdout
// a page would show: the opened log, then the chunks after it.
class ZezFollower {
 public:
  ZezFollower(const std::string& url, const std::string& token) {
    socketio::ClientOptions options;
    options.url = url;
    options.path = "/zez_ws/socket.io";
    options.nsp = "/zez";
    options.reconnect = false;
    options.retry_first_connect = false;
    options.headers.emplace_back("authorization", "Bearer " + token);
    client_ = std::make_unique<socketio::Client>(io_.get_executor(), options);
    client_->on("zez_notification", [this](Json args, socketio::ClientAck) {
      const Json& message = args.at(0);
      std::lock_guard lock(mutex_);
      const Json& params = message["params"];
      if (message.value("method", "") == "zez.logs.initial") shown_ = params["stdout"].get<std::string>();
      if (message.value("method", "") != "zez.logs.chunk") return;
      chunks_.push_back(params["chunk"].get<std::string>());
      if (params["stream"] == "stdout") shown_ += chunks_.back();
    });
    thread_ = std::thread([this] { io_.run(); });
    auto connected = asio::co_spawn(io_, client_->connect(), asio::use_future).get();
    EXPECT_TRUE(connected) << (connected ? "" : connected.error().message());
  }
  ~ZezFollower() {
    asio::co_spawn(io_, client_->disconnect(), asio::use_future).get();
    work_.reset();
    io_.stop();
    thread_.join();
  }

  // Without `projection` the hub sends the log so far first.
  void follow(const std::string& shell_id, bool projection = true) {
    const Json request = {{"jsonrpc", "2.0"}, {"id", "f"}, {"method", "zez.logs.open"},
                          {"params", {{"shell_id", shell_id}, {"projection", projection}}}};
    auto reply = asio::co_spawn(io_, client_->emit_with_ack("zez_request", Json::array({request}), 10s),
                                asio::use_future).get();
    ASSERT_TRUE(reply) << reply.error().message();
    EXPECT_EQ(reply->at(0)["result"]["accepted"], true) << reply->dump();
  }
  std::vector<std::string> chunks() {
    std::lock_guard lock(mutex_);
    return chunks_;
  }
  std::string shown() {
    std::lock_guard lock(mutex_);
    return shown_;
  }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
  std::unique_ptr<socketio::Client> client_;
  std::thread thread_;
  std::mutex mutex_;
  std::vector<std::string> chunks_;
  std::string shown_;
};

TEST(NativeHost, AFollowedLogCarriesSplitCharacters) {
  TempDir dir;
  auto manager = test::make_manager(dir);
  auto events = subscribe_manager_events(manager);
  auto host = start_native_host(NativeHostConfig{}, manager);
  ASSERT_TRUE(host);
  const std::string split = (dir.path() / "split").string();
  // "é" in two writes, so in two notifications.
  auto shell = spawn_proc_shell(manager, test::sh("while [ ! -e '" + split + "' ]; do sleep 0.02; done; " +
                                                  "printf 'a\\303'; sleep 0.3; printf '\\251b'; exec sleep 30"), {});
  ASSERT_TRUE(shell) << shell.error().report();
  ZezFollower follower(host_base_url(**host), compute_api_token(manager.config.secret));
  follower.follow(shell->id);
  std::ofstream(split).put('x');
  ASSERT_TRUE(test::wait_until([&] { return follower.chunks().size() == 2; }));
  EXPECT_EQ(follower.chunks(), (std::vector<std::string>{"a", "\u00e9b"}));
  end_shell(manager, events, shell->id);
  EXPECT_TRUE(shutdown_native_host(std::move(*host)));
}

// A shell that prints 1, 2, 3... a line each, until `stop` exists, then "end".
NativeSpawnRequest counting_shell(const std::string& stop) {
  return test::sh("i=0; while [ ! -e '" + stop + "' ] && [ $i -lt 200000 ]; do i=$((i+1)); echo $i; done; " +
                  "echo end; exec sleep 30");
}

// The counting shell's output as a follower shows it: from 1 up, each line once, then "end".
void expect_each_line_once(ZezFollower& follower) {
  ASSERT_TRUE(test::wait_until([&] { return follower.shown().ends_with("end\n"); })) << follower.shown().size();
  std::istringstream lines(follower.shown());
  std::string line;
  int expected = 1;
  while (std::getline(lines, line) && line != "end") ASSERT_EQ(line, std::to_string(expected++));
  EXPECT_GT(expected, 1);
}

// Each socket sees the log as sent up to its opening, then each chunk after it: however the shell's
// writes fall between the two, no line is missing and none comes twice.
TEST(NativeHost, EverySocketOpeningALogWhileTheShellWritesShowsEachLineOnce) {
  TempDir dir;
  auto manager = test::make_manager(dir);
  auto events = subscribe_manager_events(manager);
  auto host = start_native_host(NativeHostConfig{}, manager);
  ASSERT_TRUE(host);
  const std::string stop = (dir.path() / "stop").string();
  auto shell = spawn_proc_shell(manager, counting_shell(stop), {});
  ASSERT_TRUE(shell) << shell.error().report();
  std::vector<std::unique_ptr<ZezFollower>> followers;
  for (int i = 0; i < 24; ++i) {
    followers.push_back(std::make_unique<ZezFollower>(host_base_url(**host), compute_api_token(manager.config.secret)));
    followers.back()->follow(shell->id, false);
  }
  std::ofstream(stop).put('x');
  for (auto& follower : followers) expect_each_line_once(*follower);
  end_shell(manager, events, shell->id);
  EXPECT_TRUE(shutdown_native_host(std::move(*host)));
}

// More notifications at once than the stream's queue holds, until the manager lets its reader go for
// falling behind: the stream follows the shell again and reads on from where it was, so what the
// shell wrote meanwhile comes, once. The notifications' own bytes are not the shell's output.
TEST(NativeHost, AFollowerLetGoForFallingBehindABusyShellShowsEachLineOnce) {
  TempDir dir;
  auto manager = test::make_manager(dir);
  auto events = subscribe_manager_events(manager);
  auto host = start_native_host(NativeHostConfig{}, manager);
  ASSERT_TRUE(host);
  const std::string stop = (dir.path() / "stop").string();
  auto shell = spawn_proc_shell(manager, counting_shell(stop), {});
  ASSERT_TRUE(shell) << shell.error().report();
  ZezFollower follower(host_base_url(**host), compute_api_token(manager.config.secret));
  follower.follow(shell->id, false);
  const auto dropped = [&] {
    auto registry = manager.subscriptions->lock("test");
    auto found = (*registry)->dropped.find({shell->id, OutputStream::stdout_stream});
    return found == (*registry)->dropped.end() ? std::uint64_t{0} : found->second;
  };
  for (int batch = 0; batch < 200 && dropped() == 0; ++batch)
    publish_output_chunks(manager.subscriptions, manager.subscriber_count, shell->id, OutputStream::stdout_stream,
                          std::vector<std::string>(4 * kLogStreamCapacity, "x"));
  ASSERT_GT(dropped(), 0u);
  std::ofstream(stop).put('x');
  expect_each_line_once(follower);
  end_shell(manager, events, shell->id);
  EXPECT_TRUE(shutdown_native_host(std::move(*host)));
}

// A shell a peer runs (as a worker runs its shells beside the server's hub): the hub gives each
// socket the log so far and then what the peer's chunks tell the log got, each line once.
TEST(NativeHost, EverySocketOpeningTheLogOfAPeersShellWhileItWritesShowsEachLineOnce) {
  TempDir dir;
  auto manager = test::make_manager(dir);
  auto host = start_native_host(NativeHostConfig{}, manager);
  ASSERT_TRUE(host);
  auto peer_manager = test::make_manager(dir);
  auto peer_events = subscribe_manager_events(peer_manager);
  auto peer = start_peer_client(peer_manager, host_base_url(**host), PeerConnectOptions{});
  ASSERT_TRUE(peer) << peer.error().report();
  const std::string stop = (dir.path() / "stop").string();
  auto shell = spawn_proc_shell(peer_manager, counting_shell(stop), {});
  ASSERT_TRUE(shell) << shell.error().report();
  std::vector<std::unique_ptr<ZezFollower>> followers;
  for (int i = 0; i < 12; ++i) {
    followers.push_back(std::make_unique<ZezFollower>(host_base_url(**host), compute_api_token(manager.config.secret)));
    followers.back()->follow(shell->id, false);
  }
  std::ofstream(stop).put('x');
  for (auto& follower : followers) expect_each_line_once(*follower);
  end_shell(peer_manager, peer_events, shell->id);
  peer->reset();
  EXPECT_TRUE(shutdown_native_host(std::move(*host)));
}

// Output that the shell's reader took before anybody followed the shell reaches the log a moment
// later, at the reader's next flush: a socket that opened the log meanwhile is told then, whether
// the hub runs the shell or a peer does.
void expect_output_read_before_the_opening(bool by_peer) {
  TempDir dir;
  auto manager = test::make_manager(dir);
  auto host = start_native_host(NativeHostConfig{}, manager);
  ASSERT_TRUE(host);
  auto runner = by_peer ? test::make_manager(dir) : manager;
  auto events = subscribe_manager_events(runner);
  std::unique_ptr<NativePeerClient> peer;
  if (by_peer) {
    auto started = start_peer_client(runner, host_base_url(**host), PeerConnectOptions{});
    ASSERT_TRUE(started) << started.error().report();
    peer = std::move(*started);
  }
  auto shell = spawn_pipe_shell(runner, test::sh("echo ready; sleep 0.05; echo tick; exec sleep 30"), {});
  ASSERT_TRUE(shell) << shell.error().report();
  std::string read;
  const auto read_some = [&] {
    if (auto got = read_shell_output(runner, shell->id, 0, 20'000'000); got && *got) read += **got;
  };
  ASSERT_TRUE(test::wait_until([&] {
    read_some();
    return read == "ready\ntick\n";
  }));
  ZezFollower follower(host_base_url(**host), compute_api_token(manager.config.secret));
  follower.follow(shell->id, false);
  std::atomic<bool> done = false;
  std::thread reader([&] {
    while (!done) read_some();
  });
  EXPECT_TRUE(test::wait_until([&] { return follower.shown() == "ready\ntick\n"; })) << follower.shown();
  done = true;
  reader.join();
  end_shell(runner, events, shell->id);
  peer.reset();
  EXPECT_TRUE(shutdown_native_host(std::move(*host)));
}

TEST(NativeHost, OutputReadBeforeTheLogWasOpenedComesWhenItReachesTheLog) {
  expect_output_read_before_the_opening(false);
}

TEST(NativeHost, OutputAPeerReadBeforeTheLogWasOpenedComesWhenItReachesTheLog) {
  expect_output_read_before_the_opening(true);
}

}  // namespace
}  // namespace zov::velmor
