#include "framework_services/pipe/git_pipe_handler.hpp"

#include <chrono>
#include <functional>
#include <map>
#include <string_view>
#include <type_traits>
#include <utility>

#include "framework_services/git_provider/git_branches.hpp"
#include "framework_services/git_provider/git_commit.hpp"
#include "framework_services/git_provider/git_commit_info.hpp"
#include "framework_services/git_provider/git_diff.hpp"
#include "framework_services/git_provider/git_frame.hpp"
#include "framework_services/git_provider/git_interrupt.hpp"
#include "framework_services/git_provider/git_leftovers.hpp"
#include "framework_services/git_provider/git_mutations.hpp"
#include "framework_services/git_provider/git_status.hpp"
#include "framework_services/git_provider/git_worktree.hpp"
#include "framework_services/git_provider/remote/git_remote.hpp"
#include "framework_services/pipe/git_pipe_ops.hpp"
#include "framework_services/pipe/replies.hpp"
#include "framework_services/scheduler/history_notice.hpp"
#include "request_types/git_records.hpp"
#include "request_types/history_records.hpp"

namespace zov::server::framework {
namespace {

using records::GitProviderRequest;

// An operation's outcome as the reply carries it: its record written as JSON, or its pipe error.
using GitReply = std::expected<Json, pipe::PipeError>;

template <class Record>
GitReply written(git::GitResult<Record> outcome) {
  if (!outcome) return std::unexpected(git::git_error_to_pipe_error(outcome.error()));
  auto json = records::reply_json(*outcome);
  if (!json) return std::unexpected(encode_failed(json.error().message()));
  return std::move(*json);
}

// The app's pipe calls wait 30 s for their answer (DEFAULT_TIMEOUT_SECONDS of app/libs/pipe_runtime.py).
// Local work that can stop part way (staging) stops 25 s after its request came, which leaves its
// answer time to arrive: no caller reads "timed out" about a change that lands after all.
constexpr auto kLocalWorkDeadline = std::chrono::seconds(25);

template <auto Operation>
GitReply run(const GitProviderRequest& request, const git::GitInterrupt& interrupt) {
  if constexpr (std::is_invocable_v<decltype(Operation), const GitProviderRequest&, const git::GitInterrupt&>) {
    return written(Operation(request, interrupt));
  } else {
    return written(Operation(request));
  }
}

// The inline forms of the remote operations report no progress; they stop with the server.
template <auto Operation>
GitReply run_quietly(const GitProviderRequest& request, const git::GitInterrupt& interrupt) {
  auto progress = git::GitProgressSink::forwarding(
      [&interrupt](const git::GitProgressEvent&) { return !interrupt.reason(); });
  return written(Operation(request, progress));
}

struct InlineMethod {
  Lane lane;
  GitReply (*operation)(const GitProviderRequest&, const git::GitInterrupt&);
};

const std::map<std::string_view, InlineMethod>& inline_methods() {
  static const std::map<std::string_view, InlineMethod> methods = {
      {"git.headBlob", {Lane::git_read, run<git::git_head_blob>}},
      {"git.diff", {Lane::git_read, run<git::git_diff>}},
      {"git.diff.hunks", {Lane::git_read, run<git::git_diff_hunks>}},
      {"git.worktreeChanges.get", {Lane::git_read, run<git::git_worktree_changes>}},
      {"git.pathIndex.list", {Lane::git_read, run<git::git_path_index>}},
      {"git.commitInfo.get", {Lane::git_read, run<git::git_commit_info>}},
      {"git.restore.preview", {Lane::git_read, run<git::guarded_restore>}},
      {"git.branchList", {Lane::git_read, run<git::git_branch_list>}},
      {"git.remoteList", {Lane::git_read, run<git::git_remote_list>}},
      {"git.history", {Lane::git_read, run<git::git_history>}},
      {"git.stage", {Lane::git_write, run<git::git_stage>}},
      {"git.unstage", {Lane::git_write, run<git::git_unstage>}},
      {"git.restore", {Lane::git_write, run<git::restore_file>}},
      {"git.resetHard", {Lane::git_write, run<git::git_reset_hard>}},
      {"git.commit", {Lane::git_write, run<git::git_commit>}},
      {"git.branchCheckout", {Lane::git_write, run<git::git_branch_checkout>}},
      {"git.branchCreate", {Lane::git_write, run<git::git_branch_create>}},
      {"git.remoteAdd", {Lane::git_write, run<git::git_remote_add>}},
      {"git.init", {Lane::git_write, run<git::git_init>}},
      {"git.fetch", {Lane::git_network, run_quietly<git::git_fetch>}},
      {"git.pull", {Lane::git_network, run_quietly<git::git_pull>}},
      {"git.push", {Lane::git_network, run_quietly<git::git_push>}},
      {"git.clone", {Lane::git_network, run_quietly<git::git_clone>}},
  };
  return methods;
}

// A lane that closed or blocking work that ended abnormally: git.io, worth a retry.
pipe::PipeError io_failure(std::string text) {
  return git::git_error_to_pipe_error(git::GitServiceError::io(std::move(text)));
}

// Reads take no key; mutations and network work hold the key of the repository their root label
// names while they run.
asio::awaitable<Result<Admission>> admit_for(const FrameworkScheduler& scheduler, Lane lane,
                                             std::optional<std::string> label) {
  if (!label) {
    auto admission = co_await admit(scheduler, lane);
    co_return admission;
  }
  auto admission = co_await admit_repository(scheduler, lane, std::move(*label));
  co_return admission;
}

template <class F>
asio::awaitable<GitReply> admitted(const FrameworkScheduler& scheduler, Lane lane, std::optional<std::string> label,
                                   F work) {
  auto admission = co_await admit_for(scheduler, lane, std::move(label));
  if (!admission) co_return std::unexpected(io_failure(admission.error().message()));
  auto ran = co_await run_admitted(std::move(*admission), std::move(work));
  if (!ran) co_return std::unexpected(io_failure(ran.error().message()));
  co_return std::move(*ran);
}

// Before a change to a repository, the temporary files that killed writers left in it go.
void remove_leftovers(const GitProviderRequest& request) {
  if (!git::is_blank(request.root)) git::remove_libgit2_leftovers(git::resolve_git_root(*request.root));
}

asio::awaitable<pipe::PipeEnvelope> run_inline(const pipe::PipeEnvelope& request, const pipe::PipeNode& local,
                                               const FrameworkScheduler& scheduler, const InlineMethod& method) {
  const auto arrived = git::GitInterrupt::Clock::now();
  auto decoded = records::read_git_provider(false, request.params, envelope_context(request));
  if (!decoded) co_return pipe::pipe_error_reply(request, local, std::move(decoded.error()));
  std::optional<std::string> label;
  if (method.lane != Lane::git_read) label = git::git_request_root_label(*decoded);
  // Local work has its answer's deadline; network work, whose callers wait longer, stops only with
  // the server.
  auto interrupt = method.lane == Lane::git_network ? git::GitInterrupt(scheduler.stopping())
                                                    : git::GitInterrupt(scheduler.stopping(), arrived, kLocalWorkDeadline);
  auto work = [method, decoded = std::move(*decoded), interrupt = std::move(interrupt)] {
    if (method.lane != Lane::git_read) remove_leftovers(decoded);
    return method.operation(decoded, interrupt);
  };
  auto reply = co_await admitted(scheduler, method.lane, std::move(label), std::move(work));
  co_return encode_reply(request, local, reply);
}

asio::awaitable<pipe::PipeEnvelope> run_snapshot(const pipe::PipeEnvelope& request, const pipe::PipeNode& local,
                                                 const FrameworkScheduler& scheduler) {
  auto decoded = records::read_git_snapshot(request.params, envelope_context(request));
  if (!decoded) co_return pipe::pipe_error_reply(request, local, std::move(decoded.error()));
  auto work = [decoded = std::move(*decoded)] { return written(git::git_snapshot(decoded)); };
  std::optional<std::string> no_key;
  auto reply = co_await admitted(scheduler, Lane::git_read, std::move(no_key), std::move(work));
  co_return encode_reply(request, local, reply);
}

git::GitResult<git::GitMutationResult> run_remote_operation(GitJobKind kind, const GitProviderRequest& request,
                                                            git::GitProgressSink& progress) {
  switch (kind) {
    case GitJobKind::clone:
      return git::git_clone(request, progress);
    case GitJobKind::pull:
      return git::git_pull(request, progress);
    case GitJobKind::push:
      return git::git_push(request, progress);
  }
  std::unreachable();
}

// The job form of clone, pull and push: progress goes to the job's emitter, which also tells the
// operation when the job was cancelled.
GitJobOutcome run_job_operation(GitJobKind kind, const GitProviderRequest& request, const GitJobContext& context) {
  remove_leftovers(request);
  auto progress = git::GitProgressSink::forwarding(
      [context](const git::GitProgressEvent& event) { return emit_git_job_progress(context, event); });
  auto outcome = run_remote_operation(kind, request, progress);
  if (!outcome) {
    auto error = git::git_error_to_pipe_error(outcome.error());
    return std::unexpected(git::GitJobProgressError{std::move(error.code), std::move(error.message)});
  }
  auto json = records::reply_json(*outcome);
  if (!json) return std::optional<Json>();
  return std::optional<Json>(std::move(*json));
}

std::optional<GitJobKind> job_kind(std::string_view method) {
  if (method == "git.clone.start") return GitJobKind::clone;
  if (method == "git.pull.start") return GitJobKind::pull;
  if (method == "git.push.start") return GitJobKind::push;
  return std::nullopt;
}

asio::awaitable<pipe::PipeEnvelope> run_history(const pipe::PipeEnvelope& request, const pipe::PipeNode& local,
                                                const FrameworkScheduler& scheduler, const PipeEventSink& sink) {
  const std::string method = request.method.value_or("");
  auto page = records::read_history_request(method, request.params, sink != nullptr);
  if (!page) co_return pipe::pipe_error_reply(request, local, std::move(page.error()));
  std::optional<history::HistoryChangeSink> notice;
  if (sink) notice = git_history_change_callback(request, local, page->request.session_id, sink);
  history::HistorySessionOwner owner{request.origin_nid, request.origin_name,
                                     request.workspace_root.value_or(""), request.project_generation,
                                     pipe_key(sink)};
  auto reply = co_await history::run_history_session_op(std::move(owner), scheduler.history_sessions(), method,
                                                        std::move(*page), std::move(notice));
  if (!reply) {
    co_return pipe::pipe_error_reply(request, local, records::refusal("git.historyGraph.error", std::move(reply.error())));
  }
  co_return pipe::pipe_result_reply(request, local, std::move(*reply));
}

}  // namespace

asio::awaitable<std::optional<pipe::PipeEnvelope>> handle_git_method(const pipe::PipeEnvelope& request,
                                                                     const pipe::PipeNode& local,
                                                                     const FrameworkScheduler& scheduler,
                                                                     PipeEventSink sink) {
  if (!request.method) co_return std::nullopt;
  const std::string_view method = *request.method;
  auto kind = records::git_record_kind(method);
  if (!kind) co_return std::nullopt;
  switch (*kind) {
    case records::GitRecordKind::snapshot: {
      auto reply = co_await run_snapshot(request, local, scheduler);
      co_return reply;
    }
    case records::GitRecordKind::job_cancel:
      co_return cancel_git_job(request, local, scheduler, sink);
    case records::GitRecordKind::history: {
      auto reply = co_await run_history(request, local, scheduler, sink);
      co_return reply;
    }
    case records::GitRecordKind::provider_job: {
      GitJobOperation operation = run_job_operation;
      const GitJobKind job = *job_kind(method);
      auto started = co_await start_git_job(request, local, scheduler, std::move(sink), job, std::move(operation));
      co_return started;
    }
    case records::GitRecordKind::provider:
      break;
  }
  auto found = inline_methods().find(method);
  if (found == inline_methods().end()) co_return std::nullopt;
  auto reply = co_await run_inline(request, local, scheduler, found->second);
  co_return reply;
}

}  // namespace zov::server::framework
