#include "zov/http/handler.hpp"

#include <memory>

namespace zov::http {
namespace {

struct Layered {
  Layer layer;
  Handler inner;
};

// The frame owns both callables: the returned Handler may be gone before the response is ready.
// One shared count for the pair: every request of every thread copies it.
asio::awaitable<Response> run_layer(std::shared_ptr<const Layered> layered, Request request) {
  co_return co_await layered->layer(std::move(request), layered->inner);
}

}  // namespace

Handler with_layer(Layer layer, Handler inner) {
  auto layered = std::make_shared<const Layered>(Layered{std::move(layer), std::move(inner)});
  return [layered](Request request) { return run_layer(layered, std::move(request)); };
}

}  // namespace zov::http
