#pragma once
// Upstream URLs of the proxies: a base URL moved onto another path and query.

#include <optional>
#include <string>
#include <string_view>

namespace zov::server {

// The base's scheme (ws/wss for `websocket`), authority and fragment, with `path` in place of its
// own path (encoded as a URL path) and `query` as its query (none when empty). Nothing when the
// base is not an absolute http, https, ws, wss or ftp URL.
std::optional<std::string> rebase_upstream_url(std::string_view base, std::string_view path,
                                               std::optional<std::string_view> query, bool websocket);

}  // namespace zov::server
