#pragma once

#include <memory>
#include <string>

#include "core/connection_auth.hpp"
#include "core/server_config.hpp"
#include "zov/http/handler.hpp"

namespace zov::server {

// GET /api/health: the server's identity and addresses, all fixed once the server has started; a
// request without the connection token learns only the status and the version.
http::Handler health_handler(const ServerConfig& config, const std::string& instance_id,
                             const std::string& framework_url, std::shared_ptr<const ConnectionAuth> auth);

}  // namespace zov::server
