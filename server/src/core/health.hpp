#pragma once

#include <string>

#include "core/server_config.hpp"
#include "zov/http/handler.hpp"

namespace zov::server {

// GET /api/health: the server's identity and addresses, all fixed once the server has started.
http::Handler health_handler(const ServerConfig& config, const std::string& instance_id,
                             const std::string& framework_url);

}  // namespace zov::server
