#include "core/health.hpp"

#include <memory>

#include "core/build_info.hpp"
#include "zov/core/json.hpp"
#include "zov/http/respond_now.hpp"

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

}  // namespace zov::server
