/*
 * Answers a request with compact JSON on the running server: its status, name, version, instance
 * id, addresses, port and project root, taken from the shared state that the handler captures.
 */
#include "health.hpp"

#include "build_info.hpp"

namespace zov::server {

http::Handler health_handler(SharedState state) {
  return [state = std::move(state)](http::Request) -> asio::awaitable<http::Response> {
    // Read anew on each request; the request itself is ignored.
    const ServerConfig& config = *state->config;
    OrderedJson bind_hosts = OrderedJson::array();
    for (const auto& host : config.bind_hosts) bind_hosts.push_back(host.to_string());
    OrderedJson body;
    body["status"] = "ok";
    body["app"] = kAppName;
    body["version"] = program_version();
    body["instanceId"] = state->instance_id;
    body["host"] = config.host;
    body["bindHosts"] = std::move(bind_hosts);
    body["frameworkUrl"] = state->framework_url;
    body["port"] = config.port;
    body["project_root"] = config.project_root;
    co_return http::Response::json_text(200, to_compact(body));
  };
}

}  // namespace zov::server
