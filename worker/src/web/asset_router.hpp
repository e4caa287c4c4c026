#pragma once
// The worker's answers to every HTTP request that is not socket.io traffic: the readiness probe,
// static files and editor assets from folders under the root, and the query paths.

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "code_zov/admission.hpp"
#include "zov/http/handler.hpp"

namespace zov::worker {

inline constexpr std::string_view kReadinessBody = R"({"ok":true,"data":{"message":"Vezu Dezidu VA6 app API ready"}})";

struct AssetRouterState {
  std::filesystem::path root;            // canonical
  std::filesystem::path agent_icon_dir;  // as the app named it
  std::shared_ptr<DomainAdmission> admission;
};

// {"detail": message} with the status, as application/json.
http::Response json_detail_response(unsigned status, std::string_view message);

// Never fails: every outcome is a response. Marks the answers that may be compressed.
asio::awaitable<http::Response> serve_asset_request(std::shared_ptr<const AssetRouterState> state,
                                                    http::Request request);

// The media type of a file name's extension; application/octet-stream when unknown.
std::string_view media_type_for(const std::filesystem::path& path);

// The JavaScript module that links the stylesheet at its own URL (with raw=1) once per URL.
std::string_view css_module_script();

}  // namespace zov::worker
