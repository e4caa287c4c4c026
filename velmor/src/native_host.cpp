#include "velmor/native_host.hpp"

#include <thread>

#include "zov/async/asio.hpp"
#include "zov/async/event.hpp"
#include "zov/core/ip.hpp"
#include "zov/core/log.hpp"
#include "zov/http/router.hpp"
#include "zov/http/server.hpp"

namespace zov::velmor {

class NativeHost {
 public:
  explicit NativeHost(NativeManager manager) : manager_(std::move(manager)) {}
  ~NativeHost() { stop(); }

  Result<void> bind(const IpAddress& ip, std::uint16_t port) {
    boost::system::error_code ec;
    auto address = asio::ip::make_address(ip.to_string(), ec);
    asio::ip::tcp::endpoint endpoint(address, port);
    if (!ec) acceptor_.open(endpoint.protocol(), ec);
    if (!ec) acceptor_.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) acceptor_.bind(endpoint, ec);
    if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return fail("failed to bind native host listener", Error(ec.message()));
    auto local = acceptor_.local_endpoint(ec);
    if (ec) return fail("failed to read host address", Error(ec.message()));
    const std::string host = local.address().is_v6() ? "[" + local.address().to_string() + "]"
                                                     : local.address().to_string();
    base_url_ = "http://" + host + ":" + std::to_string(local.port());
    return {};
  }

  Result<void> start(http::Handler handler) {
    asio::co_spawn(
        io_,
        [this, handler = std::move(handler)]() mutable -> asio::awaitable<void> {
          auto served = co_await http::serve(acceptor_, std::move(handler), stop_);
          if (!served) log::warn("velmor", "native host server failed", {{"error", served.error().message()}});
        },
        asio::detached);
    try {
      thread_ = std::thread([this] { io_.run(); });
    } catch (const std::system_error& e) {
      return fail("failed to start native host thread", Error(e.what()));
    }
    return {};
  }

  void stop() {
    if (!thread_.joinable()) return;
    asio::post(io_, [this] { stop_.set(); });
    thread_.join();
  }

  const NativeManager& manager() const { return manager_; }
  const std::string& base_url() const { return base_url_; }

 private:
  NativeManager manager_;
  asio::io_context io_{1};
  asio::ip::tcp::acceptor acceptor_{io_};
  std::string base_url_;
  async::Event stop_;
  std::thread thread_;
};

Result<NativeHostHandle> start_native_host(const NativeHostConfig& config, NativeManager manager) {
  auto address = IpAddress::parse(config.host);
  if (!address) return fail("failed to bind native host listener", address.error());
  NativeHostHandle host(new NativeHost(std::move(manager)));
  if (auto bound = host->bind(*address, config.port); !bound) return fail(bound.error());
  auto handler = http::Router().finish();
  if (!handler) return fail(handler.error());
  if (auto started = host->start(std::move(*handler)); !started) return fail(started.error());
  return host;
}

std::string host_base_url(const NativeHost& host) { return host.base_url(); }

EnvMap host_child_env(const NativeHost& host) {
  EnvMap env = build_child_zez_env(host.manager().settings);
  env["ZV_FRAMEWORK_URL"] = host.base_url();
  env["FRAMEWORK_SHELLS_ZEZ_SOCKETIO_URL"] = host.base_url();
  return env;
}

const NativeManager& host_manager(const NativeHost& host) { return host.manager(); }

void NativeHostDeleter::operator()(NativeHost* host) const { delete host; }

Result<void> close_native_host(NativeHostHandle host) {
  host->stop();
  return {};
}

}  // namespace zov::velmor
