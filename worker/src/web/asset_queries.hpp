#pragma once
// The HTTP paths the app answers: a TextMate grammar, an extension's theme and icon, and a
// description of the app's event loop. Each is a record for the app's submit, through domain
// admission; the answers become HTTP responses with fixed failure texts.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "code_zov/values/service_value.hpp"
#include "web/asset_router.hpp"
#include "zov/core/error.hpp"

namespace zov::worker {

enum class AssetQuery { grammar, icon, loop };

// The query a path names exactly; none for the others.
std::optional<AssetQuery> asset_query_kind(std::string_view path);

// {"kind": "grammar", "id", "revision", "sha256"}, or a refusal.
Result<ServiceValue> parse_grammar_query(std::string_view query);
// {"kind": "extension_icon", "id", "version"}, or a refusal.
Result<ServiceValue> parse_icon_query(std::string_view query);

// The icon in the app's answer, or 404 "Icon unavailable".
http::Response build_icon_response(const ServiceValue& answer);

asio::awaitable<http::Response> serve_asset_query(std::shared_ptr<const AssetRouterState> state, AssetQuery query,
                                                  std::string query_text);
asio::awaitable<http::Response> serve_theme_query(std::shared_ptr<const AssetRouterState> state,
                                                  std::string extension, std::string file);

}  // namespace zov::worker
