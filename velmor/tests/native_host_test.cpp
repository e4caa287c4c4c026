#include <gtest/gtest.h>

#include <chrono>

#include "support.hpp"
#include "velmor/api_token.hpp"
#include "velmor/native_host.hpp"
#include "zov/async/asio.hpp"

namespace zov::velmor {
namespace {

using test::TempDir;

std::uint16_t port_of(const std::string& url) { return static_cast<std::uint16_t>(std::stoi(url.substr(url.rfind(':') + 1))); }

// One HTTP/1.1 exchange over a plain socket; the whole answer as text.
std::string http_get(std::uint16_t port, const std::string& path, const std::string& token = "") {
  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  socket.connect({asio::ip::make_address("127.0.0.1"), port});
  const std::string key = token.empty() ? "" : "x-framework-key: " + token + "\r\n";
  const std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + key + "Connection: close\r\n\r\n";
  asio::write(socket, asio::buffer(request));
  std::string answer;
  boost::system::error_code ec;
  asio::read(socket, asio::dynamic_buffer(answer), ec);
  return answer;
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

}  // namespace
}  // namespace zov::velmor
