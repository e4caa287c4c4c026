#include "zov/http/handler.hpp"
#include "zov/http/respond_now.hpp"

#include <memory>

namespace zov::http {
namespace {

struct Layered {
  Layer layer;
  Handler inner;
};

}  // namespace

// The layer's awaitable is returned as it is, without a frame around it: the returned Handler keeps
// the pair alive and, as every handler (a coroutine lambda's captures stay in the lambda), outlives
// the awaitables it returns.
Handler with_layer(Layer layer, Handler inner) {
  auto layered = std::make_shared<const Layered>(Layered{std::move(layer), std::move(inner)});
  return [layered](Request request) { return layered->layer(std::move(request), layered->inner); };
}

asio::awaitable<Response> respond_now(Response response) { co_return response; }

}  // namespace zov::http
