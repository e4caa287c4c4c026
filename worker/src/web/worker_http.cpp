#include "web/worker_http.hpp"

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

namespace zov::worker {

namespace beast = boost::beast;
namespace http = beast::http;

std::shared_ptr<SocketioServer> build_socketio_server(std::shared_ptr<NativeSocketRegistry>,
                                                      std::shared_ptr<DomainAdmission>) {
  return std::make_shared<SocketioServer>();
}

asio::awaitable<void> serve_connection(std::shared_ptr<asio::ip::tcp::socket> stream, asio::ip::tcp::endpoint,
                                       WorkerHttpService) {
  beast::flat_buffer buffer;
  for (;;) {
    http::request<http::string_body> request;
    beast::error_code ec;
    co_await http::async_read(*stream, buffer, request, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    http::response<http::string_body> response(http::status::not_implemented, request.version());
    response.set(http::field::content_type, "application/json");
    response.body() = R"({"detail":"not built"})";
    response.keep_alive(request.keep_alive());
    response.prepare_payload();
    co_await http::async_write(*stream, response, asio::redirect_error(asio::use_awaitable, ec));
    if (ec || !response.keep_alive()) co_return;
  }
}

asio::awaitable<void> close_socketio_server(std::shared_ptr<SocketioServer>) { co_return; }

Result<void> socket_op(NativeSocketRegistry&, const ServiceValue&) { return fail("native Socket.IO server not built"); }

}  // namespace zov::worker
