#pragma once
// Previews of development servers are served on listeners of their own (ZOV_SERVER_PREVIEW_PORT),
// so a previewed page is cross-origin to the workbench: it cannot read the IDE's document or
// storage, and the workbench's routes refuse its state-changing requests and upgrades by their
// Origin and its reads by CORS. A preview's address there is /preview/<ticket>/<path>: the ticket
// of a run-target route, the only credential these listeners take (never the workbench's cookie).
// They serve that address (the development server's answer, or the start page that installs the
// preview's service worker) and the worker's two scripts, and nothing else.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "framework_services/run_targets/run_target_registry.hpp"
#include "zov/http/client.hpp"
#include "zov/http/handler.hpp"
#include "zov/http/router.hpp"

namespace zov::server {

// The origin of previews for a page that reached the server under `host_header`: the same host name
// on the preview port; none for a Host that cannot be read.
std::optional<std::string> preview_origin_for(std::string_view host_header, std::uint16_t preview_port);

// GET /api/preview-origin on the workbench's listeners: {"origin": ...} for the request's own host.
http::Router preview_origin_route(std::uint16_t preview_port);

// A development server's Location made the same place inside the preview: a path of its own, or an
// absolute URL on its loopback port; any other address stays as it is.
std::string preview_location(std::string_view location, std::uint16_t port, std::string_view ticket);

// A development server's cookie kept under the preview's address: its Path moved below it, its Domain
// dropped (the preview origin's host is the workbench's too).
std::string preview_set_cookie(std::string_view set_cookie, std::string_view ticket);

// What the preview listeners serve (behind the server's guard, with the preview port). `client`
// reaches the development servers and follows no redirect.
http::Handler preview_routes(std::shared_ptr<run_targets::RunTargetRegistry> registry,
                             const std::filesystem::path& project_root, std::shared_ptr<http::HttpClient> client);

}  // namespace zov::server
