#pragma once
// Previews of development servers are served on listeners of their own, each live run-target
// route on a port of its own (preview_listeners.hpp), so a previewed page is cross-origin to the
// workbench and to every other preview: it cannot read their documents or storage, and the
// workbench's routes refuse its state-changing requests and upgrades by their Origin and its reads
// by CORS. A preview's address there is /preview/<ticket>/<path>: the ticket of the listener's own
// route, the only credential these listeners take (the workbench's credentials are taken off what
// they forward). They serve that address (the development server's answer, or the start page that
// installs the preview's service worker) and the worker's two scripts, and nothing else.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/connection_auth.hpp"
#include "frontend/preview_listeners.hpp"
#include "framework_services/run_targets/run_target_registry.hpp"
#include "zov/http/client.hpp"
#include "zov/http/handler.hpp"
#include "zov/http/router.hpp"

namespace zov::server {

// The origin of a preview on `port` for a page that reached the server under `host_header`: the
// same host name on that port ("localhost" becomes the port's stand-in for it, where it has one);
// none for a Host that cannot be read.
std::optional<std::string> preview_origin_for(std::string_view host_header, const PreviewListeners::Port& port);

// GET /api/preview-origin?ticket=<ticket> on the workbench's listeners: {"origin": ...} for the
// request's own host and the port of the ticket's live route, its listeners opened now if need be.
http::Router preview_origin_route(std::shared_ptr<run_targets::RunTargetRegistry> registry,
                                  std::shared_ptr<PreviewListeners> previews);

// A development server's Location made the same place inside the preview: a path of its own, or an
// absolute URL on its loopback port; any other address stays as it is.
std::string preview_location(std::string_view location, std::uint16_t port, std::string_view ticket);

// A development server's cookie kept under the preview's address: its Path moved below it (a cookie
// without one gets the address itself), its Domain dropped (the preview origin's host is the
// workbench's too).
std::string preview_set_cookie(std::string_view set_cookie, std::string_view ticket);

// What the listeners of `ticket`'s route serve (behind the server's guard, with their port).
// `client` reaches the development servers and follows no redirect; `auth` names the workbench's
// credentials, which never reach a development server.
http::Handler preview_routes(std::shared_ptr<run_targets::RunTargetRegistry> registry,
                             const std::filesystem::path& project_root, std::shared_ptr<http::HttpClient> client,
                             std::shared_ptr<const ConnectionAuth> auth, std::string ticket);

// What a held preview port answers once its route has ended: the ended note, for every request.
http::Handler preview_ended();

}  // namespace zov::server
