#include "web/asset_router.hpp"

#include <limits>
#include <optional>
#include <utility>

#include "web/asset_queries.hpp"
#include "zov/async/blocking_pool.hpp"
#include "zov/core/json.hpp"
#include "zov/core/paths.hpp"
#include "zov/core/utf8.hpp"
#include "zov/http/compression.hpp"
#include "zov/http/conditional.hpp"
#include "zov/http/file_body.hpp"
#include "zov/url/form.hpp"

namespace zov::worker {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kMonacoPrefix = "/ui/monaco_vscode/";
constexpr std::string_view kThemePrefix = "/ui/monaco_editor/cs_themes/";

constexpr std::string_view kCssModuleScript =
    R"JS(const u=new URL(import.meta.url);u.searchParams.set("raw","1");const href=u.href,id="zov-css:"+href;if(![...document.querySelectorAll("link[data-zov-css]")].some((l)=>l.dataset.zovCss===id)){const l=document.createElement("link");l.rel="stylesheet";l.href=href;l.dataset.zovCss=id;document.head.appendChild(l);}export default href;)JS";

struct StaticRoute {
  std::string_view prefix;
  bool css_module;
};

// The folder of each route, in the order they are tried.
constexpr StaticRoute kRoutes[] = {
    {"/static/", false},
    {"/agent_icons/", false},
    {"/ui/monaco_vscode/esm/", true},
    {"/ui/monaco_vscode/lang/", true},
    {"/ui/monaco_editor/themes/", false},
    {"/ui/monaco_editor/textmate/", false},
};

fs::path route_dir(const AssetRouterState& state, std::size_t index) {
  const fs::path app_dir = state.root / "app/apps/code_zov";
  switch (index) {
    case 0:
      return app_dir / "static";
    case 1:
      return state.agent_icon_dir;
    case 2:
      return state.root / "app/static/vendor/monaco-editor-core/esm";
    case 3:
      return state.root / "app/static/vendor/monaco-editor-core/zov-lang";
    case 4:
      return app_dir / "monaco_editor/themes";
    default:
      return app_dir / "monaco_editor/textmate";
  }
}

struct MediaType {
  std::string_view extension;
  std::string_view type;
};

// The common table of web servers, with the rows the IDE relies on.
constexpr MediaType kMediaTypes[] = {
    {"aac", "audio/aac"},          {"avif", "image/avif"},         {"bmp", "image/bmp"},
    {"css", "text/css"},           {"csv", "text/csv"},            {"eot", "application/vnd.ms-fontobject"},
    {"gif", "image/gif"},          {"gz", "application/gzip"},     {"htm", "text/html"},
    {"html", "text/html"},         {"ico", "image/x-icon"},        {"jpeg", "image/jpeg"},
    {"jpg", "image/jpeg"},         {"js", "text/javascript"},      {"json", "application/json"},
    {"map", "text/plain"},         {"md", "text/markdown"},        {"mjs", "application/javascript"},
    {"mp3", "audio/mpeg"},         {"mp4", "video/mp4"},           {"oga", "audio/ogg"},
    {"ogg", "audio/ogg"},          {"ogv", "video/ogg"},           {"otf", "font/otf"},
    {"pdf", "application/pdf"},    {"png", "image/png"},           {"svg", "image/svg+xml"},
    {"tar", "application/x-tar"},  {"tif", "image/tiff"},          {"tiff", "image/tiff"},
    {"ttf", "font/ttf"},           {"txt", "text/plain"},          {"wasm", "application/wasm"},
    {"wav", "audio/wav"},          {"weba", "audio/webm"},         {"webm", "video/webm"},
    {"webmanifest", "application/manifest+json"},                  {"webp", "image/webp"},
    {"woff", "application/font-woff"},                             {"woff2", "font/woff2"},
    {"xhtml", "application/xhtml+xml"},                            {"xml", "text/xml"},
    {"yaml", "text/yaml"},         {"yml", "text/yaml"},           {"zip", "application/zip"},
};

bool raw_flag(std::string_view query) {
  while (true) {
    auto amp = query.find('&');
    if (query.substr(0, amp) == "raw=1") return true;
    if (amp == std::string_view::npos) return false;
    query = query.substr(amp + 1);
  }
}

struct OpenedFile {
  fs::path path;  // canonical
  std::shared_ptr<http::FileBody> file;
  bool css_module;  // answered with the module script instead of its bytes
};

// The canonical regular file `decoded` names inside `dir`, opened; none when there is no such file.
std::optional<OpenedFile> open_contained(fs::path dir, std::string decoded, bool css_module) {
  std::error_code ec;
  const fs::path folder = fs::canonical(dir, ec);
  if (ec) return std::nullopt;
  const fs::path path = fs::canonical(folder / fs::path(decoded), ec);
  if (ec || !is_within(folder, path)) return std::nullopt;
  auto file = http::open_file_body(path.native(), std::numeric_limits<std::uint64_t>::max());
  if (!file) return std::nullopt;
  return OpenedFile{path, std::move(file), css_module && path.extension() == ".css"};
}

// A file's answer carries its entity tag, and a request that names the tag is answered 304: a page
// reloaded keeps its copies of the files that did not change (and the browser their compiled code).
asio::awaitable<http::Response> serve_static_file(fs::path dir, bool css_module, std::string rest, bool is_head,
                                                  bool raw, http::Headers request_headers) {
  std::string decoded = url::percent_decode(rest);
  if (!is_valid_utf8(decoded)) co_return json_detail_response(400, "Invalid path");
  auto opening = async::spawn_blocking(open_contained, std::move(dir), std::move(decoded), css_module && !raw);
  auto opened = co_await std::move(opening);
  if (!opened || !*opened) co_return json_detail_response(404, "File not found");
  OpenedFile file = std::move(**opened);

  http::Response response;
  response.status = 200;
  if (file.css_module) {
    response.headers.set("content-type", "application/javascript");
    response.headers.set("content-length", std::to_string(kCssModuleScript.size()));
    if (!is_head) response.body = std::string(kCssModuleScript);
  } else {
    auto tag = http::file_entity_tag(file.file->stamp(), http::realtime_nanoseconds());
    if (tag && http::is_not_modified(request_headers, *tag)) co_return http::not_modified(std::move(*tag));
    response.headers.set("content-type", std::string(media_type_for(file.path)));
    if (tag) response.headers.set("etag", std::move(*tag));
    http::set_file_body(response, std::move(file.file));
  }
  http::mark_compressible(response);
  co_return response;
}

}  // namespace

http::Response json_detail_response(unsigned status, std::string_view message) {
  Json body = {{"detail", std::string(message)}};
  return http::Response::json_text(status, body.dump());
}

std::string_view media_type_for(const fs::path& path) {
  std::string extension = path.extension().string();
  if (extension.size() < 2) return "application/octet-stream";
  extension.erase(0, 1);
  for (auto& c : extension) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (const auto& row : kMediaTypes) {
    if (row.extension == extension) return row.type;
  }
  return "application/octet-stream";
}

std::string_view css_module_script() { return kCssModuleScript; }

asio::awaitable<http::Response> serve_asset_request(std::shared_ptr<const AssetRouterState> state,
                                                    http::Request request) {
  const std::string path = request.path.empty() ? "/" : request.path;
  const bool monaco = path.starts_with(kMonacoPrefix);
  const bool is_head = request.method == "HEAD";
  if (request.method != "GET" && !(is_head && monaco)) {
    auto refused = json_detail_response(405, "Method Not Allowed");
    refused.headers.set("allow", monaco ? "GET, HEAD" : "GET");
    co_return refused;
  }
  if (path == "/" || path == "/status") co_return http::Response::json_text(200, std::string(kReadinessBody));
  if (auto query = asset_query_kind(path)) {
    auto answering = serve_asset_query(state, *query, request.query);
    auto answer = co_await std::move(answering);
    co_return answer;
  }
  const bool raw = raw_flag(request.query);
  for (std::size_t i = 0; i < std::size(kRoutes); ++i) {
    if (!path.starts_with(kRoutes[i].prefix)) continue;
    auto serving = serve_static_file(route_dir(*state, i), kRoutes[i].css_module,
                                     path.substr(kRoutes[i].prefix.size()), is_head, raw, std::move(request.headers));
    auto served = co_await std::move(serving);
    co_return served;
  }
  if (path.starts_with(kThemePrefix)) {
    std::string_view rest = std::string_view(path).substr(kThemePrefix.size());
    auto slash = rest.find('/');
    if (slash == std::string_view::npos) co_return json_detail_response(404, "Not Found");
    auto answering =
        serve_theme_query(state, std::string(rest.substr(0, slash)), std::string(rest.substr(slash + 1)));
    auto answer = co_await std::move(answering);
    co_return answer;
  }
  co_return json_detail_response(404, "Not Found");
}

}  // namespace zov::worker
