#include "request_types/run_target_records.hpp"

#include <algorithm>

#include "zov/core/text.hpp"
#include "zov/url/url.hpp"

namespace zov::server::records {
namespace {

constexpr std::size_t kMaxAdditionalPorts = 8;

PipeError invalid_request(std::string message) { return refusal("runTarget.invalidRequest", std::move(message)); }

template <class R>
std::expected<R, PipeError> decode(std::string_view method, std::optional<Json> params) {
  auto request = from_value<R>(params ? std::move(*params) : Json());
  if (!request) return std::unexpected(invalid_params("invalid " + std::string(method) + " params: " + request.error().message));
  return std::move(*request);
}

std::expected<void, PipeError> check_owner_and_shell(std::string_view owner, const std::string* shell) {
  if (trim(owner).empty()) return std::unexpected(invalid_request("ownerId is required"));
  if (shell && trim(*shell).empty()) return std::unexpected(invalid_request("shellId is required"));
  return {};
}

}  // namespace

const Declaration<RunTargetRegisterRequest>& RunTargetRegisterRequest::declaration() {
  using R = RunTargetRegisterRequest;
  static const Declaration<R> declaration{"RunTargetRegisterRequest",
                                          false,
                                          {
                                              required<String>("ownerId", &R::owner_id),
                                              required<String>("shellId", &R::shell_id),
                                              required<U16>("port", &R::port),
                                              trailing_optional<String>("originalUrl", &R::original_url),
                                          }};
  return declaration;
}

const Declaration<RunTargetAdditionalPortRequest>& RunTargetAdditionalPortRequest::declaration() {
  using R = RunTargetAdditionalPortRequest;
  static const Declaration<R> declaration{"RunTargetAdditionalPortRequest",
                                          false,
                                          {
                                              required<U16>("port", &R::port),
                                              required<String>("label", &R::label),
                                              required<String>("originalUrl", &R::original_url),
                                          }};
  return declaration;
}

const Declaration<RunTargetRouteSetRegisterRequest>& RunTargetRouteSetRegisterRequest::declaration() {
  using R = RunTargetRouteSetRegisterRequest;
  static const Declaration<R> declaration{
      "RunTargetRouteSetRegisterRequest",
      false,
      {
          required<String>("ownerId", &R::owner_id),
          required<String>("shellId", &R::shell_id),
          required<U16>("primaryPort", &R::primary_port),
          required<String>("primaryUrl", &R::primary_url),
          defaulted<List<Nested<RunTargetAdditionalPortRequest>>>("additionalPorts", &R::additional_ports, {}),
      }};
  return declaration;
}

const Declaration<RunTargetReleaseRequest>& RunTargetReleaseRequest::declaration() {
  using R = RunTargetReleaseRequest;
  static const Declaration<R> declaration{"RunTargetReleaseRequest",
                                          false,
                                          {
                                              required<String>("ownerId", &R::owner_id),
                                              trailing_optional<String>("shellId", &R::shell_id),
                                              trailing_optional<String>("ticket", &R::ticket),
                                          }};
  return declaration;
}

std::expected<std::string, std::string> checked_run_target_url(std::string_view text, std::uint16_t port) {
  auto url = url::parse(text);
  if (!url) return std::unexpected("invalid originalUrl: " + url.error());
  if (url->scheme != "http" || !url->username.empty() || !url->password.empty()) {
    return std::unexpected("originalUrl must be credential-free HTTP");
  }
  if (url->host != "127.0.0.1" && url->host != "localhost" && url->host != "[::1]") {
    return std::unexpected("originalUrl must address server loopback");
  }
  if (url->port_or_default() != port) return std::unexpected("originalUrl port must match its run-target port");
  return url->to_string();
}

std::expected<RunTargetRegisterRequest, PipeError> read_route_register(std::optional<Json> params) {
  auto request = decode<RunTargetRegisterRequest>("runTarget.route.register", std::move(params));
  if (!request) return request;
  if (auto checked = check_owner_and_shell(request->owner_id, &request->shell_id); !checked) {
    return std::unexpected(checked.error());
  }
  if (request->port == 0) return std::unexpected(invalid_request("port must be between 1 and 65535"));
  const std::string written = request->original_url.value_or("http://127.0.0.1:" + std::to_string(request->port) + "/");
  auto url = checked_run_target_url(written, request->port);
  if (!url) return std::unexpected(invalid_request(url.error()));
  request->original_url = std::move(*url);
  return request;
}

std::expected<RunTargetRouteSetRegisterRequest, PipeError> read_route_set_register(std::optional<Json> params) {
  auto request = decode<RunTargetRouteSetRegisterRequest>("runTarget.routes.register", std::move(params));
  if (!request) return request;
  if (auto checked = check_owner_and_shell(request->owner_id, &request->shell_id); !checked) {
    return std::unexpected(checked.error());
  }
  if (request->primary_port == 0) return std::unexpected(invalid_request("primaryPort must be between 1 and 65535"));
  if (request->additional_ports.size() > kMaxAdditionalPorts) {
    return std::unexpected(
        invalid_request("additionalPorts supports at most " + std::to_string(kMaxAdditionalPorts) + " entries"));
  }
  auto primary = checked_run_target_url(request->primary_url, request->primary_port);
  if (!primary) return std::unexpected(invalid_request(primary.error()));
  request->primary_url = std::move(*primary);
  std::vector<std::uint16_t> ports{request->primary_port};
  for (auto& additional : request->additional_ports) {
    if (additional.port == 0) return std::unexpected(invalid_request("additional port must be between 1 and 65535"));
    additional.label = std::string(trim(additional.label));
    if (additional.label.empty()) return std::unexpected(invalid_request("additional port label is required"));
    if (std::ranges::find(ports, additional.port) != ports.end()) {
      return std::unexpected(invalid_request("duplicate run-target port " + std::to_string(additional.port)));
    }
    ports.push_back(additional.port);
    auto url = checked_run_target_url(additional.original_url, additional.port);
    if (!url) return std::unexpected(invalid_request(url.error()));
    additional.original_url = std::move(*url);
  }
  return request;
}

std::expected<RunTargetReleaseRequest, PipeError> read_route_release(std::optional<Json> params) {
  auto request = decode<RunTargetReleaseRequest>("runTarget.route.release", std::move(params));
  if (!request) return request;
  if (auto checked = check_owner_and_shell(request->owner_id, nullptr); !checked) return std::unexpected(checked.error());
  return request;
}

}  // namespace zov::server::records
