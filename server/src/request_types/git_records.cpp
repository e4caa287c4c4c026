#include "request_types/git_records.hpp"

#include <algorithm>
#include <array>

#include "zov/core/text.hpp"

namespace zov::server::records {
namespace {

constexpr std::array<std::string_view, 23> kProviderMethods = {
    "git.headBlob",       "git.diff",           "git.diff.hunks",        "git.worktreeChanges.get",
    "git.pathIndex.list", "git.commitInfo.get", "git.stage",             "git.unstage",
    "git.restore.preview", "git.restore",       "git.resetHard",         "git.commit",
    "git.branchList",     "git.branchCheckout", "git.branchCreate",      "git.remoteList",
    "git.remoteAdd",      "git.history",        "git.init",              "git.fetch",
    "git.pull",           "git.push",           "git.clone",
};
constexpr std::array<std::string_view, 3> kJobMethods = {"git.clone.start", "git.pull.start", "git.push.start"};
constexpr std::array<std::string_view, 5> kHistoryMethods = {"git.historyGraph.open", "git.historyGraph.next",
                                                             "git.historyGraph.files", "git.historyGraph.blob",
                                                             "git.historyGraph.close"};

bool given(const std::optional<std::string>& value) { return value && !trim(*value).empty(); }

// The first field of a preference chain that is given decides, blank or not.
const std::optional<std::string>& first_given(std::initializer_list<const std::optional<std::string>*> chain) {
  for (const auto* field : chain)
    if (*field) return *field;
  return *chain.begin()[chain.size() - 1];
}

PipeError git_refusal(std::string code, std::string message) { return refusal(std::move(code), std::move(message)); }

}  // namespace

const Declaration<GitProviderRequest>& GitProviderRequest::declaration() {
  using R = GitProviderRequest;
  static const Declaration<R> declaration{"GitProviderRequest",
                                          false,
                                          {
                                              optional<String>("root", &R::root),
                                              trailing_optional<U64>("projectGeneration", &R::project_generation),
                                              trailing_optional<String>("relativePath", &R::relative_path),
                                              trailing_optional<String>("path", &R::path),
                                              trailing_optional<List<String>>("paths", &R::paths),
                                              trailing_optional<String>("base", &R::base),
                                              trailing_optional<String>("rev", &R::rev),
                                              trailing_optional<Bool>("cached", &R::cached),
                                              trailing_optional<Bool>("staged", &R::staged),
                                              trailing_optional<String>("message", &R::message),
                                              trailing_optional<String>("name", &R::name),
                                              trailing_optional<String>("branch", &R::branch),
                                              trailing_optional<String>("target", &R::target),
                                              trailing_optional<String>("remote", &R::remote),
                                              trailing_optional<String>("remoteName", &R::remote_name),
                                              trailing_optional<String>("fetchUrl", &R::fetch_url),
                                              trailing_optional<String>("pushUrl", &R::push_url),
                                              trailing_optional<String>("url", &R::url),
                                              trailing_optional<String>("destination", &R::destination),
                                              trailing_optional<Size>("limit", &R::limit),
                                              trailing_optional<Bool>("force", &R::force),
                                              trailing_optional<Size>("depth", &R::depth),
                                              trailing_optional<Bool>("rebase", &R::rebase),
                                              trailing_optional<String>("expectedRestoreState", &R::expected_restore_state),
                                          }};
  return declaration;
}

std::uint64_t GitProviderRequest::limit_for(std::string_view method) const {
  if (method == "git.worktreeChanges.get") return std::min<std::uint64_t>(limit.value_or(20000), 100000);
  if (method == "git.pathIndex.list") return std::min<std::uint64_t>(limit.value_or(50000), 250000);
  return std::min<std::uint64_t>(limit.value_or(100), 500);
}

bool GitProviderRequest::restore_guarded(std::string_view method) const {
  if (method == "git.restore") return rev || expected_restore_state;
  return method == "git.unstage" && expected_restore_state;
}

std::expected<void, PipeError> GitProviderRequest::check_restore_state(std::string_view fresh_state) const {
  if (expected_restore_state != fresh_state) {
    return std::unexpected(git_refusal("git.unsupported", "Restore state changed; confirm again"));
  }
  return {};
}

const Declaration<GitSnapshotRequest>& GitSnapshotRequest::declaration() {
  using R = GitSnapshotRequest;
  static const Declaration<R> declaration{"GitSnapshotRequest",
                                          false,
                                          {
                                              optional<String>("root", &R::root),
                                              trailing_optional<U64>("projectGeneration", &R::project_generation),
                                              trailing_optional<Bool>("includeStatus", &R::include_status),
                                              trailing_optional<Bool>("includeDecorations", &R::include_decorations),
                                              trailing_optional<String>("untracked", &R::untracked),
                                          }};
  return declaration;
}

const Declaration<GitJobCancelRequest>& GitJobCancelRequest::declaration() {
  using R = GitJobCancelRequest;
  static const Declaration<R> declaration{"GitJobCancelRequest",
                                          false,
                                          {
                                              trailing_optional<String>("jobId", &R::job_id),
                                              trailing_optional<String>("opId", &R::op_id),
                                              trailing_optional<String>("reason", &R::reason),
                                          }};
  return declaration;
}

std::expected<std::string, std::string> GitJobCancelRequest::key() const {
  const auto& chosen = job_id ? job_id : op_id;
  if (!given(chosen)) return std::unexpected("git.job.cancel requires jobId or opId");
  return *chosen;
}

std::string short_commit_id(std::string_view id) {
  std::size_t end = 0;
  for (int characters = 0; end < id.size() && characters < 7; ++characters) {
    ++end;
    while (end < id.size() && (static_cast<unsigned char>(id[end]) & 0xC0) == 0x80) ++end;
  }
  return std::string(id.substr(0, end));
}

std::optional<GitRecordKind> git_record_kind(std::string_view method) {
  if (std::ranges::find(kProviderMethods, method) != kProviderMethods.end()) return GitRecordKind::provider;
  if (std::ranges::find(kJobMethods, method) != kJobMethods.end()) return GitRecordKind::provider_job;
  if (std::ranges::find(kHistoryMethods, method) != kHistoryMethods.end()) return GitRecordKind::history;
  if (method == "git.snapshot.get") return GitRecordKind::snapshot;
  if (method == "git.job.cancel") return GitRecordKind::job_cancel;
  return std::nullopt;
}

std::expected<GitProviderRequest, PipeError> read_git_provider(bool job, std::optional<Json> params,
                                                               const EnvelopeContext& envelope) {
  auto request = from_value<GitProviderRequest>(params ? std::move(*params) : Json::object());
  if (!request) return std::unexpected(invalid_params(job ? "invalid git job params" : "invalid git provider params"));
  fill_absent(request->root, envelope.workspace_root);
  fill_absent(request->project_generation, envelope.project_generation);
  return std::move(*request);
}

std::expected<GitSnapshotRequest, PipeError> read_git_snapshot(std::optional<Json> params,
                                                               const EnvelopeContext& envelope) {
  auto request = from_value<GitSnapshotRequest>(params ? std::move(*params) : Json::object());
  if (!request) return std::unexpected(invalid_params("invalid git.snapshot.get params: " + request.error().message));
  fill_absent(request->root, envelope.workspace_root);
  fill_absent(request->project_generation, envelope.project_generation);
  return std::move(*request);
}

std::expected<GitJobCancelRequest, PipeError> read_git_job_cancel(std::optional<Json> params) {
  auto request = from_value<GitJobCancelRequest>(params ? std::move(*params) : Json::object());
  if (!request) return std::unexpected(invalid_params("invalid git.job.cancel params: " + request.error().message));
  return std::move(*request);
}

std::expected<void, PipeError> check_git_requirements(std::string_view method, const GitProviderRequest& request) {
  const auto missing = [](std::string code, std::string message) {
    return std::unexpected(git_refusal(std::move(code), std::move(message)));
  };
  const bool clone = method == "git.clone" || method == "git.clone.start";
  if (!clone && !given(request.root)) return missing("git.missingRoot", "git request requires root or workspaceRoot");
  if (method == "git.headBlob" || method == "git.diff.hunks") {
    if (!given(first_given({&request.relative_path, &request.path}))) {
      return missing("git.missingPath", "git request requires path or relativePath");
    }
  }
  if (method == "git.stage" || method == "git.unstage" || method == "git.restore.preview" || method == "git.restore") {
    const bool none = request.paths ? std::ranges::all_of(*request.paths, [](const auto& p) { return trim(p).empty(); })
                                    : !given(first_given({&request.relative_path, &request.path}));
    if (none) return missing("git.missingPaths", "git mutation requires at least one path");
  }
  if (method == "git.commit" && !given(request.message)) return missing("git.missingMessage", "git.commit requires message");
  if ((method == "git.branchCheckout" || method == "git.branchCreate") &&
      !given(first_given({&request.name, &request.branch}))) {
    return missing("git.missingName", "git request requires name or branch");
  }
  if (method == "git.remoteAdd") {
    if (!given(first_given({&request.remote_name, &request.remote, &request.name}))) {
      return missing("git.missingName", "git request requires name or branch");
    }
    if (!given(first_given({&request.fetch_url, &request.url}))) {
      return missing("git.missingUrl", "git request requires url or fetchUrl");
    }
  }
  if (method == "git.clone" && !given(request.url)) return missing("git.missingUrl", "git request requires url or fetchUrl");
  if (clone && !given(first_given({&request.destination, &request.path, &request.root}))) {
    return missing("git.missingDestination", "git.clone requires destination, path, or root");
  }
  return {};
}

}  // namespace zov::server::records
