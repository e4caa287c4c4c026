// The tunnel over real connections: Beast's WebSocket client, the server, and a loopback echo server.

#include "framework_services/run_targets/run_target_tunnel.hpp"

#include <gtest/gtest.h>

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <random>
#include <thread>

#include "framework_services/run_targets/run_target_routes.hpp"
#include "zov/async/event.hpp"
#include "zov/http/server.hpp"

namespace zov::server::run_targets {
namespace {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Client = websocket::stream<tcp::socket>;

// Echoes every connection's bytes until the peer closes; `close_after` bytes, when set, end it early.
// Its connection threads are joined before its sockets' context goes.
class EchoServer {
 public:
  explicit EchoServer(std::size_t close_after = 0) : close_after_(close_after) {
    thread_ = std::thread([this] {
      for (;;) {
        auto socket = std::make_shared<tcp::socket>(io_);
        beast::error_code ec;
        acceptor_.accept(*socket, ec);
        if (ec || stopping_) return;
        std::lock_guard lock(mutex_);
        sockets_.push_back(socket);
        connections_.emplace_back([this, socket] { echo(*socket); });
      }
    });
  }
  ~EchoServer() {
    stopping_ = true;
    tcp::socket poke(io_);
    beast::error_code ec;
    poke.connect(acceptor_.local_endpoint(), ec);
    thread_.join();
    {
      std::lock_guard lock(mutex_);
      for (auto& socket : sockets_) {
        if (socket->is_open()) socket->shutdown(tcp::socket::shutdown_both, ec);
      }
    }
    for (auto& connection : connections_) connection.join();
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

 private:
  void echo(tcp::socket& socket) {
    std::vector<char> buffer(1 << 16);
    std::size_t total = 0;
    for (;;) {
      beast::error_code ec;
      const auto n = socket.read_some(asio::buffer(buffer), ec);
      if (!ec) asio::write(socket, asio::buffer(buffer.data(), n), ec);
      total += n;
      if (ec || (close_after_ && total >= close_after_)) break;
    }
    std::lock_guard lock(mutex_);
    beast::error_code ec;
    socket.close(ec);
  }

  asio::io_context io_;
  tcp::acceptor acceptor_{io_, {asio::ip::address_v4::loopback(), 0}};
  std::size_t close_after_;
  std::atomic<bool> stopping_ = false;
  std::mutex mutex_;
  std::vector<std::shared_ptr<tcp::socket>> sockets_;
  std::vector<std::thread> connections_;
  std::thread thread_;
};

class Tunnel : public ::testing::Test {
 protected:
  void SetUp() override {
    auto handler = run_target_http_routes(registry_).finish();
    ASSERT_TRUE(handler);
    port_ = acceptor_.local_endpoint().port();
    served_ = asio::co_spawn(io_, http::serve(acceptor_, *handler, stop_), asio::use_future);
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  void TearDown() override {
    stop_.set();
    EXPECT_TRUE(served_.get());
    work_.reset();
    for (auto& thread : threads_) thread.join();
  }

  std::string ticket_for(std::uint16_t port) {
    auto set = registry_->register_routes("o" + std::to_string(port), "s",
                                          {{"http://127.0.0.1:" + std::to_string(port) + "/", std::nullopt, port, true}});
    return set->primary.ticket;
  }

  std::unique_ptr<Client> open(const std::string& ticket) {
    auto ws = std::make_unique<Client>(client_io_);
    beast::get_lowest_layer(*ws).connect({asio::ip::address_v4::loopback(), port_});
    ws->handshake("127.0.0.1:" + std::to_string(port_), "/api/run-targets/" + ticket + "/tunnel");
    ws->binary(true);
    ws->read_message_max(64 << 20);
    return ws;
  }

  // Reads binary messages until `size` bytes came back.
  static std::string read_bytes(Client& ws, std::size_t size) {
    std::string out;
    while (out.size() < size) {
      beast::flat_buffer buffer;
      ws.read(buffer);
      EXPECT_LE(buffer.size(), kTunnelReadBuffer);
      out += beast::buffers_to_string(buffer.data());
    }
    return out;
  }

  // How the tunnel ended for the client: "closed" for a close frame, else the error.
  static std::string ending(Client& ws) {
    beast::flat_buffer buffer;
    beast::error_code ec;
    for (;;) {
      ws.read(buffer, ec);
      if (ec) return ec == websocket::error::closed ? "closed" : "dropped";
      buffer.clear();
    }
  }

  // The registry's clocks run `moved_` ahead of the real ones.
  std::atomic<std::chrono::seconds::rep> moved_ = 0;
  std::shared_ptr<RunTargetRegistry> registry_ = std::make_shared<RunTargetRegistry>(RunTargetClock{
      [this] { return std::chrono::steady_clock::now() + std::chrono::seconds(moved_.load()); },
      [this] { return std::chrono::system_clock::now() + std::chrono::seconds(moved_.load()); }});
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
  tcp::acceptor acceptor_{io_, {asio::ip::address_v4::loopback(), 0}};
  std::uint16_t port_ = 0;
  async::Event stop_;
  std::future<Result<void>> served_;
  std::vector<std::thread> threads_;
  asio::io_context client_io_;
};

std::string random_bytes(std::size_t size) {
  std::mt19937 gen(7);
  std::string out(size, '\0');
  for (auto& c : out) c = static_cast<char>(gen());
  return out;
}

TEST_F(Tunnel, BytesPassBothWaysAndAMessageOverTheLimitEndsIt) {
  EchoServer echo;
  auto ws = open(ticket_for(echo.port()));
  const std::string mib = random_bytes(kTunnelMessageMax);
  ws->write(asio::buffer(mib));
  EXPECT_EQ(read_bytes(*ws, mib.size()), mib);
  // A ping gets its pong, and the tunnel stays open.
  std::string pong;
  ws->control_callback([&](websocket::frame_type kind, beast::string_view payload) {
    if (kind == websocket::frame_type::pong) pong = std::string(payload);
  });
  ws->ping("are you there");
  ws->write(asio::buffer(std::string("after")));
  EXPECT_EQ(read_bytes(*ws, 5), "after");
  EXPECT_EQ(pong, "are you there");
  ws->write(asio::buffer(random_bytes(kTunnelMessageMax + 1)));
  EXPECT_NE(ending(*ws), "");
}

TEST_F(Tunnel, TextEndsItAndThePeersCloseGivesACloseFrame) {
  EchoServer echo(3);
  auto text = open(ticket_for(echo.port()));
  text->text(true);
  text->write(asio::buffer(std::string("hi")));
  EXPECT_EQ(ending(*text), "closed");
  auto closing = open(ticket_for(echo.port()));
  closing->write(asio::buffer(std::string("abc")));
  EXPECT_EQ(read_bytes(*closing, 3), "abc");
  EXPECT_EQ(ending(*closing), "closed");
}

TEST_F(Tunnel, NothingListeningDropsWithoutACloseFrame) {
  std::uint16_t unused = 0;
  {
    asio::io_context io;
    tcp::acceptor probe(io, {asio::ip::address_v4::loopback(), 0});
    unused = probe.local_endpoint().port();
  }
  auto ws = open(ticket_for(unused));
  EXPECT_EQ(ending(*ws), "dropped");
}

TEST_F(Tunnel, UnknownExpiredOrReleasedTicketsAndPlainRequestsAreRefused) {
  EchoServer echo;
  const std::string ticket = ticket_for(echo.port());
  auto get = [&](const std::string& target, bool upgrade) {
    tcp::socket socket(client_io_);
    socket.connect({asio::ip::address_v4::loopback(), port_});
    beast::http::request<beast::http::empty_body> request{beast::http::verb::get, target, 11};
    request.set(beast::http::field::host, "127.0.0.1");
    if (upgrade) {
      request.set(beast::http::field::connection, "Upgrade");
      request.set(beast::http::field::upgrade, "websocket");
      request.set(beast::http::field::sec_websocket_version, "13");
      request.set(beast::http::field::sec_websocket_key, "dGhlIHNhbXBsZSBub25jZQ==");
    }
    beast::http::write(socket, request);
    beast::flat_buffer buffer;
    beast::http::response<beast::http::string_body> response;
    beast::http::read(socket, buffer, response);
    return std::pair{response.result_int(), response.body()};
  };
  const std::pair<unsigned, std::string> missing{404,
                                                 R"({"error":"Run target route is missing or expired","ok":false})"};
  EXPECT_EQ(get("/api/run-targets/" + std::string(64, '0') + "/tunnel", true), missing);
  const auto before = registry_->list().groups.at(0).primary.expires_at;
  EXPECT_EQ(get("/api/run-targets/" + ticket + "/tunnel", false).first, 400u);
  EXPECT_EQ(registry_->list().groups.at(0).primary.expires_at, before);  // not looked up
  moved_ += kRunTargetTtl.count();
  EXPECT_EQ(get("/api/run-targets/" + ticket + "/tunnel", true), missing);  // expired
  const std::string released = ticket_for(echo.port());
  (void)registry_->release("o" + std::to_string(echo.port()), std::nullopt, std::nullopt);
  EXPECT_EQ(get("/api/run-targets/" + released + "/tunnel", true), missing);
}

TEST_F(Tunnel, ReleaseLeavesAnOpenTunnelWorking) {
  EchoServer echo;
  const std::string ticket = ticket_for(echo.port());
  std::vector<std::unique_ptr<Client>> tunnels;
  for (int i = 0; i < 20; ++i) tunnels.push_back(open(ticket));
  (void)registry_->release("o" + std::to_string(echo.port()), std::nullopt, std::nullopt);
  for (std::size_t i = 0; i < tunnels.size(); ++i) {
    const std::string text = "tunnel " + std::to_string(i);
    tunnels[i]->write(asio::buffer(text));
    EXPECT_EQ(read_bytes(*tunnels[i], text.size()), text);
  }
}

}  // namespace
}  // namespace zov::server::run_targets
