// The /ws/apps session over a real connection, with Beast's WebSocket client.

#include "apps/event_streams.hpp"

#include <gtest/gtest.h>

#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <future>
#include <thread>

#include "app_roots.hpp"
#include "apps/events.hpp"
#include "apps/routes.hpp"
#include "server_state.hpp"
#include "support.hpp"
#include "zov/async/event.hpp"
#include "zov/http/server.hpp"

namespace zov::server {
namespace {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

class AppsSocket : public ::testing::Test {
 protected:
  void SetUp() override {
    roots_.app("notes", Json{{"id", "notes"}});
    state_->registry->replace(roots_.load());
    auto handler = std::move(apps_router(state_)).finish();
    ASSERT_TRUE(handler);
    port_ = acceptor_.local_endpoint().port();
    served_ = asio::co_spawn(io_, http::serve(acceptor_, *handler, stop_), asio::use_future);
    // One thread: a job posted to it runs with every session held still.
    threads_.emplace_back([this] { io_.run(); });
  }
  void TearDown() override {
    stop_.set();
    state_->app_events.close();
    EXPECT_TRUE(served_.get());
    work_.reset();
    for (auto& thread : threads_) thread.join();
  }

  // A connected client that has read the opening snapshot.
  std::unique_ptr<websocket::stream<tcp::socket>> connect() {
    auto ws = std::make_unique<websocket::stream<tcp::socket>>(client_io_);
    beast::get_lowest_layer(*ws).connect({asio::ip::make_address("127.0.0.1"), port_});
    ws->handshake("127.0.0.1:" + std::to_string(port_), "/ws/apps");
    const Json first = Json::parse(read(*ws));
    EXPECT_EQ(first["type"], "apps_snapshot");
    EXPECT_FALSE(first["payload"].contains("app_bootstrap"));
    EXPECT_EQ(first["payload"]["catalog"].size(), 1u);
    return ws;
  }

  static std::string read(websocket::stream<tcp::socket>& ws) {
    beast::flat_buffer buffer;
    ws.read(buffer);
    return beast::buffers_to_string(buffer.data());
  }

  bool subscribers_become(std::size_t count) {
    return velmor::test::wait_until([&] { return state_->app_events.receiver_count() == count; });
  }

  test::AppRoots roots_;
  std::shared_ptr<ServerState> state_ = std::make_shared<ServerState>();
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
  tcp::acceptor acceptor_{io_, {asio::ip::make_address("127.0.0.1"), 0}};
  std::uint16_t port_ = 0;
  async::Event stop_;
  std::future<Result<void>> served_;
  std::vector<std::thread> threads_;
  asio::io_context client_io_;
};

TEST_F(AppsSocket, EventsFollowTheSnapshotClientMessagesAreIgnoredAndACloseEndsTheSession) {
  auto ws = connect();
  ASSERT_TRUE(subscribers_become(1));
  ws->text(true);
  ws->write(asio::buffer(std::string("{\"type\":\"quit\"}")));
  ws->binary(true);
  ws->write(asio::buffer(std::string("\x01\x02", 2)));
  ws->ping({});
  publish_apps_event(*state_, "registry_reloaded", Json{{"count", 1}});
  EXPECT_EQ(read(*ws), R"({"payload":{"count":1},"type":"registry_reloaded"})");
  EXPECT_EQ(state_->app_events.receiver_count(), 1u);

  ws->close(websocket::close_code::normal);
  EXPECT_TRUE(subscribers_become(0));
}

TEST_F(AppsSocket, ASessionTooFarBehindGetsAFreshSnapshot) {
  auto ws = connect();
  ASSERT_TRUE(subscribers_become(1));
  // Seventy events at once: the session (parked, it takes the first) then learns it lost the oldest.
  std::promise<void> published;
  asio::post(io_, [&] {
    for (int i = 0; i < 70; ++i) publish_apps_event(*state_, "tick", Json{{"n", i}});
    published.set_value();
  });
  published.get_future().wait();
  Json resync = Json::parse(read(*ws));
  if (resync["type"] == "tick") {
    EXPECT_EQ(resync["payload"]["n"], 0);
    resync = Json::parse(read(*ws));
  }
  EXPECT_EQ(resync["type"], "catalog_snapshot");
  EXPECT_FALSE(resync["payload"].contains("app_bootstrap"));
  for (int i = 6; i < 70; ++i) EXPECT_EQ(Json::parse(read(*ws))["payload"]["n"], i);
}

TEST_F(AppsSocket, ClosedChannelAndDroppedClientsEndSessions) {
  auto dropped = connect();
  auto kept = connect();
  ASSERT_TRUE(subscribers_become(2));
  beast::get_lowest_layer(*dropped).close();  // gone without a close frame
  ASSERT_TRUE(subscribers_become(1));
  state_->app_events.close();
  beast::flat_buffer buffer;
  beast::error_code ec;
  kept->read(buffer, ec);
  EXPECT_TRUE(ec);  // the server ended the connection
  EXPECT_TRUE(subscribers_become(0));
}

TEST_F(AppsSocket, RequestsThatAreNotUpgradesAreRefused) {
  tcp::socket socket(client_io_);
  socket.connect({asio::ip::make_address("127.0.0.1"), port_});
  const std::string request = "GET /ws/apps HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  asio::write(socket, asio::buffer(request));
  std::string answer;
  beast::error_code ec;
  std::array<char, 4096> chunk;
  for (;;) {
    auto n = socket.read_some(asio::buffer(chunk), ec);
    answer.append(chunk.data(), n);
    if (ec) break;
  }
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 400")) << answer;
  EXPECT_EQ(state_->app_events.receiver_count(), 0u);
}

}  // namespace
}  // namespace zov::server
