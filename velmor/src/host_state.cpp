#include "velmor/host_state.hpp"

#include <algorithm>

namespace zov::velmor {

void add_peer(const NativeHostState& state, const std::string& socket_id) {
  if (auto peers = state.peers->lock(kPeersLockPoisoned)) (*peers)->insert(socket_id);
}

void forget_peer(const NativeHostState& state, const std::string& socket_id) {
  if (auto peers = state.peers->lock(kPeersLockPoisoned)) (*peers)->erase(socket_id);
}

bool is_peer(const NativeHostState& state, const std::string& socket_id) {
  auto peers = state.peers->lock(kPeersLockPoisoned);
  return peers && (*peers)->contains(socket_id);
}

std::size_t peer_count(const NativeHostState& state) {
  auto peers = state.peers->lock(kPeersLockPoisoned);
  return peers ? (*peers)->size() : 0;
}

bool origin_allowed(const NativeHostState& state, std::string_view origin) {
  if (origin == state.base_url) return true;
  return std::ranges::find(state.allowed_origins, origin) != state.allowed_origins.end();
}

}  // namespace zov::velmor
