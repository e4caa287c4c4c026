/*
 * Answers two questions: who the server is, and whether it is the server a page already knows.
 * Both health texts are written when the handler is made, and the connection token decides which
 * one a request gets. The proof route derives a key from that token on each request, and gives a
 * signed-in caller the key, or anyone a MAC made with it over their nonce.
 */
#include "core/health.hpp"

#include <algorithm>
#include <array>
#include <memory>
#include <optional>

#include "core/build_info.hpp"
#include "zov/core/crypto.hpp"
#include "zov/core/json.hpp"
#include "zov/http/json_response.hpp"
#include "zov/http/respond_now.hpp"
#include "zov/url/form.hpp"

namespace zov::server {
namespace {

// Everything the answer holds is fixed once the server has started, so it is written once.
std::string health_body(const ServerConfig& config, const std::string& instance_id, const std::string& framework_url) {
  OrderedJson bind_hosts = OrderedJson::array();
  for (const auto& host : config.bind_hosts) bind_hosts.push_back(host.to_string());
  OrderedJson body;
  body["status"] = "ok";
  body["app"] = kAppName;
  body["version"] = program_version();
  body["instanceId"] = instance_id;
  body["host"] = config.host;
  body["bindHosts"] = std::move(bind_hosts);
  body["frameworkUrl"] = framework_url;
  body["port"] = config.port;
  body["project_root"] = config.project_root;
  return to_compact(body);
}

std::string public_health_body() {
  OrderedJson body;
  body["status"] = "ok";
  body["version"] = program_version();
  return to_compact(body);
}

// The key is an HMAC over this label and the cookie name, for port 8080 "zov reconnect proof
// zov-token-8080". Changing the label changes the key, so a page holding the earlier one would
// reject the proof.
constexpr std::string_view kKeyLabel = "zov reconnect proof ";
constexpr std::size_t kNonceMin = 32;
constexpr std::size_t kNonceMax = 128;

using Mac = std::array<std::uint8_t, 32>;

// Bound to the port as the cookie is: a server of the same token on another port proves nothing here.
Mac key_of(const ConnectionAuth& auth) { return hmac_sha256(auth.token, std::string(kKeyLabel) + auth.cookie_name); }

// The digits are later MACed as text, not decoded, so an odd count such as 33 passes while upper
// case is refused.
bool usable_nonce(std::string_view nonce) {
  return nonce.size() >= kNonceMin && nonce.size() <= kNonceMax &&
         std::ranges::all_of(nonce, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// The first nonce wins. An empty one still counts as present, so it ends in a 400 and not in the
// key branch.
std::optional<std::string> nonce_of(std::string_view query) {
  for (auto& [name, value] : url::parse_form_urlencoded(query))
    if (name == "nonce") return std::move(value);
  return std::nullopt;
}

http::Response answer(std::string_view name, const std::optional<Mac>& value) {
  OrderedJson body;
  body[std::string(name)] = value ? OrderedJson(to_hex(*value)) : OrderedJson(nullptr);
  auto response = http::Response::json_text(200, to_compact(body));
  // Keeps the key and the proofs out of caches.
  response.headers.set("cache-control", "no-store");
  return response;
}

}  // namespace

http::Handler health_handler(const ServerConfig& config, const std::string& instance_id,
                             const std::string& framework_url, std::shared_ptr<const ConnectionAuth> auth) {
  auto body = std::make_shared<const std::string>(health_body(config, instance_id, framework_url));
  auto public_body = std::make_shared<const std::string>(public_health_body());
  return [body, public_body, auth = std::move(auth)](http::Request request) {
    const bool admitted = has_connection_token(*auth, request);
    return http::respond_now(http::Response::json_text(200, admitted ? *body : *public_body));
  };
}

http::Handler server_proof_handler(std::shared_ptr<const ConnectionAuth> auth) {
  return [auth = std::move(auth)](http::Request request) {
    const bool off = auth->mode == AuthMode::none;
    if (auto nonce = nonce_of(request.query)) {
      if (!usable_nonce(*nonce))
        return http::respond_now(http::json_error_response(400, "nonce must be 32 to 128 lower-case hexadecimal digits"));
      if (off) return http::respond_now(answer("proof", std::nullopt));
      const Mac key = key_of(*auth);
      // The proof is keyed with the raw 32 bytes, so a page has to decode the hex it was given
      // before it can check one.
      const std::string_view key_text(reinterpret_cast<const char*>(key.data()), key.size());
      return http::respond_now(answer("proof", hmac_sha256(key_text, *nonce)));
    }
    if (!has_connection_token(*auth, request))
      return http::respond_now(http::json_error_response(401, "the key is given only with the connection token"));
    // With the check off the token test above passes for everyone, and the answer is null.
    return http::respond_now(answer("key", off ? std::nullopt : std::optional<Mac>(key_of(*auth))));
  };
}

}  // namespace zov::server
