#pragma once
// Who may drive the server: the holder of its connection token (a cookie the browser got from the
// printed URL, or an Authorization bearer), and each app's worker with its own scoped token on the
// one route it calls back on. The workers' ports and the hub take only tokens of their own, which
// the server adds when it forwards what it admitted.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/network_exposure.hpp"
#include "zov/core/error.hpp"
#include "zov/http/handler.hpp"

namespace zov::server {

enum class AuthMode { token, none };

struct ConnectionAuth {
  AuthMode mode = AuthMode::token;
  std::string token;        // empty when the check is off
  std::string cookie_name;  // one per port: servers on one host share its cookies
};

// Every port's connection cookie is this and the port: servers on one host share its cookies.
inline constexpr std::string_view kConnectionCookiePrefix = "zov-token-";
// The header that carries a worker's or the hub's own token from the server.
inline constexpr std::string_view kUpstreamKeyHeader = "x-framework-key";
// The variable that hands an app's worker its token at launch.
inline constexpr std::string_view kWorkerTokenVariable = "ZV_APP_WORKER_TOKEN";

// ZOV_SERVER_AUTH: "token" (the default) or "none". The token: ZOV_SERVER_TOKEN, else the 0600 file
// "server-token" of the private runtime directory, made with 32 random bytes when missing, so open
// pages and bookmarks outlive a restart.
Result<ConnectionAuth> load_connection_auth(std::uint16_t port);

// What a browser opens: the page `path` of the server's URL with the token in the query (none when the
// check is off).
std::string browser_url(const ConnectionAuth& auth, std::string_view framework_url, std::string_view path);

// An app's worker's token, derived from the run secret: the server's proxy gives it to the worker's
// port, and the worker gives it back on the hub's socket.io path. Deterministic, so a worker that
// outlived a restart of the server keeps working with it.
std::string app_worker_token(std::string_view run_secret, std::string_view app_id);

// Whether `token` is some app worker's token of this run secret.
bool is_app_worker_token(std::string_view run_secret, std::string_view token);

// Whether the request carries the connection token (always true with the check off): as a bearer,
// or in any one of the cookies of its name (another page of the host may have added some).
bool has_connection_token(const ConnectionAuth& auth, const http::Request& request);

// Takes the workbench's credentials off a request that goes on to something else: every port's
// connection cookie (servers on one host share its cookies) and each Authorization field that
// carries the token as a bearer; an application's own Authorization stays.
void remove_workbench_credentials(const ConnectionAuth& auth, http::Headers& headers);

// The answer to a request whose head is past the server's limit only through its cookies: pages of
// the host (a preview's among them) may set more than any server takes, and the browser sends them to
// every port with every request. A small page that clears the host's cookies and says so, after
// which the printed URL signs in again. `open_address`: what the server prints, without its token.
http::Response too_many_cookies_page(const ConnectionAuth& auth, std::string_view open_address);

// The layer over every route: GET /api/health answers anyone (and says less to them), as does GET
// /api/server-proof (which gives its key only with the token), the
// runtime-debug routes have their token of their own, "?token=" in a GET turns into the cookie
// and a redirect to the same address without it (which also expires the cookie's name on
// `served_paths` and on the address's own folders, where another page of the host may have put
// one), the hub's socket.io path also admits app workers' tokens, and the rest needs the
// connection token: a browser navigation without it gets a page saying where the URL is printed,
// anything else 401 JSON. The credentials admitted are taken off the request, so nothing behind
// the server sees them. `preflight_exempt`: the cross-origin preflights a route answers by itself
// (they carry no credentials). `open_address`: the address the server prints for a browser,
// without the token, which the page names.
http::Layer connection_auth_layer(std::shared_ptr<const ConnectionAuth> auth, std::string run_secret,
                                  CrossOriginExemption preflight_exempt, std::vector<std::string> served_paths,
                                  std::string_view open_address);

}  // namespace zov::server
