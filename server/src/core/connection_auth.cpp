/*
 * Decides which requests reach the workbench. At startup load_connection_auth settles the mode and
 * the token, from the environment or from a file kept across restarts, and browser_url puts that
 * token in the address to open. The layer exchanges a token in the query for a cookie by a
 * redirect, and afterwards admits requests by cookie or bearer header. A few paths, app workers on
 * the hub and exempted preflights pass without the connection token; other requests get a 401.
 */
#include "core/connection_auth.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>

#include "core/health.hpp"
#include "core/log_targets.hpp"
#include "core/zov_paths.hpp"
#include "velmor/api_token.hpp"
#include "velmor/config.hpp"
#include "zov/core/crypto.hpp"
#include "zov/core/durable_file.hpp"
#include "zov/core/env.hpp"
#include "zov/core/log.hpp"
#include "zov/core/os_error.hpp"
#include "zov/core/text.hpp"
#include "zov/http/credentials.hpp"
#include "zov/http/json_response.hpp"
#include "zov/http/respond_now.hpp"
#include "zov/url/form.hpp"

namespace zov::server {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kModeVar = "ZOV_SERVER_AUTH";
constexpr std::string_view kTokenVar = "ZOV_SERVER_TOKEN";
constexpr std::string_view kTokenFile = "server-token";
constexpr std::size_t kTokenBytes = 32;
constexpr std::size_t kTokenFileLimit = 4096;
constexpr std::string_view kWorkerScope = "app-worker:";
constexpr std::string_view kHealthPath = "/api/health";
constexpr std::string_view kRuntimeDebugPrefix = "/api/runtime-debug/";
constexpr std::string_view kHubSocketioPath = "/zez_ws/socket.io";
constexpr std::string_view kBearerScheme = "Bearer ";
// 400 days are 34,560,000 seconds.
constexpr int kCookieMaxAgeSeconds = 400 * 24 * 60 * 60;  // the longest a browser keeps one
constexpr std::string_view kRefusal =
    "This server needs its connection token: open the URL zov-server printed, or send Authorization: Bearer <token>";

// A cookie value and a header value as they stand: printable ASCII, no blank, quote, comma,
// semicolon or backslash.
bool usable_token(std::string_view token) {
  // The token is written into Set-Cookie without escaping, so a semicolon, for one, would end the
  // value early.
  return !token.empty() && std::ranges::all_of(token, [](char c) {
    // A byte from 0x80 up fails whether char is signed or not: it is negative in the one case and
    // above 0x7E in the other.
    return c > 0x20 && c < 0x7F && c != '"' && c != ',' && c != ';' && c != '\\';
  });
}

// A stored token is used only when nobody else could have read it.
Result<void> check_token_file(const fs::path& file) {
  struct stat info {};
  // lstat does not follow a symbolic link, so a link in place of the file fails the regular-file
  // test below.
  if (::lstat(file.c_str(), &info) != 0) return fail("failed to read " + file.string(), os_error(errno));
  // The mask 0077 covers the permissions of group and others: 0600 leaves 0 and passes, 0640
  // leaves 0040 and is refused.
  if (!S_ISREG(info.st_mode) || info.st_uid != ::geteuid() || (info.st_mode & 0077) != 0)
    return fail("the connection token file " + file.string() +
                " is not this user's alone; remove it to make a new one");
  return {};
}

Result<std::string> token_from_file() {
  auto dir = own_runtime_dir();
  if (!dir) return fail("the connection token requires a runtime directory of the user's own", dir.error());
  const fs::path file = *dir / kTokenFile;
  std::error_code ec;
  if (!fs::exists(file, ec)) {
    auto made = random_hex(kTokenBytes);
    if (!made) return fail("failed to make a connection token", made.error());
    // Mode 0600 is what check_token_file asks for below; a wider one would make the server refuse
    // its own new file.
    if (auto written = write_file_atomic(file, *made + "\n", 0600); !written)
      return fail("failed to store the connection token", written.error());
  }
  // Read back: of two servers starting at once, both keep the token that stayed in the file.
  if (auto checked = check_token_file(file); !checked) return fail(checked.error());
  auto text = read_file(file, kTokenFileLimit);
  if (!text) return fail("failed to read the connection token", text.error());
  // Drops the newline written with the token, which usable_token would refuse.
  const std::string token(trim(*text));
  if (!usable_token(token))
    return fail("the connection token file " + file.string() + " holds no usable token; remove it to make a new one");
  return token;
}

// HttpOnly hides the cookie from page scripts, and SameSite=Strict keeps browsers from sending it
// with requests that other sites cause.
std::string cookie_for(const ConnectionAuth& auth) {
  return auth.cookie_name + "=" + auth.token + "; Path=/; HttpOnly; SameSite=Strict; Max-Age=" +
         std::to_string(kCookieMaxAgeSeconds);
}

// A path that can stand in a Set-Cookie as it is: visible ASCII without the attribute separator.
bool plain_cookie_path(std::string_view path) {
  return path.starts_with('/') &&
         std::ranges::all_of(path, [](char c) { return c > 0x20 && c < 0x7F && c != ';' && c != ','; });
}

// The paths below "/" whose cookie of the name is expired: the served ones and each folder of the
// opened address ("/app", "/app/code_zov" of "/app/code_zov").
std::vector<std::string> expired_paths(const std::vector<std::string>& served, std::string_view opened) {
  std::vector<std::string> out = served;
  // Starts after the leading slash and takes the text before each later one: "/app/code_zov" gives
  // "/app" here, and the whole path is added after the loop. An address with a trailing slash has
  // already given its last folder.
  for (auto slash = opened.find('/', 1); slash != std::string_view::npos; slash = opened.find('/', slash + 1))
    out.emplace_back(opened.substr(0, slash));
  if (opened.size() > 1 && !opened.ends_with('/')) out.emplace_back(opened);
  // "/" stays out because the new cookie is set on that path. A path that cannot stand in the
  // header is left out rather than escaped.
  std::erase_if(out, [](const std::string& path) { return path == "/" || !plain_cookie_path(path); });
  // unique drops only equal neighbours, so the list is sorted first; a served path that is also a
  // folder of the address then appears once.
  std::ranges::sort(out);
  out.erase(std::ranges::unique(out).begin(), out.end());
  return out;
}

bool is_navigation(const http::Request& request) {
  if (request.method != "GET" && request.method != "HEAD") return false;
  // When the browser states the mode, that alone decides, so a script's fetch gets JSON even if it
  // accepts HTML. The Accept header is asked only when the mode is absent.
  if (auto mode = request.headers.get("sec-fetch-mode")) return *mode == "navigate";
  auto accept = request.headers.get("accept");
  return accept && accept->find("text/html") != std::string_view::npos;
}

// Goes character by character, so the ampersands it writes itself are not escaped again.
std::string html_text(std::string_view text) {
  std::string out;
  for (const char c : text) {
    if (c == '&') out += "&amp;";
    else if (c == '<') out += "&lt;";
    else if (c == '>') out += "&gt;";
    else if (c == '"') out += "&quot;";
    else out += c;
  }
  return out;
}

// The title goes in unescaped; the callers here pass fixed text.
std::string page_head(std::string_view title) {
  return "<!doctype html>\n<html lang=\"en\"><head><meta charset=\"utf-8\"><title>zov: " + std::string(title) +
         "</title></head><body>";
}

// `open_address`: what the server prints for a browser to open, without its token.
std::string refusal_page(std::string_view open_address) {
  return page_head("connection token needed") + "<h1>Connection token needed</h1>"
         "<p>This zov workbench answers only whoever holds its connection token.</p>"
         "<p>Open the address that <code>zov-server</code> printed on its standard output when it started (the last "
         "line <code>scripts/start</code> shows), of the form <code>" +
         html_text(open_address) +
         "?token=&hellip;</code>. "
         "This browser then keeps the token in a cookie, also across restarts of the server.</p></body></html>\n";
}

// Programs get the JSON error, a browser opening a page gets the HTML one.
http::Response refusal(const http::Request& request, const std::string& page) {
  http::Response response = http::json_error_response(401, kRefusal);
  if (is_navigation(request)) {
    response = http::Response::text(401, page, "text/html; charset=utf-8");
    response.headers.set("cache-control", "no-store");
  }
  // Set after the branch, which replaces the whole response and would lose a header set earlier.
  response.headers.set("www-authenticate", "Bearer");
  return response;
}

// The query's "token" values, and the query without them.
struct SplitQuery {
  std::vector<std::string> tokens;
  std::string rest;
};

// "a=1&token=x&b=2" gives the token "x" and the rest "a=1&b=2". The rest keeps its encoding as
// received, and empty pieces between two ampersands are dropped.
SplitQuery split_token(std::string_view query) {
  SplitQuery out;
  while (!query.empty()) {
    const auto amp = query.find('&');
    const std::string_view piece = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    const auto eq = piece.find('=');
    if (url::percent_decode(piece.substr(0, eq)) == "token") {
      // A bare "token" without "=" counts as an empty token, so the request is treated as one that
      // brought a wrong token and not as one without any.
      out.tokens.push_back(eq == std::string_view::npos ? std::string() : url::percent_decode(piece.substr(eq + 1)));
    } else if (!piece.empty()) {
      out.rest += (out.rest.empty() ? "" : "&") + std::string(piece);
    }
  }
  return out;
}

// The same address without the token: a path that would read as another host ("//x") is folded.
// The browser sends a cookie of a longer path first: one of the name that another page of the host
// put on a path of ours goes, and ours comes last.
http::Response redirect_without_token(const ConnectionAuth& auth, const http::Request& request,
                                      const std::vector<std::string>& served_paths, const std::string& rest) {
  std::string_view path = request.path;
  while (path.starts_with("//")) path.remove_prefix(1);
  std::string location = path.empty() ? "/" : std::string(path);
  auto response = http::Response::empty(302);
  for (const auto& expired : expired_paths(served_paths, location))
    response.headers.add("set-cookie", auth.cookie_name + "=; Path=" + expired + "; Max-Age=0");
  response.headers.add("set-cookie", cookie_for(auth));
  // Added only now, because expired_paths above needs the path without a query.
  if (!rest.empty()) location += "?" + rest;
  response.headers.set("location", std::move(location));
  response.headers.set("cache-control", "no-store");
  return response;
}

bool on_hub_socketio_path(std::string_view path) {
  // The index is in range: a path that starts with the hub's and is not equal to it is at least
  // one character longer. "/zez_ws/socket.io/x" matches, "/zez_ws/socket.iox" does not.
  return path == kHubSocketioPath || (path.starts_with(kHubSocketioPath) && path[kHubSocketioPath.size()] == '/');
}

// The header marks a browser's CORS preflight; an OPTIONS request without it is treated like other
// requests.
bool is_preflight(const http::Request& request) {
  return request.method == "OPTIONS" && request.headers.get("access-control-request-method").has_value();
}

}  // namespace

Result<ConnectionAuth> load_connection_auth(std::uint16_t port) {
  ConnectionAuth auth;
  // The port is part of the name because browsers share cookies between the ports of a host;
  // servers on two ports would otherwise overwrite each other's.
  auth.cookie_name = std::string(kConnectionCookiePrefix) + std::to_string(port);
  // Case and surrounding blanks do not matter. An unset variable reads as empty and leaves the
  // mode at the default of ConnectionAuth.
  const std::string mode = ascii_lower(trim(env_text(std::string(kModeVar).c_str()).value_or("")));
  if (mode == "none") {
    auth.mode = AuthMode::none;
    return auth;
  }
  // A misspelt mode stops the load with an error, so it does not silently pick either mode.
  if (!mode.empty() && mode != "token") return fail(std::string(kModeVar) + " must be \"token\" or \"none\"");
  // A token from the environment wins, and the token file is then neither read nor made. An empty
  // variable counts as unset.
  if (auto given = env_text(std::string(kTokenVar).c_str()); given && !given->empty()) {
    if (!usable_token(*given))
      return fail(std::string(kTokenVar) +
                  " must be printable ASCII without blanks, quotes, commas, semicolons or backslashes");
    auth.token = *given;
    return auth;
  }
  auto stored = token_from_file();
  if (!stored) return fail(stored.error());
  auth.token = std::move(*stored);
  return auth;
}

std::string browser_url(const ConnectionAuth& auth, std::string_view framework_url, std::string_view path) {
  std::string url(framework_url);
  url += path;
  // Form-encoded because a usable token may contain characters such as "&" or "+", which mean
  // something else in a query.
  if (auth.mode == AuthMode::token) url += "?" + url::form_urlencode_pair("token", auth.token);
  return url;
}

// The app's id is part of the signed scope, so each app's worker gets a token of its own, made
// from the run secret without storing it.
std::string app_worker_token(std::string_view run_secret, std::string_view app_id) {
  return velmor::compute_scoped_token(run_secret, std::string(kWorkerScope) + std::string(app_id));
}

bool is_app_worker_token(std::string_view run_secret, std::string_view token) {
  auto scope = velmor::verify_scoped_token(run_secret, token);
  // The scope must begin with the worker prefix: a token signed with the same secret for another
  // purpose does not count. Which app it names is not compared.
  return scope && scope->starts_with(kWorkerScope);
}

http::Response too_many_cookies_page(const ConnectionAuth& auth, std::string_view open_address) {
  // The reply clears the workbench's cookie as well, so with a token in use reloading would not be
  // enough; without one it is.
  const std::string again =
      auth.mode == AuthMode::token
          ? "Open the address that <code>zov-server</code> printed when it started again, of the form <code>" +
                html_text(open_address) + "?token=&hellip;</code>: it signs this browser in anew."
          : "Load the page again.";
  std::string page = page_head("too many cookies") +
                     "<h1>Too many cookies</h1>"
                     "<p>This browser sent more cookies than the zov workbench takes. A page of this host may have "
                     "set them (a preview's, perhaps: browsers keep cookies by host, not by port), and the browser "
                     "sends them with every request. This answer has cleared this host's cookies, the workbench's "
                     "own among them.</p><p>" +
                     again +
                     "</p><p>Should this page come again, clear this site's cookies in the browser's settings.</p>"
                     "</body></html>\n";
  auto response = http::Response::text(431, std::move(page), "text/html; charset=utf-8");
  response.headers.set("clear-site-data", "\"cookies\"");
  response.headers.set("cache-control", "no-store");
  // Given by the HTTP server itself, before the layers that add it to every other answer.
  response.headers.set("content-security-policy", "frame-ancestors 'self'");
  return response;
}

bool has_connection_token(const ConnectionAuth& auth, const http::Request& request) {
  if (auth.mode == AuthMode::none) return true;
  // A browser may send several cookies of one name, set on different paths. Each is tried, so a
  // stale one in front does not hide the right one.
  for (const auto cookie : http::cookie_values(request.headers, auth.cookie_name))
    if (constant_time_equal(cookie, auth.token)) return true;
  auto bearer = http::bearer_token(request.headers);
  return bearer && constant_time_equal(*bearer, auth.token);
}

void remove_workbench_credentials(const ConnectionAuth& auth, http::Headers& headers) {
  // Goes by prefix and not by full name, so the cookies of zov servers on other ports of this host
  // are removed too.
  http::remove_cookies(headers, [](std::string_view name) { return name.starts_with(kConnectionCookiePrefix); });
  // Without a token there is nothing to look for, and the comparison below would match an empty
  // bearer value.
  if (auth.token.empty()) return;
  const auto carries_token = [&](std::string_view value) {
    return value.starts_with(kBearerScheme) && constant_time_equal(value.substr(kBearerScheme.size()), auth.token);
  };
  // Leaves the headers untouched when none carries the token, which spares the rebuild below.
  if (std::ranges::none_of(headers.get_all("authorization"), carries_token)) return;
  // Rebuilt with everything but the matching values, so an Authorization header meant for an app
  // behind the workbench is kept.
  http::Headers kept;
  for (const auto& [name, value] : headers)
    if (!ascii_iequals(name, "authorization") || !carries_token(value)) kept.add(name, value);
  headers = std::move(kept);
}

http::Layer connection_auth_layer(std::shared_ptr<const ConnectionAuth> auth, std::string run_secret,
                                  CrossOriginExemption preflight_exempt, std::vector<std::string> served_paths,
                                  std::string_view open_address) {
  // The lambda owns what it captures, and the refusal page is built once here and reused for each
  // refusal.
  return [auth = std::move(auth), run_secret = std::move(run_secret), preflight_exempt = std::move(preflight_exempt),
          served_paths = std::move(served_paths),
          page = refusal_page(open_address)](http::Request request,
                                             const http::Handler& next) -> asio::awaitable<http::Response> {
    if (auth->mode == AuthMode::none) return next(std::move(request));
    const bool reads = request.method == "GET" || request.method == "HEAD";
    // These pass before any token is looked at: reads of the health and proof paths, and the
    // runtime-debug routes with whatever method.
    if ((reads && (request.path == kHealthPath || request.path == kServerProofPath)) || request.path.starts_with(kRuntimeDebugPrefix))
      return next(std::move(request));
    // A quick test that spares most queries the split. One such as "tokenize=1" passes it, yields
    // no tokens and goes on below.
    if (reads && request.query.find("token") != std::string::npos) {
      auto split = split_token(request.query);
      if (!split.tokens.empty()) {
        // Every token in the query has to match. As this comes before the cookie test, a wrong one
        // is refused even from a browser that holds a good cookie.
        const bool matches = std::ranges::all_of(split.tokens, [&](const std::string& token) {
          return constant_time_equal(token, auth->token);
        });
        // The redirect takes the token out of the address, so it does not stay in the address bar.
        if (matches) return http::respond_now(redirect_without_token(*auth, request, served_paths, split.rest));
        log::warn(kAuthLog, "refused a wrong connection token in the address", {{"path", request.path}});
        return http::respond_now(refusal(request, page));
      }
    }
    if (has_connection_token(*auth, request)) {
      // Done before the request goes on, so that handlers, and whatever they forward to, do not
      // see the connection token.
      remove_workbench_credentials(*auth, request.headers);
      return next(std::move(request));
    }
    // Reached only without the connection token. A worker's own token counts on this path alone;
    // elsewhere it leads to the refusal.
    if (on_hub_socketio_path(request.path)) {
      // An app's worker following the hub; the bridge hands its token on in place of the hub's.
      if (auto bearer = http::bearer_token(request.headers); bearer && is_app_worker_token(run_secret, *bearer))
        return next(std::move(request));
    }
    // Browsers send a preflight without cookies, so it could not pass the test above. The
    // exemption is optional and is asked for the origin and path together.
    if (is_preflight(request) && preflight_exempt) {
      if (auto origin = request.headers.get("origin"); origin && preflight_exempt(*origin, request.path))
        return next(std::move(request));
    }
    return http::respond_now(refusal(request, page));
  };
}

}  // namespace zov::server
