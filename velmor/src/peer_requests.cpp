#include "velmor/peer_requests.hpp"

#include "velmor/host_records.hpp"

#include <string_view>

#include "velmor/output.hpp"
#include "zov/core/paths.hpp"
#include "zov/core/utf8.hpp"

namespace zov::velmor {
namespace {

constexpr std::string_view kInputMethod = "zez.shell.input";

Result<std::string> read_string(const Json& value) {
  if (!value.is_string()) return fail("expected a string");
  return value.get<std::string>();
}

Result<bool> read_bool(const Json& value) {
  if (!value.is_boolean()) return fail("expected a boolean");
  return value.get<bool>();
}

Result<std::vector<std::string>> read_string_list(const Json& value) {
  if (!value.is_array()) return fail("expected an array");
  std::vector<std::string> out;
  for (const auto& item : value) {
    if (!item.is_string()) return fail("expected a string");
    out.push_back(item.get<std::string>());
  }
  return out;
}

// The member `name` of an object record, or the element `index` of an array record; nullptr when absent.
const Json* member(const Json& record, std::string_view name, std::size_t index) {
  if (record.is_object()) {
    auto it = record.find(name);
    return it == record.end() ? nullptr : &*it;
  }
  return index < record.size() ? &record[index] : nullptr;
}

// Objects, or arrays of at most `members` elements.
Result<void> check_record(const Json& record, std::size_t members) {
  if (record.is_object()) return {};
  if (record.is_array() && record.size() <= members) return {};
  return fail("expected a record");
}

template <class T, class Read>
Result<void> optional_member(const Json& record, std::string_view name, std::size_t index, T& out, Read read) {
  const Json* found = member(record, name, index);
  if (found == nullptr) return {};
  auto value = read(*found);
  if (!value) return fail(value.error());
  out = std::move(*value);
  return {};
}

Result<ZezPeerShellInputParams> decode_input_params(const Json& record) {
  if (auto ok = check_record(record, 5); !ok) return fail(ok.error());
  ZezPeerShellInputParams params;
  const Json* shell_id = member(record, "shell_id", 0);
  if (shell_id == nullptr) return fail("missing shell_id");
  auto id = read_string(*shell_id);
  if (!id) return fail(id.error());
  params.shell_id = std::move(*id);
  if (auto ok = optional_member(record, "data", 1, params.data, read_string); !ok) return fail(ok.error());
  if (auto ok = optional_member(record, "append_newline", 2, params.append_newline, read_bool); !ok)
    return fail(ok.error());
  if (auto ok = optional_member(record, "eof", 3, params.eof, read_bool); !ok) return fail(ok.error());
  if (auto ok = optional_member(record, "source", 4, params.source, read_string); !ok) return fail(ok.error());
  return params;
}

Json error_response(std::string_view code, std::string error) {
  return Json{{"ok", false}, {"code", code}, {"error", std::move(error)}};
}

// Which failure the hub is told about: whether the shell is unknown here, or known but not writable by us.
std::string_view input_failure_code(const NativeManager& manager, const std::string& shell_id,
                                    const std::string& message) {
  auto record = get_shell_record(manager, shell_id);
  if (!record) return "peer_error";
  if (!*record) return "not_found";
  for (std::string_view marker : {"not live", "does not expose", "unavailable"})
    if (message.find(marker) != std::string::npos) return "not_owner";
  return "write_failed";
}

std::string_view event_method(NativeShellEventKind kind) {
  switch (kind) {
    case NativeShellEventKind::Spawned:
      return "zez.shell.spawned";
    case NativeShellEventKind::Updated:
      return "zez.shell.updated";
    case NativeShellEventKind::Removed:
      return "zez.shell.removed";
    case NativeShellEventKind::Exited:
      break;
  }
  return "zez.shell.exited";
}

}  // namespace

std::string peer_error_text(const Error& error) {
  std::string out;
  for (const auto& part : error.chain()) out += (out.empty() ? "" : ": ") + part;
  return out;
}

Json encode_peer_auth(const ZezPeerAuth& auth) {
  return Json{{"role", auth.role}, {"api_token", auth.api_token}, {"runtime_id", auth.runtime_id}, {"pid", auth.pid}};
}

Json encode_notification(const ZezJsonRpcNotification& notification) {
  return Json{{"jsonrpc", notification.jsonrpc}, {"method", notification.method}, {"params", notification.params}};
}

Result<ZezPeerSubscriptions> decode_peer_subscriptions(const Json& value) {
  if (auto ok = check_record(value, 1); !ok) return fail(ok.error());
  const Json* ids = member(value, "shell_ids", 0);
  if (ids == nullptr) return fail("missing shell_ids");
  auto list = read_string_list(*ids);
  if (!list) return fail(list.error());
  return ZezPeerSubscriptions{std::move(*list)};
}

Result<ZezPeerShellInputRequest> decode_peer_input_request(const Json& value) {
  if (auto ok = check_record(value, 2); !ok) return fail(ok.error());
  const Json* method = member(value, "method", 0);
  const Json* params = member(value, "params", 1);
  if (method == nullptr || params == nullptr) return fail("missing method or params");
  auto name = read_string(*method);
  if (!name) return fail(name.error());
  auto decoded = decode_input_params(*params);
  if (!decoded) return fail(decoded.error());
  return ZezPeerShellInputRequest{std::move(*name), std::move(*decoded)};
}

std::optional<Json> peer_request_value(const Json& args) {
  if (!args.is_array() || args.empty() || args[0].is_binary()) return std::nullopt;
  return args[0];
}

Json answer_peer_request(const NativeManager& manager, const Json& args) {
  auto value = peer_request_value(args);
  if (!value) return error_response("invalid_request", "Invalid peer request");
  std::string method;
  if (value->is_object()) {
    auto found = value->find("method");
    if (found != value->end() && found->is_string()) method = found->get<std::string>();
  }
  if (method != kInputMethod) return error_response("method_not_found", "Unsupported peer request: " + method);
  auto request = decode_peer_input_request(*value);
  if (!request) return error_response("invalid_request", "Invalid peer request");

  const auto& params = request->params;
  auto result = params.eof ? close_owned_shell_input(manager, params.shell_id)
                           : send_shell_input(manager, params.shell_id, params.data, params.append_newline);
  if (!result) {
    std::string message = peer_error_text(result.error());
    const auto code = input_failure_code(manager, params.shell_id, message);
    return error_response(code, std::move(message));
  }
  return Json{{"ok", true}, {"data", serialize_shell_input_result(*result)}};
}

void handle_peer_request(const NativeManager& manager, const Json& args, const socketio::ClientAck& ack) {
  ack(answer_peer_request(manager, args));
}

Json peer_shell_payload(const NativeShellRecord& record) {
  Json payload(shell_payload_from_entry(record));
  payload["pid"] = record.pid;  // a number even when 0, where the hub writes null for its own shells
  return payload;
}

ZezJsonRpcNotification peer_notification_from_event(const NativeShellEvent& event) {
  // A removed shell is named by its id alone: its record is gone.
  Json params = event.kind == NativeShellEventKind::Removed ? Json{{"shell_id", event.shell_id}}
                                                            : Json{{"shell", peer_shell_payload(event.record)}};
  return ZezJsonRpcNotification{"2.0", std::string(event_method(event.kind)), std::move(params)};
}

ZezPeerShellInputRequest build_peer_input_request(std::string shell_id, std::string data, std::string source,
                                                  bool append_newline, bool eof) {
  return ZezPeerShellInputRequest{
      std::string(kInputMethod),
      ZezPeerShellInputParams{std::move(shell_id), std::move(data), append_newline, eof, std::move(source)}};
}

}  // namespace zov::velmor
