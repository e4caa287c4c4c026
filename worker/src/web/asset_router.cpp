#include "web/asset_router.hpp"

#include <algorithm>
#include <cctype>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include "web/asset_queries.hpp"
#include "zov/async/blocking_pool.hpp"
#include "zov/core/crypto.hpp"
#include "zov/core/durable_file.hpp"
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
std::optional<OpenedFile> open_contained(const fs::path& dir, const std::string& decoded, bool css_module) {
  std::error_code ec;
  const fs::path folder = fs::canonical(dir, ec);
  if (ec) return std::nullopt;
  const fs::path path = fs::canonical(folder / fs::path(decoded), ec);
  if (ec || !is_within(folder, path)) return std::nullopt;
  auto file = http::open_file_body(path.native(), std::numeric_limits<std::uint64_t>::max());
  if (!file) return std::nullopt;
  return OpenedFile{path, std::move(file), css_module && path.extension() == ".css"};
}

// Every file of the page's folder is also answered under `version-<version>/`, the version standing
// for the folder as it is: the stamp scripts/vendor gives its copy of the third-party files and the
// name, size and modification time of each of the page's own. Such an answer never changes, so the
// browser keeps it for good and a reload asks for none of them. The page itself (index.html) is asked
// again on every load and names the folder's files there, through a base address; a new version
// reaches it at once.
constexpr std::string_view kVendorDir = "vendor";
constexpr std::string_view kVersioned = "version-";
constexpr std::string_view kPage = "index.html";
constexpr std::string_view kKeptForGood = "public, max-age=31536000, immutable";
constexpr std::size_t kVersionDigits = 16;

bool is_version(std::string_view text) {
  return text.size() == kVersionDigits &&
         std::ranges::all_of(text, [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
}

// The version of the page's folder `static_dir`; none when its vendored copy has no stamp (a folder
// not made by scripts/vendor is answered as it is, each file asked again on every load).
std::optional<std::string> folder_version(const fs::path& static_dir) {
  auto stamp = read_file(static_dir / kVendorDir / ".zov-vendor-stamp", 256);
  if (!stamp || !is_version(std::string_view(*stamp).substr(0, kVersionDigits))) return std::nullopt;
  std::vector<std::string> files;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(static_dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (it.depth() == 0 && it->path().filename() == kVendorDir) {
      it.disable_recursion_pending();
      continue;
    }
    std::error_code stat_ec;
    if (!it->is_regular_file(stat_ec)) continue;
    const auto size = it->file_size(stat_ec);
    const auto time = it->last_write_time(stat_ec).time_since_epoch().count();
    if (stat_ec) return std::nullopt;
    files.push_back(it->path().lexically_relative(static_dir).generic_string() + '\0' + std::to_string(size) + '\0' +
                    std::to_string(time) + '\n');
  }
  if (ec) return std::nullopt;
  std::ranges::sort(files);
  std::string fingerprint = stamp->substr(0, kVersionDigits) + '\n';
  for (const auto& file : files) fingerprint += file;
  return sha256_hex(fingerprint).substr(0, kVersionDigits);
}

// The page with its folder's files named under `version`: a base address, first in its head, before
// any of them is named.
std::string versioned_page(std::string_view page, std::string_view version) {
  std::string out(page);
  constexpr std::string_view kHead = "<head>";
  const std::size_t head = out.find(kHead);
  if (head != std::string::npos) {
    out.insert(head + kHead.size(), "\n  <base href=\"./" + std::string(kVersioned) + std::string(version) + "/\">");
  }
  return out;
}

struct StaticFile {
  OpenedFile opened;
  std::optional<std::string> version;  // of the page's folder, when the answer depends on it
  std::optional<std::string> page;     // the page's text, versioned
};

// `versioned`: whether the name came under `version-<version>/`; `page_folder`: whether `dir` holds the page.
std::optional<StaticFile> open_static(fs::path dir, std::string decoded, bool css_module, bool versioned,
                                      bool page_folder) {
  auto opened = open_contained(dir, decoded, css_module);
  if (!opened) return std::nullopt;
  StaticFile out{std::move(*opened), std::nullopt, std::nullopt};
  const bool page = page_folder && decoded == kPage;
  if (versioned || page) out.version = folder_version(dir);
  if (page && out.version) {
    auto text = http::read_whole_file(*out.opened.file);
    if (!text) return std::nullopt;
    out.page = versioned_page(*text, *out.version);
  }
  return out;
}

// A file's answer carries its entity tag, and a request that names the tag is answered 304: a page
// reloaded keeps its copies of the files that did not change (and the browser their compiled code).
// `asked`: the version a `version-<version>/` name gave, empty for any other name; `page_folder`: as
// for open_static.
asio::awaitable<http::Response> serve_static_file(fs::path dir, bool css_module, std::string rest, bool is_head,
                                                  bool raw, http::Headers request_headers, std::string asked,
                                                  bool page_folder) {
  std::string decoded = url::percent_decode(rest);
  if (!is_valid_utf8(decoded)) co_return json_detail_response(400, "Invalid path");
  auto opening = async::spawn_blocking(open_static, std::move(dir), std::move(decoded), css_module && !raw,
                                       !asked.empty(), page_folder);
  auto opened = co_await std::move(opening);
  if (!opened || !*opened) co_return json_detail_response(404, "File not found");
  StaticFile file = std::move(**opened);

  http::Response response;
  response.status = 200;
  if (file.opened.css_module) {
    response.headers.set("content-type", "application/javascript");
    response.headers.set("content-length", std::to_string(kCssModuleScript.size()));
    if (!is_head) response.body = std::string(kCssModuleScript);
  } else {
    auto tag = http::file_entity_tag(file.opened.file->stamp(), http::realtime_nanoseconds());
    // The page's text names the version: its tag moves with it.
    if (tag && file.page) tag->insert(tag->size() - 1, "-" + *file.version);
    if (tag && http::is_not_modified(request_headers, *tag)) co_return http::not_modified(std::move(*tag));
    response.headers.set("content-type", std::string(media_type_for(file.opened.path)));
    if (tag) response.headers.set("etag", std::move(*tag));
    // The page is asked again on every load, whatever name it came under.
    if (!asked.empty() && asked == file.version && !file.page)
      response.headers.set("cache-control", std::string(kKeptForGood));
    if (file.page) {
      response.headers.set("content-length", std::to_string(file.page->size()));
      if (!is_head) response.body = std::move(*file.page);
    } else {
      http::set_file_body(response, std::move(file.opened.file));
    }
  }
  http::mark_compressible(response);
  co_return response;
}

// The version and the name inside the folder of a `version-<version>/` name; none for any other name.
std::optional<std::pair<std::string, std::string>> versioned_name(std::string_view rest) {
  if (!rest.starts_with(kVersioned)) return std::nullopt;
  rest.remove_prefix(kVersioned.size());
  const std::size_t slash = rest.find('/');
  if (slash == std::string_view::npos || !is_version(rest.substr(0, slash))) return std::nullopt;
  return std::pair{std::string(rest.substr(0, slash)), std::string(rest.substr(slash + 1))};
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
    std::string rest = path.substr(kRoutes[i].prefix.size());
    std::string asked;
    if (auto versioned = i == 0 ? versioned_name(rest) : std::nullopt) {  // the page's own folder
      asked = std::move(versioned->first);
      rest = std::move(versioned->second);
    }
    auto serving = serve_static_file(route_dir(*state, i), kRoutes[i].css_module, std::move(rest), is_head, raw,
                                     std::move(request.headers), std::move(asked), i == 0);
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
