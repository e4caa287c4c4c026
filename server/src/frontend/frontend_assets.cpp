#include "frontend/frontend_assets.hpp"

#include <fcntl.h>
#include <limits.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>

#include "frontend/app_shell.hpp"
#include "frontend/asset_gzip.hpp"
#include "frontend/held_files.hpp"
#include "velmor/host_dashboard.hpp"
#include "zov/async/blocking_pool.hpp"
#include "zov/core/durable_file.hpp"
#include "zov/core/json_text.hpp"
#include "zov/core/paths.hpp"
#include "zov/core/text.hpp"
#include "zov/core/utf8.hpp"
#include "zov/http/file_body.hpp"
#include "zov/http/json_response.hpp"
#include "zov/http/respond_now.hpp"

namespace zov::server {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kMaxAssetBytes = 1024UL * 1024 * 1024;

struct ContentType {
  std::string_view extension;
  std::string_view type;
  bool no_cache;
};

constexpr ContentType kContentTypes[] = {
    {"js", "application/javascript", true},
    {"ts", "application/javascript", true},
    {"mjs", "application/javascript", true},
    {"css", "text/css", true},
    {"htm", "text/html; charset=utf-8", false},
    {"html", "text/html; charset=utf-8", false},
    {"json", "application/json", false},
    {"png", "image/png", false},
    {"svg", "image/svg+xml", false},
    {"jpg", "image/jpeg", false},
    {"jpeg", "image/jpeg", false},
    {"gif", "image/gif", false},
    {"ico", "image/x-icon", false},
    {"ttf", "font/ttf", false},
    {"woff", "font/woff", false},
    {"woff2", "font/woff2", false},
    {"webmanifest", "application/manifest+json", false},
};

const ContentType* content_type_entry(std::string_view path) {
  const std::string_view name = path.substr(path.rfind('/') + 1);
  auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return nullptr;
  // The table is ASCII: an extension that is not UTF-8 matches none of it.
  const std::string_view extension = name.substr(dot + 1);
  for (const auto& entry : kContentTypes)
    if (ascii_iequals(entry.extension, extension)) return &entry;
  return nullptr;
}

std::shared_ptr<http::FileBody> open_asset(const fs::path& path) {
  return http::open_file_body(path.native(), kMaxAssetBytes);
}

// The canonical form of an existing path. The kernel resolves it in one open (O_PATH: nothing is
// opened for reading, so a device has no say) and names what it found, in a few system calls where
// a walk over the components takes one per component; the walk remains for systems without /proc.
std::optional<fs::path> canonical_path(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_PATH | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  char link[32];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  char resolved[PATH_MAX];
  const ssize_t n = ::readlink(link, resolved, sizeof resolved);
  ::close(fd);
  const std::string_view name(resolved, n > 0 ? static_cast<std::size_t>(n) : 0);
  if (n > 0 && static_cast<std::size_t>(n) < sizeof resolved && name.starts_with('/') && !name.ends_with(" (deleted)"))
    return fs::path(name);
  std::error_code ec;
  auto canonical = fs::canonical(path, ec);
  if (ec) return std::nullopt;
  return canonical;
}

// Cleared once the kernel turned out to have no openat2.
std::atomic<bool> have_openat2{true};

// An absolute path with its empty and "." names dropped and each ".." taking the name before it
// away, as std::filesystem's lexically_normal without the trailing separator, on the string itself.
std::string lexically_normal_absolute(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  while (!path.empty()) {
    const auto slash = path.find('/');
    const std::string_view name = path.substr(0, slash);
    path = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
    if (name.empty() || name == ".") continue;
    if (name == "..") {
      out.resize(out.rfind('/') == std::string::npos ? 0 : out.rfind('/'));
      continue;
    }
    out += '/';
    out += name;
  }
  if (out.empty()) out = "/";
  return out;
}

// Whether the normal absolute `target` is `root` or lies beneath it, name by name.
bool normal_within(std::string_view root, std::string_view target) {
  if (!target.starts_with(root)) return false;
  return target.size() == root.size() || root == "/" || target[root.size()] == '/';
}

// Where no symbolic link lies on the way, the kernel's walk follows the names, so the canonical
// path is the lexically normal one and the containment check can run on the names before anything
// is opened; RESOLVE_NO_SYMLINKS makes the one open prove that (it stops at the first link, before
// opening it). The file (none: not found), or nothing when a link or anything else leaves the
// question to the canonicalisation.
std::optional<std::shared_ptr<http::FileBody>> open_contained_without_links(const std::string& root,
                                                                            const std::string& rel) {
  if (!root.starts_with('/') || rel.starts_with('/') || !have_openat2.load(std::memory_order_relaxed))
    return std::nullopt;
  std::string joined;
  joined.reserve(root.size() + 1 + rel.size());
  joined.append(root).append("/").append(rel);
  std::string target = lexically_normal_absolute(joined);
  if (!normal_within(lexically_normal_absolute(root), target)) return std::nullopt;
  open_how how{};
  how.flags = http::kFileBodyOpenFlags;
  how.resolve = RESOLVE_NO_SYMLINKS;
  const int fd = static_cast<int>(::syscall(SYS_openat2, AT_FDCWD, joined.c_str(), &how, sizeof how));
  if (fd >= 0) return http::file_body_of(fd, std::move(target), kMaxAssetBytes);
  // A name missing (or not a directory) before any link: the canonicalisation stops at the same name.
  if (errno == ENOENT || errno == ENOTDIR) return std::shared_ptr<http::FileBody>();
  if (errno == ENOSYS) have_openat2.store(false, std::memory_order_relaxed);
  return std::nullopt;
}

// The file below `root` named by `rel`, canonical and contained, opened; none on any failure.
std::shared_ptr<http::FileBody> open_contained_file(const std::string& root, const std::string& rel) {
  // No system call takes a name with a NUL byte: it would name a shorter path.
  if (rel.find('\0') != std::string::npos) return nullptr;
  if (auto file = open_contained_without_links(root, rel)) return std::move(*file);
  auto canonical_root = canonical_path(root);
  if (!canonical_root) return nullptr;
  // The link may have been on the way to the root, which has none left in its canonical form.
  if (canonical_root->native() != root)
    if (auto file = open_contained_without_links(canonical_root->native(), rel)) return std::move(*file);
  // A name that begins with "/" replaces the root; the containment check then refuses it.
  auto target = canonical_path(*canonical_root / rel);
  if (!target || !is_within(*canonical_root, *target)) return nullptr;
  return open_asset(*target);
}

std::shared_ptr<http::FileBody> open_app_asset(AppRegistry registry, std::string path) {
  std::optional<fs::path> file;
  if (path.starts_with("by-id/")) {
    auto rest = std::string_view(path).substr(6);
    auto slash = rest.find('/');
    if (slash == std::string_view::npos) return nullptr;
    const AppManifest* app = find_app(registry, rest.substr(0, slash));
    if (!app) return nullptr;
    file = resolve_app_relative_path(app->root_dir, rest.substr(slash + 1));
  } else {
    auto slash = path.find('/');
    if (slash == std::string::npos) return nullptr;
    file = resolve_app_file(registry, std::string_view(path).substr(0, slash), std::string_view(path).substr(slash + 1));
  }
  if (!file) return nullptr;
  return open_asset(*file);
}

// Route captures arrive percent-decoded; bytes that are not UTF-8 are refused like a bad URL.
const std::string* utf8_param(const http::Request& request, const std::string& name) {
  auto it = request.params.find(name);
  if (it == request.params.end() || !is_valid_utf8(it->second)) return nullptr;
  return &it->second;
}

http::Response served(std::shared_ptr<http::FileBody> file) {
  if (!file) return http::Response::empty(404);
  return asset_response(std::move(file));
}

Result<Json> read_extension_manifest(fs::path path) {
  auto text = read_file(path, kMaxAssetBytes);
  if (!text) return fail(text.error());
  if (!is_valid_utf8(*text)) return fail("manifest is not UTF-8");
  auto value = json_text::parse(*text);
  if (!value) return fail(value.error().to_string());
  if (!value->is_object()) return fail("manifest is not an object");
  return std::move(*value);
}

asio::awaitable<http::Response> serve_index(SharedState state, http::Request) {
  co_return served(open_asset(template_path(state->config->project_root, "index.html")));
}

// A folder's name is fixed at start-up (what it leads to is not), built once with its held files.
struct Folder {
  std::string path;
  HeldFiles held;
};

// The file `name` names in the folder: from memory while its last check is recent, else opened.
http::Response folder_file(Folder& folder, const std::string& name) {
  const std::int64_t now = http::realtime_nanoseconds();
  if (auto held = folder.held.recent(name, now)) return std::move(*held);
  return folder.held.answer(name, open_contained_file(folder.path, name), now);
}

// Both answer from the I/O thread without waiting (small files are read there), so they are plain calls.
http::Response serve_static_file(Folder& folder, const http::Request& request) {
  const std::string* filename = utf8_param(request, "filename");
  if (!filename) return http::Response::empty(400);
  return folder_file(folder, *filename);
}

http::Response serve_extension_file(Folder& folder, const http::Request& request) {
  const std::string* ext_dir = utf8_param(request, "ext_dir");
  const std::string* filename = utf8_param(request, "filename");
  if (!ext_dir || !filename) return http::Response::empty(400);
  if (*ext_dir != "apps") return http::Response::empty(404);
  return folder_file(folder, *filename);
}

asio::awaitable<http::Response> serve_apps_extension_manifest(SharedState state, http::Request) {
  auto path = apps_extension_dir(state->config->project_root) / "manifest.json";
  auto manifest = co_await async::spawn_blocking(read_extension_manifest, path);
  if (!manifest) co_return http::json_error_response(500, "Apps extension manifest could not be loaded.");
  (*manifest)["_ext_dir"] = "apps";
  co_return http::api_success(Json::array({std::move(*manifest)}));
}

asio::awaitable<http::Response> serve_app_asset(SharedState state, http::Request request) {
  const std::string* path = utf8_param(request, "path");
  if (!path) co_return http::Response::empty(400);
  AppRegistry registry = snapshot_app_registry(*state);
  auto file = co_await async::spawn_blocking(open_app_asset, std::move(registry), *path);
  co_return served(file ? std::move(*file) : nullptr);
}

asio::awaitable<http::Response> stripped(asio::awaitable<http::Response> answer) {
  http::Response response = co_await std::move(answer);
  strip_asset_response(response);
  co_return response;
}

// A plain GET's answer is handed on as it is, without a frame of this layer around it.
asio::awaitable<http::Response> strip_unless_plain_get(http::Request request, const http::Handler& next) {
  const bool strip = request.method != "GET" || request.headers.get("Range").has_value();
  if (!strip) return next(std::move(request));
  return stripped(next(std::move(request)));
}

using StateHandler = asio::awaitable<http::Response> (*)(SharedState, http::Request);

http::Handler bind(SharedState state, StateHandler handler) {
  return [state = std::move(state), handler](http::Request request) { return handler(state, std::move(request)); };
}

using FolderHandler = http::Response (*)(Folder& folder, const http::Request&);

http::Handler bind_folder(const fs::path& path, FolderHandler handler) {
  auto folder = std::make_shared<Folder>();
  folder->path = path.native();
  return [folder = std::move(folder), handler](http::Request request) {
    return http::respond_now(handler(*folder, request));
  };
}

}  // namespace

fs::path template_path(const fs::path& project_root, std::string_view name) {
  return project_root / "app" / "templates" / name;
}

fs::path static_dir(const fs::path& project_root) { return project_root / "app" / "static"; }

fs::path apps_extension_dir(const fs::path& project_root) { return project_root / "app" / "extensions" / "apps"; }

std::optional<std::string_view> asset_content_type(const fs::path& path) {
  const ContentType* entry = content_type_entry(path.native());
  if (!entry) return std::nullopt;
  return entry->type;
}

http::Response asset_response(std::shared_ptr<http::FileBody> file) {
  http::Response response;
  response.status = 200;
  if (const ContentType* entry = content_type_entry(file->path())) {
    response.headers.add("Content-Type", std::string(entry->type));
    if (entry->no_cache) {
      response.headers.add("Cache-Control", "no-cache, no-store, must-revalidate");
      response.headers.add("Pragma", "no-cache");
      response.headers.add("Expires", "0");
    }
  }
  http::set_file_body(response, std::move(file));
  mark_asset_response(response);
  return response;
}

http::Layer frontend_asset_middleware() { return strip_unless_plain_get; }

http::Router frontend_routes(SharedState state) {
  http::Router router;
  router.get("/", bind(state, serve_index))
      .get("/app/{app_id}", bind(state, serve_app_shell))
      .get("/sw.js", bind(state, serve_service_worker))
      .get("/static/{*filename}", bind_folder(static_dir(state->config->project_root), serve_static_file))
      // The socket.io browser client the velmor dashboard loads, reached through the runtime bridge.
      .get("/static/vendor/socket.io.min.js", velmor::handle_socketio_client_script())
      .get("/api/extensions", bind(state, serve_apps_extension_manifest))
      .get("/extensions/{ext_dir}/{*filename}",
           bind_folder(apps_extension_dir(state->config->project_root), serve_extension_file))
      .get("/apps/{*path}", bind(state, serve_app_asset))
      .layer(frontend_asset_middleware())
      .layer(asset_compression_layer());
  return router;
}

}  // namespace zov::server
