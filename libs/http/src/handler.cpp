#include "zov/http/handler.hpp"

#include <memory>

namespace zov::http {
namespace {

// The frame owns both callables: the returned Handler may be gone before the response is ready.
asio::awaitable<Response> run_layer(std::shared_ptr<const Layer> layer, std::shared_ptr<const Handler> inner,
                                    Request request) {
  co_return co_await (*layer)(std::move(request), *inner);
}

}  // namespace

Handler with_layer(Layer layer, Handler inner) {
  auto l = std::make_shared<const Layer>(std::move(layer));
  auto h = std::make_shared<const Handler>(std::move(inner));
  return [l, h](Request request) { return run_layer(l, h, std::move(request)); };
}

}  // namespace zov::http
