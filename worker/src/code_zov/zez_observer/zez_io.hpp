#pragma once
// The thread on which every ZEZ observer's socket.io clients run. It lives as long as the process:
// a client handle may still be held by a call in progress after its generation ended.

#include "zov/async/asio.hpp"

namespace zov::worker {

asio::any_io_executor zez_client_executor();

}  // namespace zov::worker
