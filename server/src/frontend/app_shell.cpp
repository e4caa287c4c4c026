#include "frontend/app_shell.hpp"

#include <fmt/format.h>

#include "apps/descriptors.hpp"
#include "apps/registry.hpp"
#include "apps/running_apps.hpp"
#include "core/network_exposure.hpp"
#include "frontend/frontend_assets.hpp"
#include "zov/async/blocking_pool.hpp"
#include "zov/core/durable_file.hpp"
#include "zov/core/text.hpp"
#include "zov/core/utf8.hpp"
#include "zov/url/form.hpp"

namespace zov::server {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kMaxTextBytes = 64UL * 1024 * 1024;
constexpr std::string_view kAppIdPlaceholder = "{{ app_id|tojson }}";
constexpr std::string_view kAppFramePlaceholder = "{{ app_frame }}";
constexpr std::string_view kStartOnLoadPlaceholder = "{{ start_on_load }}";
constexpr std::string_view kWsPortPlaceholder = "{{ url_for('static', filename='js/ws_port.js') }}";
constexpr std::string_view kAssetVersionPlaceholder = "__ASSET_VERSION__";

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  std::string out;
  std::size_t start = 0;
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, start)) {
    out.append(text, start, at - start);
    out.append(to);
    start = at + from.size();
  }
  out.append(text, start);
  return out;
}

std::optional<std::string> read_utf8(fs::path path) {
  auto bytes = read_file(path, kMaxTextBytes);
  if (!bytes || !is_valid_utf8(*bytes)) return std::nullopt;
  return std::move(*bytes);
}

http::Response redirect(unsigned status, std::string location) {
  if (!http::valid_header_value(location)) return http::Response::empty(500);
  auto response = http::Response::empty(status);
  response.headers.add("Location", std::move(location));
  return response;
}

struct ServiceWorker {
  std::string version;
  std::optional<std::string> script;
};

ServiceWorker read_service_worker(fs::path project_root) {
  // The version is read first, so a missing script answers 404 whatever the version file holds.
  ServiceWorker out{read_asset_version(project_root), std::nullopt};
  out.script = read_utf8(static_dir(project_root) / "js" / "sw.js");
  return out;
}

// Whether the app's page can be shown with the shell, before the apps stream's first snapshot says so: the app has a worker of its own that runs and whose shell reported it ready
// (a record left by an earlier shell does not count). A proxy shell's page waits for its health check.
bool page_ready(const ServerState& state, const AppManifest& app) {
  if (!app_requires_backend(app) || app.proxy_shell) return false;
  const std::optional<RunningApp> running = running_app_for(state, app.id);
  if (!running) return false;
  return state.app_readiness->read([&](const ReadinessTable& table) {
    const auto record = table.find(app.id);
    if (record == table.end() || !record->second.is_object()) return false;
    const Json& readiness = record->second;
    const auto status = readiness.find("status");
    const auto shell = readiness.find("shell_id");
    return status != readiness.end() && *status == "ready" &&
           (shell == readiness.end() || !shell->is_string() || *shell == running->shell_id);
  });
}

}  // namespace

std::string script_safe_json_string(std::string_view text) {
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '<': out += "\\u003c"; break;
      case '>': out += "\\u003e"; break;
      case '&': out += "\\u0026"; break;
      default:
        if (c < 0x20) {
          out += fmt::format("\\u{:04x}", c);
        } else if (text.substr(i).starts_with("\u2028")) {
          out += "\\u2028";
          i += 2;
        } else if (text.substr(i).starts_with("\u2029")) {
          out += "\\u2029";
          i += 2;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

std::string read_asset_version(const fs::path& project_root) {
  auto text = read_utf8(project_root / "app" / "apps" / "code_zov" / "static" / "version.txt");
  if (!text) return "0";
  auto version = trim(*text);
  return version.empty() ? "0" : std::string(version);
}

asio::awaitable<http::Response> serve_app_shell(SharedState state, http::Request request) {
  auto param = request.params.find("app_id");
  if (param == request.params.end() || !is_valid_utf8(param->second)) co_return http::Response::empty(400);
  const std::string& app_id = param->second;

  std::string id;
  bool ready = false;
  {
    const AppRegistry registry = snapshot_app_registry(*state);
    const AppManifest* app = find_app(registry, app_id);
    if (!app) co_return http::Response::empty(404);
    id = app->id;
    ready = page_ready(*state, *app);
  }
  if (app_id != id) {
    std::string location = "/app/" + id;
    if (request.target.find('?') != std::string::npos) location += "?" + request.query;
    co_return redirect(307, std::move(location));
  }
  // The page is served whether the app's back end runs or not: its script starts the app and says
  // "starting…", so a bookmark or a reload after a server restart lands on the app, not the index.
  // Opened by another page, it shows nothing of the app and starts nothing until the person asks.
  const bool start_on_load = navigated_by_the_person(request);

  const fs::path template_file = template_path(state->config->project_root, "app_shell.html");
  auto page = co_await async::spawn_blocking(read_utf8, template_file);
  if (!page || !*page) co_return http::Response::empty(404);
  std::string body = replace_all(std::move(**page), kAppIdPlaceholder, script_safe_json_string(id));
  // A page that can be shown at once is in the shell's own HTML, so its frame starts loading as the
  // shell is parsed, not after the shell's scripts.
  const std::string frame =
      ready && start_on_load ? "<iframe class=\"app-frame\" src=\"/api/app/" + url::percent_encode(id) + "/static/index.html\"></iframe>"
            : "";
  body = replace_all(std::move(body), kAppFramePlaceholder, frame);
  body = replace_all(std::move(body), kStartOnLoadPlaceholder, start_on_load ? "true" : "false");
  body = replace_all(std::move(body), kWsPortPlaceholder, "/static/js/ws_port.js");
  co_return http::Response::text(200, std::move(body), "text/html; charset=utf-8");
}

asio::awaitable<http::Response> serve_service_worker(SharedState state, http::Request) {
  const fs::path project_root = state->config->project_root;
  auto worker = co_await async::spawn_blocking(read_service_worker, project_root);
  if (!worker || !worker->script) co_return http::Response::empty(404);
  auto response = http::Response::text(200, replace_all(std::move(*worker->script), kAssetVersionPlaceholder,
                                                        worker->version),
                                       "application/javascript");
  response.headers.add("Cache-Control", "no-cache, no-store, must-revalidate");
  response.headers.add("Pragma", "no-cache");
  response.headers.add("Expires", "0");
  co_return response;
}

}  // namespace zov::server
