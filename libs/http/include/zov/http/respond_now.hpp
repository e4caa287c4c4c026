#pragma once
// An answer that needs no waiting, as an awaitable: for layers and routes that answer at once and
// otherwise hand the request on with `return next(std::move(request));`, without a frame of their own.

#include "zov/async/asio.hpp"
#include "zov/http/message.hpp"

namespace zov::http {

asio::awaitable<Response> respond_now(Response response);

}  // namespace zov::http
