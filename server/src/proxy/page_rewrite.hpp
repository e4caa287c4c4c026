#pragma once
// Rewriting the text of a proxy shell's responses so that its root-absolute references point under
// the app's proxy prefix, with its WebSocket URL template and socket.io path filled in.

#include <string>
#include <string_view>

#include "proxy/proxy_shell_config.hpp"

namespace zov::server {

// `content_type`: the upstream's Content-Type, empty when absent or not visible ASCII.
bool should_rewrite_proxied_body(std::string_view subpath, std::string_view content_type,
                                 const ProxyShellConfig& config);

// `text` is valid UTF-8; `app_id` the manifest's id.
std::string rewrite_proxied_text(std::string_view text, std::string_view app_id, const ProxyShellConfig& config);

}  // namespace zov::server
