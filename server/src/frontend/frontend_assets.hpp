#pragma once
// The web front end: the index page, static files, the apps extension and installed apps' files,
// with the app shell page and the service-worker script (app_shell.hpp) in the same group.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "server_state.hpp"
#include "zov/http/file_body.hpp"
#include "zov/http/router.hpp"

namespace zov::server {

std::filesystem::path template_path(const std::filesystem::path& project_root, std::string_view name);
std::filesystem::path static_dir(const std::filesystem::path& project_root);
std::filesystem::path apps_extension_dir(const std::filesystem::path& project_root);

// The Content-Type for a file name's extension (lower-cased ASCII), if the table has one.
std::optional<std::string_view> asset_content_type(const std::filesystem::path& path);

// 200 with the file as its body, the type of the file's name, the no-cache set for scripts and
// style sheets, and the asset marker.
http::Response asset_response(std::shared_ptr<http::FileBody> file);

// Keeps the asset marker only on a plain GET without Range; everything else goes uncompressed.
http::Layer frontend_asset_middleware();

http::Router frontend_routes(SharedState state);

}  // namespace zov::server
