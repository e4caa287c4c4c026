#include "velmor/host_dashboard.hpp"

#include <string_view>

#include "velmor/host_extract.hpp"
#include "velmor/host_records.hpp"
#include "zov/url/form.hpp"

namespace zov::velmor {

// Defined by the source the build generates from velmor/dashboard and node_modules.
namespace dashboard_assets {
extern const std::string_view index_html, zez_js, zez_css, logs_html, socketio_client;
}

namespace {

constexpr std::string_view kHtml = "text/html; charset=utf-8";
constexpr std::string_view kJavaScript = "application/javascript; charset=utf-8";
constexpr std::string_view kCss = "text/css; charset=utf-8";

struct StaticAsset {
  std::string_view name;
  std::string_view content_type;
  const std::string_view* bytes;  // the generated constants are not usable in constant expressions
};

constexpr StaticAsset kStaticAssets[] = {
    {"zez.js", kJavaScript, &dashboard_assets::zez_js},
    {"zez.css", kCss, &dashboard_assets::zez_css},
    {"logs.html", kHtml, &dashboard_assets::logs_html},
    {"index.html", kHtml, &dashboard_assets::index_html},
};

http::Response asset_response(std::string_view content_type, std::string_view bytes) {
  return host_no_cache_response(std::string(content_type), std::string(bytes));
}

http::Response redirect(unsigned status, std::string location) {
  auto response = http::Response::empty(status);
  response.headers.set("Location", std::move(location));
  return response;
}

http::Handler fixed(http::Response (*answer)()) {
  return [answer](http::Request) -> asio::awaitable<http::Response> { co_return answer(); };
}

}  // namespace

http::Handler handle_health() {
  return fixed([] { return host_data_response(OrderedJson(Json{{"backend", "velmor-native"}, {"status", "ok"}})); });
}

http::Handler handle_dashboard_redirect() {
  return fixed([] { return redirect(308, "/zez/"); });
}

http::Handler handle_dashboard_page() {
  return fixed([] { return asset_response(kHtml, dashboard_assets::index_html); });
}

http::Handler handle_socketio_client_script() {
  return fixed([] { return asset_response(kJavaScript, dashboard_assets::socketio_client); });
}

http::Handler handle_log_page_redirect() {
  return [](http::Request request) -> asio::awaitable<http::Response> {
    auto shell_id = path_param(request, "shell_id");
    if (!shell_id) co_return std::move(shell_id.error());
    co_return redirect(307, "/zez/?" + url::form_urlencode_pair("log", *shell_id));
  };
}

http::Handler handle_static_asset() {
  return [](http::Request request) -> asio::awaitable<http::Response> {
    auto name = path_param(request, "path:path");
    if (!name) co_return std::move(name.error());
    for (const auto& asset : kStaticAssets)
      if (asset.name == *name) co_return asset_response(asset.content_type, *asset.bytes);
    co_return host_error_response(HostFailure{"Not found", 404});
  };
}

}  // namespace zov::velmor
