#include "socket_drain.hpp"

#include <boost/version.hpp>

#include <type_traits>

// The flag below is a private member of this Asio's epoll reactor; another Boost needs another look.
static_assert(BOOST_VERSION == 107400, "socket_drain reaches into Boost 1.74's Asio");
static_assert(std::is_same_v<boost::asio::detail::reactor, boost::asio::detail::epoll_reactor>);

namespace zov::http {
namespace {

using Reactor = asio::detail::epoll_reactor;
using Tried = bool[Reactor::max_ops];

// The socket's implementation is a protected member: reached through a class derived from it.
struct SocketAccess : asio::ip::tcp::socket {
  static auto& implementation(asio::ip::tcp::socket& socket) {
    return (socket.*&SocketAccess::impl_).get_implementation();
  }
};

// The per-socket flag is private: reached through an explicit instantiation, which may name it.
Tried Reactor::descriptor_state::*tried_member();
template <Tried Reactor::descriptor_state::*Member>
struct Expose {
  friend Tried Reactor::descriptor_state::*tried_member() { return Member; }
};
template struct Expose<&Reactor::descriptor_state::try_speculative_>;

bool* read_tried(asio::ip::tcp::socket& socket) {
  auto* state = SocketAccess::implementation(socket).reactor_data_;
  return state ? &(state->*tried_member())[Reactor::read_op] : nullptr;
}

}  // namespace

bool read_is_tried(asio::ip::tcp::socket& socket) {
  const bool* tried = read_tried(socket);
  return !tried || *tried;
}

void mark_drained(asio::ip::tcp::socket& socket) {
  if (bool* tried = read_tried(socket)) *tried = false;
}

}  // namespace zov::http
