#pragma once
// Calls into application callbacks, shared by the server and the client.

#include <exception>
#include <string_view>

#include "zov/core/log.hpp"

namespace zov::socketio::detail {

// Runs an application callback; an exception it throws is logged and goes no further, so that it
// never unwinds into a connection's coroutines.
template <class F>
void run_handler(std::string_view what, F&& callback) {
  try {
    callback();
  } catch (const std::exception& e) {
    log::error("zov_socketio", "socket.io handler failed", {{"handler", what}, {"error", e.what()}});
  }
}

}  // namespace zov::socketio::detail
