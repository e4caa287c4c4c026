#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "core/connection_auth.hpp"
#include "core/server_config.hpp"
#include "zov/http/handler.hpp"

namespace zov::server {

// GET /api/health: the server's identity and addresses, all fixed once the server has started; a
// request without the connection token learns only the status and the version.
http::Handler health_handler(const ServerConfig& config, const std::string& instance_id,
                             const std::string& framework_url, std::shared_ptr<const ConnectionAuth> auth);

// How an open page tells, while it waits for the server, that what answers at its address is this
// server and not a program another user bound to the port meanwhile, before it sends it the token:
// signed in, the page is given a key derived from the token and the port; waiting, it sends a fresh
// nonce without credentials and checks the MAC of it that only a holder of the key can make. The
// connection layer lets every read of it through: the answer to a nonce proves the server to anyone.
inline constexpr std::string_view kServerProofPath = "/api/server-proof";

// GET /api/server-proof: with the connection token `{"key": hex}`; `?nonce=<32 to 128 hex digits>`
// from anyone `{"proof": hex of HMAC-SHA256(key, nonce)}`. With the check off both are null: there
// is no credential to keep.
http::Handler server_proof_handler(std::shared_ptr<const ConnectionAuth> auth);

}  // namespace zov::server
