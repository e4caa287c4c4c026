#pragma once
// The params of `runTarget.route.register`, `runTarget.routes.register` and
// `runTarget.route.release`, and the checks on their values before anything is
// registered or released.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "request_types/decode.hpp"
#include "request_types/pipe_error.hpp"

namespace zov::server::records {

struct RunTargetRegisterRequest {
  std::string owner_id;
  std::string shell_id;
  std::uint16_t port = 0;
  std::optional<std::string> original_url;
  static const Declaration<RunTargetRegisterRequest>& declaration();
};

struct RunTargetAdditionalPortRequest {
  std::uint16_t port = 0;
  std::string label;
  std::string original_url;
  static const Declaration<RunTargetAdditionalPortRequest>& declaration();
};

struct RunTargetRouteSetRegisterRequest {
  std::string owner_id;
  std::string shell_id;
  std::uint16_t primary_port = 0;
  std::string primary_url;
  std::vector<RunTargetAdditionalPortRequest> additional_ports;
  static const Declaration<RunTargetRouteSetRegisterRequest>& declaration();
};

struct RunTargetReleaseRequest {
  std::string owner_id;
  std::optional<std::string> shell_id;
  std::optional<std::string> ticket;
  static const Declaration<RunTargetReleaseRequest>& declaration();
};

// A run target's URL as the route keeps it: the URL standard's written form, after the
// checks that it is credential-free HTTP on loopback at the route's port.
std::expected<std::string, std::string> checked_run_target_url(std::string_view url, std::uint16_t port);

// Decoded and checked; URLs come back in their kept form and labels trimmed.
std::expected<RunTargetRegisterRequest, PipeError> read_route_register(std::optional<Json> params);
std::expected<RunTargetRouteSetRegisterRequest, PipeError> read_route_set_register(std::optional<Json> params);
std::expected<RunTargetReleaseRequest, PipeError> read_route_release(std::optional<Json> params);

}  // namespace zov::server::records
