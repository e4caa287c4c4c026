#pragma once
// What every hub handler, the /zez namespace and the stop share. Copies share the cells.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "velmor/guarded.hpp"
#include "velmor/manager.hpp"
#include "zov/socketio/server.hpp"

namespace zov::velmor {

inline constexpr const char* kPeersLockPoisoned = "native host peers lock poisoned";

struct NativeHostState {
  NativeManager manager;
  std::string api_token;  // 64 lower-case hex digits
  std::string base_url;   // "http://" + bound address
  std::shared_ptr<Guarded<std::set<std::string>>> peers = std::make_shared<Guarded<std::set<std::string>>>();
  std::shared_ptr<std::atomic<std::uint64_t>> peer_notifications_received =
      std::make_shared<std::atomic<std::uint64_t>>(0);
  std::shared_ptr<std::atomic<bool>> stopping = std::make_shared<std::atomic<bool>>(false);
  std::optional<socketio::Server> io;
  bool require_auth = true;
  // Browser origins besides the hub's own that may upgrade or change state (the server's, when it bridges).
  std::vector<std::string> allowed_origins;
};

// Connected velmor peers; a broken lock reads as none.
std::size_t peer_count(const NativeHostState& state);

// The hub's own origin (its base URL) or one the server added.
bool origin_allowed(const NativeHostState& state, std::string_view origin);

}  // namespace zov::velmor
