#pragma once
// The page in which the browser runs one app, and the service-worker script stamped with the
// asset version; both are filled from files on every request and never compressed.

#include <string>
#include <string_view>

#include "server_state.hpp"
#include "zov/http/handler.hpp"

namespace zov::server {

// A JSON string literal that is also safe inside an HTML script element: beyond the JSON escapes,
// "<", ">", "&", U+2028 and U+2029 are written as \u escapes.
std::string script_safe_json_string(std::string_view text);

// The trimmed content of the code app's version file, or "0" when it is missing, not UTF-8 or blank.
std::string read_asset_version(const std::filesystem::path& project_root);

asio::awaitable<http::Response> serve_app_shell(SharedState state, http::Request request);
asio::awaitable<http::Response> serve_service_worker(SharedState state, http::Request request);

}  // namespace zov::server
