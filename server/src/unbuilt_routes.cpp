#include "unbuilt_routes.hpp"

#include <initializer_list>
#include <string>
#include <string_view>

#include "zov/http/json_response.hpp"

namespace zov::server {
namespace {

struct Mount {
  std::string_view pattern;
  std::vector<std::string> methods;  // empty: any method
};

http::Router unbuilt(std::string_view service, std::initializer_list<Mount> mounts) {
  const std::string message = std::string(service) + " is not available in this build";
  http::Router router;
  for (const auto& mount : mounts) {
    router.route(mount.pattern, mount.methods, [message](http::Request) -> asio::awaitable<http::Response> {
      co_return http::json_error_response(501, message);
    });
  }
  return router;
}

const std::vector<std::string> kGet = {"GET"};

}  // namespace

http::Router git_summary_router() { return unbuilt("git summary", {{"/api/git/summary", kGet}}); }

http::Router runtime_bridge_router() {
  return unbuilt("runtime bridge", {{"/zez", {}},
                                    {"/zez/", {}},
                                    {"/zez/{*rest}", {}},
                                    {"/ws/zez", kGet},
                                    {"/ws/zez/{*rest}", kGet},
                                    {"/zez_ws/socket.io", {}},
                                    {"/zez_ws/socket.io/", {}},
                                    {"/zez_ws/socket.io/{*rest}", {}},
                                    {"/api/framework_shells", {}},
                                    {"/api/framework_shells/", {}},
                                    {"/api/framework_shells/{*rest}", {}},
                                    {"/zov_console_ws/socket.io", {}},
                                    {"/zov_console_ws/socket.io/", {}},
                                    {"/zov_console_ws/socket.io/{*rest}", {}},
                                    {"/zov_mcp", {}},
                                    {"/zov_mcp/", {}},
                                    {"/zov_mcp/{*rest}", {}},
                                    {"/zov_mcp_http", {}},
                                    {"/zov_mcp_http/", {}},
                                    {"/zov_mcp_http/{*rest}", {}}});
}

http::Router app_proxy_router() {
  return unbuilt("app proxy", {{"/api/apps/{app_id}/proxy_shell", kGet},
                               {"/api/app/{app_id}/proxy", {}},
                               {"/api/app/{app_id}/proxy/", {}},
                               {"/api/app/{app_id}/proxy/{*rest}", {}},
                               {"/ws/app/{app_id}/{*route}", kGet},
                               {"/api/app/{app_id}", {}},
                               {"/api/app/{app_id}/{*subpath}", {}}});
}

}  // namespace zov::server
