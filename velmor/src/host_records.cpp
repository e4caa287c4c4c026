#include "velmor/host_records.hpp"

#include "velmor/redaction.hpp"
#include "zov/core/paths.hpp"

namespace zov::velmor {
namespace {

OrderedJson optional_text(std::optional<std::string> value) {
  return value ? OrderedJson(std::move(*value)) : OrderedJson(nullptr);
}

OrderedJson text_list(std::vector<std::string> values) {
  OrderedJson out = OrderedJson::array();
  for (auto& value : values) out.push_back(std::move(value));
  return out;
}

// Command lines and environments are shown with their secrets blanked.
OrderedJson redacted_command(const std::vector<std::string>& command) {
  OrderedJson out = OrderedJson::array();
  for (const auto& arg : command) out.push_back(redact_token_like(arg));
  return out;
}

std::string compact(const OrderedJson& value) { return value.dump(-1, ' ', false, OrderedJson::error_handler_t::replace); }

Json reply_id(const std::optional<std::string>& id) { return id ? Json(*id) : Json(nullptr); }

}  // namespace

HostFailure conflict_from_error(const Error& error) { return HostFailure{error.message(), 409}; }
HostFailure internal_from_error(const Error& error) { return HostFailure{error.message(), 500}; }

OrderedJson shell_payload_from_entry(NativeShellRecord entry) {
  OrderedJson out = OrderedJson::object();
  out["id"] = std::move(entry.id);
  out["spec_id"] = std::move(entry.spec_id);
  out["backend"] = std::move(entry.backend);
  out["command"] = redacted_command(entry.command);
  out["cwd"] = optional_text(std::move(entry.cwd));
  out["pid"] = entry.pid != 0 ? OrderedJson(entry.pid) : OrderedJson(nullptr);
  out["status"] = status_name(entry.status);
  out["exit_code"] = entry.exit_code ? OrderedJson(*entry.exit_code) : OrderedJson(nullptr);
  out["label"] = std::move(entry.label);
  out["subgroups"] = text_list(std::move(entry.subgroups));
  out["record_path"] = path_to_lossy_string(entry.record_path);
  out["stdout_log"] = path_to_lossy_string(entry.stdout_log);
  out["stderr_log"] = path_to_lossy_string(entry.stderr_log);
  out["io_metadata_log"] =
      entry.io_metadata_log ? OrderedJson(path_to_lossy_string(*entry.io_metadata_log)) : OrderedJson(nullptr);
  out["pty_mode"] = entry.pty_mode ? OrderedJson(pty_mode_name(*entry.pty_mode)) : OrderedJson(nullptr);
  out["autostart"] = entry.autostart;
  out["ui"] = OrderedJson(std::move(entry.ui));
  out["debug"] = OrderedJson(std::move(entry.debug));
  out["log_codecs"] = OrderedJson(std::move(entry.log_codecs));
  out["runtime_id"] = optional_text(std::move(entry.runtime_id));
  out["app_id"] = optional_text(std::move(entry.app_id));
  out["parent_shell_id"] = optional_text(std::move(entry.parent_shell_id));
  out["is_app_worker"] = entry.is_app_worker;
  out["capabilities"] = capabilities_json(entry.capabilities);
  out["adopted"] = entry.adopted;
  out["created_at"] = static_cast<double>(entry.created_at_ms) / 1000.0;
  out["updated_at"] = static_cast<double>(entry.updated_at_ms) / 1000.0;
  out["created_at_ms"] = entry.created_at_ms;
  out["updated_at_ms"] = entry.updated_at_ms;
  out["env_keys"] = text_list(std::move(entry.env_keys));
  OrderedJson overrides = OrderedJson::object();
  for (auto& [name, value] : entry.env_overrides)
    overrides[name] = is_secret_variable(name) ? std::string(kRedacted) : redact_token_like(value);
  out["env_overrides"] = std::move(overrides);
  return out;
}

OrderedJson runtime_info_json(const NativeRuntimeConfig& runtime) {
  OrderedJson out = OrderedJson::object();
  out["runtime_id"] = runtime.runtime_id;
  out["repo_fingerprint"] = runtime.repo_fingerprint;
  out["root"] = path_to_lossy_string(runtime.root);
  out["logs_dir"] = path_to_lossy_string(runtime.logs_dir);
  out["metadata_dir"] = path_to_lossy_string(runtime.metadata_dir);
  out["sockets_dir"] = path_to_lossy_string(runtime.sockets_dir);
  return out;
}

OrderedJson host_capabilities_json(const NativeHostState& state) {
  OrderedJson out = OrderedJson::object();
  out["backend"] = "velmor-framework";
  out["api_compat"] = "framework-shells-http-socketio-mvp";
  out["transport_owner"] = "tarnik-native";
  out["python_runtime"] = false;
  out["socketio"] = state.io.has_value();
  out["socketio_namespace"] = "/zez";
  out["socketio_path"] = "/zez_ws/socket.io";
  out["peer_count"] = peer_count(state);
  out["peer_notifications_received"] = state.peer_notifications_received->load();
  out["url"] = state.base_url;
  out["store"] = runtime_info_json(runtime_info(state.manager));
  return out;
}

http::Response host_data_response(const OrderedJson& data) {
  OrderedJson body = OrderedJson::object();
  body["ok"] = true;
  body["data"] = data;
  return http::Response::json_text(200, compact(body));
}

http::Response host_error_response(const HostFailure& failure) {
  OrderedJson body = OrderedJson::object();
  body["ok"] = false;
  body["error"] = failure.message;
  return http::Response::json_text(failure.status, compact(body));
}

http::Response host_no_cache_response(std::string content_type, std::string body) {
  auto response = http::Response::text(200, std::move(body), std::move(content_type));
  response.headers.set("Cache-Control", "no-store, no-cache, must-revalidate, max-age=0");
  response.headers.set("Pragma", "no-cache");
  response.headers.set("Expires", "0");
  return response;
}

Json json_rpc_error_reply(const std::optional<std::string>& id, std::int64_t code, std::string_view message,
                          std::string_view error_code, const std::optional<std::string>& shell_id) {
  Json data = {{"error_code", error_code}};
  if (shell_id) data["shell_id"] = *shell_id;
  return {{"jsonrpc", "2.0"},
          {"id", reply_id(id)},
          {"error", {{"code", code}, {"message", message}, {"data", std::move(data)}}}};
}

Json dashboard_state_reply(const std::optional<std::string>& id, bool accepted, const NativeManager& manager) {
  Json shells = Json::array();
  if (auto listed = list_shells(manager)) {
    for (auto& entry : *listed) shells.push_back(Json(shell_payload_from_entry(std::move(entry))));
  }
  Json result = {{"state", {{"shells", std::move(shells)}, {"processes", Json::array()}}}};
  result[accepted ? "accepted" : "ok"] = true;
  return {{"jsonrpc", "2.0"}, {"id", reply_id(id)}, {"result", std::move(result)}};
}

}  // namespace zov::velmor
