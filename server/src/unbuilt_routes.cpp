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

http::Router bookmark_routes() { return unbuilt("bookmarks", {{"/api/bookmarks", {"GET", "POST", "PUT"}}}); }

http::Router settings_routes() {
  return unbuilt("settings", {{"/api/settings", {"GET", "POST"}}, {"/api/android/config", kGet}});
}

}  // namespace zov::server
