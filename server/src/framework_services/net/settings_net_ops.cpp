/*
 * Serves the settings through two readers and one writer. Both GET handlers load the same file on
 * the blocking pool and differ only in how much they return; neither reports a failure, answering
 * with empty settings or a false flag instead. The POST handler replaces the stored object and
 * answers 500 when the directory, the task or the write fails.
 */
#include "framework_services/net/settings_net_ops.hpp"

#include "core/log_targets.hpp"
#include "framework_services/net/settings.hpp"
#include "zov/async/blocking_pool.hpp"
#include "zov/core/log.hpp"
#include "zov/http/json_response.hpp"
#include "zov/records/http_body.hpp"

namespace zov::server {
namespace {

// A settings file is a small object of flags and names; a few MiB leave room for long values.
constexpr std::size_t kSettingsBodyBytes = 4 * 1024 * 1024;

// Starting from an explicit object makes empty settings go out as {} and not as null.
Json settings_json(const SettingsMap& settings) {
  Json object = Json::object();
  for (const auto& [name, value] : settings) object[name] = value;
  return object;
}

// The settings as stored; none when the config directory does not resolve (then nothing is stored).
SettingsMap current_settings() {
  auto path = settings_path();
  return path ? read_settings_file(*path) : SettingsMap{};
}

asio::awaitable<http::Response> handle_settings_get(http::Request) {
  auto ran = co_await async::spawn_blocking(&current_settings);
  co_return http::api_success(settings_json(ran ? *ran : SettingsMap{}));
}

asio::awaitable<http::Response> handle_android_config(http::Request) {
  auto ran = co_await async::spawn_blocking(&current_settings);
  // `ran` is tested before it is dereferenced. A failed task, an absent member and a member that
  // is not a boolean all give false, so clients get a boolean in every case.
  const bool persistent = ran && settings_flag(*ran, "persistent_network_notification");
  co_return http::api_success(Json{{"persistent_network_notification", persistent}});
}

asio::awaitable<http::Response> handle_settings_save(http::Request request) {
  auto body = records::json_body_as<records::JsonObjectBody>(request);
  if (!body) co_return std::move(body.error());
  // Resolved before the pool is used, so a directory failure gets its own text and nothing is
  // written.
  auto path = settings_path();
  if (!path) co_return http::json_error_response(500, "Failed to save settings: " + path.error().message());
  SettingsMap settings;
  // The values are moved out of the body, which must not be read after this loop.
  for (auto& [name, value] : body->items()) settings[name] = std::move(value);
  auto ran = co_await async::spawn_blocking(&write_settings_file, std::move(*path), std::move(settings));
  if (!ran) {
    log::warn(kServerLog, "settings save task failed", {{"error", ran.error().message()}});
    co_return http::json_error_response(500, "Failed to save settings");
  }
  if (!*ran) co_return http::json_error_response(500, "Failed to save settings: " + ran->error());
  // The reply shows the map the writer returned, without reading the file again.
  co_return http::api_success(settings_json(**ran));
}

}  // namespace

http::Router settings_routes() {
  http::Router router;
  router.route("/api/settings", {"GET"}, handle_settings_get);
  router.route("/api/settings", {"POST"}, handle_settings_save);
  router.get("/api/android/config", handle_android_config);
  router.limit_body(kSettingsBodyBytes);
  return router;
}

}  // namespace zov::server
