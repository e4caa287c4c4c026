#pragma once
// The socket.io endpoints that manifests declare, reached under their public paths (long-polling
// forwarded, WebSocket upgrades bridged), and the app WebSocket route /ws/app/<id>/<route>.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "server_state.hpp"
#include "zov/http/handler.hpp"
#include "zov/http/router.hpp"

namespace zov::server {

// scheme://host:port + path, then "?" + query when the query is given and not empty.
std::string build_upstream_url(std::string_view scheme, std::string_view host, std::uint16_t port,
                               std::string_view path, std::optional<std::string_view> query);

// Registers every public path of the state's route table in `router` (p, p + "/" and p + "/{*rest}"
// for any method). A path that is "/" alone or that `router` already holds is skipped with a
// warning naming the app and the route. Answers the body watch the server's listeners need for
// them: a polling session's POST is in flight from its head on, and a second one in flight at once
// is refused and closes the session.
http::BodyWatch add_sio_proxy_routes(http::Router& router, const SharedState& state);

// GET /ws/app/{app_id}/{*route}: bridged to ws://127.0.0.1:<worker port>/ws/<route>.
http::Handler app_websocket_handler(SharedState state);

}  // namespace zov::server
