#pragma once
// Request handlers and the layers that wrap them.

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "zov/async/asio.hpp"
#include "zov/http/message.hpp"

namespace zov::http {

using Handler = std::function<asio::awaitable<Response>(Request)>;
// A layer sees the request first and decides whether and how to call `next`.
using Layer = std::function<asio::awaitable<Response>(Request, const Handler& next)>;

Handler with_layer(Layer layer, Handler inner);

// The body limit of the route a request would reach, from its method and raw path; none when the
// route sets none (or no route matches).
using BodyLimits = std::function<std::optional<std::size_t>(std::string_view method, std::string_view path)>;

// Told of a request whose body is still to come, once its head is in (its method and raw target):
// what it gives (or none) is held until the body is whole, or the request has failed.
using BodyWatch = std::function<std::shared_ptr<void>(std::string_view method, std::string_view target)>;

}  // namespace zov::http
