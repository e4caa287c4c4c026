#pragma once
// The hub's own pages: the dashboard, its script and style sheet, the log viewer page, the
// socket.io browser client they load, two redirects and the liveness probe. The files are
// compiled in and served from memory with caching turned off.

#include "zov/http/handler.hpp"

namespace zov::velmor {

// {"ok":true,"data":{"backend":"velmor-native","status":"ok"}}
http::Handler handle_health();

// GET /zez: 308 to "/zez/".
http::Handler handle_dashboard_redirect();

// GET /zez/: the dashboard page.
http::Handler handle_dashboard_page();

// GET /zez/logs/{shell_id}: 307 to the dashboard with the shell's log view open ("/zez/?log=...").
http::Handler handle_log_page_redirect();

// GET /zez/static/{path:path}: "zez.js", "zez.css", "logs.html" or "index.html"; else 404.
http::Handler handle_static_asset();

// GET /static/vendor/socket.io.min.js: the socket.io-client 4.8.1 browser build, unchanged.
http::Handler handle_socketio_client_script();

}  // namespace zov::velmor
