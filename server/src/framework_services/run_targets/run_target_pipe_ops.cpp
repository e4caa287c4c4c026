#include "framework_services/run_targets/run_target_pipe_ops.hpp"

#include "request_types/pipe_error.hpp"
#include "request_types/run_target_records.hpp"

namespace zov::server::run_targets {
namespace {

pipe::PipeEnvelope refused(const pipe::PipeEnvelope& request, const pipe::PipeNode& local, std::string message) {
  return pipe::pipe_error_reply(request, local, records::refusal("runTarget.invalidRequest", std::move(message)));
}

pipe::PipeEnvelope registered(const pipe::PipeEnvelope& request, const pipe::PipeNode& local,
                              std::expected<RunTargetRouteSet, std::string> set, bool whole_set) {
  if (!set) return refused(request, local, std::move(set.error()));
  return pipe::pipe_result_reply(request, local, whole_set ? set->to_json<Json>() : set->primary.to_json<Json>());
}

}  // namespace

std::optional<pipe::PipeEnvelope> handle_run_target_request(const pipe::PipeEnvelope& request,
                                                            const pipe::PipeNode& local, RunTargetRegistry& registry) {
  const std::string_view method = request.method ? std::string_view(*request.method) : std::string_view{};
  if (method == "runTarget.route.register") {
    auto checked = records::read_route_register(request.params);
    if (!checked) return pipe::pipe_error_reply(request, local, std::move(checked.error()));
    const RunTargetPortSpec spec{*checked->original_url, std::nullopt, checked->port, true};
    return registered(request, local, registry.register_routes(checked->owner_id, checked->shell_id, {spec}), false);
  }
  if (method == "runTarget.routes.register") {
    auto checked = records::read_route_set_register(request.params);
    if (!checked) return pipe::pipe_error_reply(request, local, std::move(checked.error()));
    std::vector<RunTargetPortSpec> specs{{checked->primary_url, std::nullopt, checked->primary_port, true}};
    for (auto& extra : checked->additional_ports)
      specs.push_back({std::move(extra.original_url), std::move(extra.label), extra.port, false});
    return registered(request, local, registry.register_routes(checked->owner_id, checked->shell_id, specs), true);
  }
  if (method == "runTarget.route.release") {
    auto checked = records::read_route_release(request.params.value_or(Json::object()));
    if (!checked) return pipe::pipe_error_reply(request, local, std::move(checked.error()));
    auto released = registry.release(checked->owner_id, checked->shell_id, checked->ticket);
    if (!released) return refused(request, local, std::move(released.error()));
    return pipe::pipe_result_reply(request, local, release_result_json<Json>(*released));
  }
  if (method == "runTarget.routes.list") return pipe::pipe_result_reply(request, local, registry.list().to_json<Json>());
  return std::nullopt;
}

}  // namespace zov::server::run_targets
