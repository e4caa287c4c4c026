#pragma once
// The apps routes: listing, catalog, running apps, start, open, quit, readiness, reload, and the
// two event streams.

#include "server_state.hpp"
#include "zov/http/router.hpp"

namespace zov::server {

http::Router apps_router(const SharedState& state);

// The handlers the router binds, each reached with the shared state.
http::Handler list_apps_handler(SharedState state);
http::Handler get_apps_catalog(SharedState state);
http::Handler list_running_apps_handler(SharedState state);
http::Handler start_app(SharedState state);
http::Handler open_app(SharedState state);
http::Handler quit_app(SharedState state);
http::Handler get_app_readiness(SharedState state);
http::Handler report_app_readiness(SharedState state);
http::Handler reload_apps(SharedState state);

}  // namespace zov::server
