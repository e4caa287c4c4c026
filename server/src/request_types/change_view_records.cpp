#include "request_types/change_view_records.hpp"

namespace zov::server::records {

const Declaration<ChangesRequest>& ChangesRequest::declaration() {
  using R = ChangesRequest;
  static const Declaration<R> declaration{"ChangesRequest",
                                          false,
                                          {
                                              optional<String>("dto", &R::dto),
                                              optional<U16>("version", &R::version),
                                              optional<String>("root", &R::root),
                                              optional<U64>("projectGeneration", &R::project_generation),
                                              optional<String>("correlationId", &R::correlation_id),
                                              optional<String>("base", &R::base),
                                              defaulted<Bool>("headView", &R::head_view, false),
                                              optional<Size>("offset", &R::offset),
                                              optional<String>("snapshotToken", &R::snapshot_token),
                                              defaulted<Bool>("projection", &R::projection, false),
                                              optional<Size>("searchThreads", &R::search_threads),
                                          }};
  return declaration;
}

const Declaration<ChangesPathsRequest>& ChangesPathsRequest::declaration() {
  using R = ChangesPathsRequest;
  static const Declaration<R> declaration{"ChangesPathsRequest",
                                          true,
                                          {
                                              optional<String>("root", &R::root),
                                              required<String>("base", &R::base),
                                              required<List<String>>("paths", &R::paths),
                                          }};
  return declaration;
}

std::expected<ChangesRequest, PipeError> read_changes_request(std::optional<Json> params, const EnvelopeContext& envelope) {
  auto request = from_value<ChangesRequest>(params ? std::move(*params) : Json::object());
  if (!request) return std::unexpected(invalid_params(request.error().message));
  fill_absent(request->root, envelope.workspace_root);
  fill_absent(request->project_generation, envelope.project_generation);
  return std::move(*request);
}

std::expected<ChangesPathsRequest, PipeError> read_changes_paths_request(std::optional<Json> params,
                                                                         const EnvelopeContext& envelope) {
  auto request = from_value<ChangesPathsRequest>(params ? std::move(*params) : Json::object());
  if (!request) return std::unexpected(invalid_params(request.error().message));
  fill_absent(request->root, envelope.workspace_root);
  return std::move(*request);
}

}  // namespace zov::server::records
