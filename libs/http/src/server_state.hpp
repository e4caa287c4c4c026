#pragma once
// What the accept loop and the connections of one serve() call share.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "zov/async/event.hpp"
#include "zov/http/handler.hpp"
#include "zov/http/server.hpp"

namespace zov::http {

inline constexpr std::string_view kLogTarget = "zov_http";

class Connection;

class ServerState {
 public:
  ServerState(Handler handler, ServerOptions options) : handler(std::move(handler)), options(options) {}

  const Handler handler;
  const ServerOptions options;
  // Set once stop() was called and no tracked connection remains.
  async::Event all_closed;

  std::uint64_t track(const std::shared_ptr<Connection>& connection);
  void untrack(std::uint64_t id);
  // Asks every tracked connection to finish.
  void stop();
  // Closes every tracked connection at once and sets all_closed.
  void abort();
  // Closes every tracked connection at once; the server goes on.
  void abort_open();

 private:
  // Marks the server stopping; the connections still alive, and whether none is tracked.
  std::vector<std::shared_ptr<Connection>> begin_stopping(bool& none_tracked);

  std::mutex mutex_;
  std::map<std::uint64_t, std::weak_ptr<Connection>> connections_;
  std::uint64_t next_id_ = 0;
  bool stopping_ = false;
};

}  // namespace zov::http
