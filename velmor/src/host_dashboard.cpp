#include "velmor/host_dashboard.hpp"

#include "velmor/host_records.hpp"

namespace zov::velmor {

http::Handler handle_health() {
  return [](http::Request) -> asio::awaitable<http::Response> {
    co_return host_data_response(OrderedJson(Json{{"backend", "velmor-native"}, {"status", "ok"}}));
  };
}

}  // namespace zov::velmor
