#include "velmor/host_input.hpp"

#include <mutex>
#include <vector>

#include "velmor/host_auth.hpp"
#include "velmor/host_extract.hpp"
#include "velmor/host_requests.hpp"
#include "velmor/output.hpp"
#include "zov/async/event.hpp"
#include "zov/records/http_body.hpp"

namespace zov::velmor {
namespace {

constexpr std::string_view kAckTimeoutText = "operation has timed out";

HostFailure unavailable(const std::string& shell_id, std::string_view why) {
  return HostFailure{"Live input unavailable for shell " + shell_id + ": " + std::string(why), 404};
}

HostFailure input_of_an_owned_pipe(const std::string& shell_id) {
  return HostFailure{"Input refused for shell " + shell_id +
                         ": its standard input carries its app worker's pipe, which only the server writes",
                     409};
}

// The acknowledgements of one forwarded request, as they arrive.
struct AckCollector {
  std::mutex mutex;
  std::size_t outstanding = 0;
  std::optional<Json> success;
  std::vector<std::string> failures;
  async::Event done;

  void take(Result<Json> ack) {
    std::lock_guard lock(mutex);
    if (success) return;
    if (!ack) {
      failures.push_back(ack.error().message() == kAckTimeoutText ? "ack timeout error" : ack.error().message());
    } else {
      // The acknowledgement's arguments; the peer's answer is the first.
      const Json answer = ack->is_array() && !ack->empty() ? (*ack)[0] : Json();
      auto classified = classify_peer_ack(answer);
      if (auto* value = std::get_if<Json>(&classified)) success = *value;
      if (auto* text = std::get_if<std::string>(&classified)) failures.push_back(*text);
    }
    if (success || --outstanding == 0) done.set();
  }
};

}  // namespace

PeerAck classify_peer_ack(const Json& value) {
  if (!value.is_object()) return PeerAckSkip{};
  auto ok = value.find("ok");
  if (ok != value.end() && ok->is_boolean() && ok->get<bool>()) {
    auto data = value.find("data");
    return data != value.end() ? *data : Json{{"ok", true}};
  }
  auto code = value.find("code");
  if (code != value.end() && (*code == "not_owner" || *code == "not_found")) return PeerAckSkip{};
  auto error = value.find("error");
  if (error != value.end() && error->is_string()) return error->get<std::string>();
  return std::string("peer request failed");
}

bool is_live_input_unavailable(const Error& error) {
  const std::string& text = error.message();
  for (std::string_view marker : {"not found", "not live", "does not expose", "unavailable"})
    if (text.find(marker) != std::string::npos) return true;
  return false;
}

asio::awaitable<std::expected<Json, HostFailure>> forward_input_to_peers(NativeHostState state, std::string shell_id,
                                                                        std::string data, bool append_newline,
                                                                        bool eof, std::string source) {
  if (peer_count(state) == 0) co_return std::unexpected(unavailable(shell_id, "no connected ZEZ peer owns live input"));
  if (!state.io) co_return std::unexpected(unavailable(shell_id, "Socket.IO controller is unavailable"));
  auto zez = state.io->find_namespace("/zez");
  if (!zez) co_return std::unexpected(unavailable(shell_id, "namespace /zez is unavailable"));

  const Json request = {{"method", "zez.shell.input"},
                        {"params",
                         {{"shell_id", shell_id},
                          {"data", data},
                          {"append_newline", append_newline},
                          {"eof", eof},
                          {"source", source}}}};
  std::vector<socketio::SocketPtr> receivers;
  if (auto peers = state.peers->lock(kPeersLockPoisoned)) {
    for (const auto& id : **peers)
      if (auto socket = zez->socket(id); socket && socket->rooms().contains(std::string(kPeersRoom)))
        receivers.push_back(std::move(socket));
  }
  auto collector = std::make_shared<AckCollector>();
  collector->outstanding = receivers.size();
  if (receivers.empty()) collector->done.set();
  for (const auto& socket : receivers) {
    auto take = [collector](Result<Json> ack) { collector->take(std::move(ack)); };
    socket->emit_with_ack("zez_peer_request", Json::array({request}), kPeerAckTimeout, std::move(take));
  }
  co_await collector->done.wait();

  std::lock_guard lock(collector->mutex);
  if (collector->success) co_return *collector->success;
  if (!collector->failures.empty()) co_return std::unexpected(HostFailure{collector->failures.front(), 409});
  co_return std::unexpected(unavailable(shell_id, "no connected ZEZ peer accepted the write"));
}

asio::awaitable<std::expected<Json, HostFailure>> route_shell_input(NativeHostState state, std::string shell_id,
                                                                   std::optional<std::string> data,
                                                                   bool append_newline, bool eof, std::string source) {
  if (!eof && !data) co_return std::unexpected(HostFailure{"data is required unless eof=true", 400});
  // A byte from here would cut the frames of the pipe; its end would end the worker.
  auto owned = shell_pipe_owned(state.manager, shell_id);
  if (!owned) co_return std::unexpected(conflict_from_error(owned.error()));
  if (*owned) co_return std::unexpected(input_of_an_owned_pipe(shell_id));
  if (eof) {
    auto closed = close_shell_input(state.manager, shell_id);
    if (closed && *closed) co_return Json{{"eof", true}};
    if (!closed && !is_live_input_unavailable(closed.error()))
      co_return std::unexpected(conflict_from_error(closed.error()));
  } else {
    std::string bytes = *data;
    if (append_newline) bytes.push_back('\n');
    auto written = write_shell_input(state.manager, shell_id, bytes);
    if (written && *written)
      co_return Json{{"accepted", true},
                     {"eof_sent", false},
                     {"newline_appended", append_newline},
                     {"shell_id", shell_id},
                     {"written", bytes.size()}};
    if (!written && !is_live_input_unavailable(written.error()))
      co_return std::unexpected(conflict_from_error(written.error()));
  }
  std::string forwarded_data = data.value_or("");
  auto forwarded = co_await forward_input_to_peers(std::move(state), std::move(shell_id), std::move(forwarded_data),
                                                   append_newline, eof, std::move(source));
  co_return forwarded;
}

http::Handler handle_shell_input(NativeHostState state) {
  return [state = std::move(state)](http::Request request) -> asio::awaitable<http::Response> {
    auto shell_id = path_param(request, "shell_id");
    if (!shell_id) co_return std::move(shell_id.error());
    auto body = records::json_body<ShellInputRequest>(request);
    if (!body) co_return std::move(body.error());
    if (auto refused = check_request_origin(state, request.headers)) co_return host_error_response(*refused);
    if (body->eof && body->data && !body->data->empty())
      co_return host_error_response(HostFailure{"Provide either data or eof=true, not both", 400});
    if (!body->eof && !body->data) co_return host_error_response(HostFailure{"data is required unless eof=true", 400});
    std::string source = "http";
    auto routed = co_await route_shell_input(state, std::move(*shell_id), std::move(body->data), body->append_newline,
                                             body->eof, std::move(source));
    if (!routed) co_return host_error_response(routed.error());
    co_return host_data_response(OrderedJson(*routed));
  };
}

}  // namespace zov::velmor
