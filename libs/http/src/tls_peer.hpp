#pragma once
// What an outgoing TLS connection checks of its peer, shared by the HTTP and WebSocket clients.

#include <string>

#include <openssl/ssl.h>

#include "zov/core/error.hpp"

namespace zov::http {

// The name (SNI and certificate host name) or IP address the peer's certificate must carry.
Result<void> expect_peer_name(SSL* handle, const std::string& host);

// The handshake failure's text, with the certificate check's verdict when that failed.
std::string tls_failure_text(SSL* handle, const std::string& error);

}  // namespace zov::http
