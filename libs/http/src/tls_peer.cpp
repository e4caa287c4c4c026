/*
 * Ties an OpenSSL handle to the host name or IP address its peer must prove, and words handshake
 * failures.
 */
#include "tls_peer.hpp"

#include <openssl/x509v3.h>

#include "zov/async/asio.hpp"

namespace zov::http {

Result<void> expect_peer_name(SSL* handle, const std::string& host) {
  boost::system::error_code ec;
  asio::ip::make_address(host, ec);
  // A text that parses as an IP address is checked against the certificate's addresses and sends
  // no SNI, which carries host names.
  const bool ok = ec ? SSL_set_tlsext_host_name(handle, host.c_str()) == 1 && SSL_set1_host(handle, host.c_str()) == 1
                     : X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(handle), host.c_str()) == 1;
  if (!ok) return fail("cannot set up TLS for " + host);
  return {};
}

std::string tls_failure_text(SSL* handle, const std::string& error) {
  std::string why = error;
  if (long verify = SSL_get_verify_result(handle); verify != X509_V_OK)
    why += std::string(" (") + X509_verify_cert_error_string(verify) + ")";
  return why;
}

}  // namespace zov::http
