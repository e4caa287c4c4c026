#pragma once
// Request handlers and the layers that wrap them.

#include <functional>

#include "zov/async/asio.hpp"
#include "zov/http/message.hpp"

namespace zov::http {

using Handler = std::function<asio::awaitable<Response>(Request)>;
// A layer sees the request first and decides whether and how to call `next`.
using Layer = std::function<asio::awaitable<Response>(Request, const Handler& next)>;

Handler with_layer(Layer layer, Handler inner);

}  // namespace zov::http
