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

}  // namespace

http::Handler health_handler(const ServerConfig& config, const std::string& instance_id,
                             const std::string& framework_url) {
  auto body = std::make_shared<const std::string>(health_body(config, instance_id, framework_url));
  return [body](http::Request) { return http::respond_now(http::Response::json_text(200, *body)); };
}

}  // namespace zov::server
