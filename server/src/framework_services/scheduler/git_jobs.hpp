#pragma once
// Clone, pull and push as jobs: the job waits for the single network lane and the key lock of its
// repository, runs the git service's operation on the blocking pool, and tells the worker that
// started it everything through `git.job.progress` notifications, numbered from 1.

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "framework_services/git_provider/git_replies.hpp"
#include "framework_services/git_provider/remote/git_progress.hpp"
#include "framework_services/scheduler/framework_scheduler.hpp"
#include "framework_services/scheduler/git_progress_pace.hpp"
#include "framework_services/scheduler/pipe_event_sink.hpp"
#include "pipe/envelope.hpp"
#include "request_types/git_records.hpp"
#include "zov/async/asio.hpp"
#include "zov/core/json.hpp"

namespace zov::server::framework {

inline constexpr std::uint32_t kGitServiceNid = 2200;
inline constexpr std::string_view kGitServiceName = "service.git";

enum class GitJobKind { clone, pull, push };

struct GitJobTexts {
  std::string_view type;             // "git_pull": the jobId prefix and the `type` member
  std::string_view operation;        // "pull"
  std::string_view start_message;    // "Starting pull": the start reply's message
  std::string_view success_message;  // "Pulled repository"
};

const GitJobTexts& git_job_texts(GitJobKind kind);

// What the job layer hands to the git service's job form of clone, pull and push. The operation
// uses it only through emit_git_job_progress. Copies share the sink, the flag, the sequence and the pace.
struct GitJobContext {
  pipe::PipeEnvelope request;  // the start request; notifications are addressed from it
  std::optional<std::uint64_t> project_generation;
  std::string job_id;
  std::string op_id;
  std::string root;  // the job root as the request gave it
  PipeEventSink sink;
  CancelFlag cancelled;
  std::shared_ptr<std::atomic<std::uint64_t>> sequence = std::make_shared<std::atomic<std::uint64_t>>(1);
  std::shared_ptr<GitProgressPace> pace = std::make_shared<GitProgressPace>();
  GitJobKind kind = GitJobKind::clone;

  git::GitJobIdentity identity() const;
};

// Sends a running notification for the event, at the job's pace (a progress held back goes out
// later, the newest one before the final notification), unless the job is cancelled; false once it
// is, and the operation then stops. Called from the operation's blocking thread; never waits: a
// progress the worker's writer queue has no room for is held for later, and the job's first such
// loss is logged.
bool emit_git_job_progress(const GitJobContext& context, const git::GitProgressEvent& event);

// A job just registered: its entry is in the git job table under the sink's pipe, by jobId
// ("git_pull-3": the kind's type and the next job number) and by opId.
struct RegisteredGitJob {
  std::shared_ptr<GitJobEntry> entry;
  GitJobContext context;
};

RegisteredGitJob register_git_job(const FrameworkScheduler& scheduler, GitJobKind kind, pipe::PipeEnvelope request,
                                  std::optional<std::uint64_t> project_generation, std::string root,
                                  PipeEventSink sink);

// How a git job's operation ended: its GitMutationResult written as JSON (nullopt when the
// writer failed), or its failure as the code and message of its pipe error.
using GitJobOutcome = std::expected<std::optional<Json>, git::GitJobProgressError>;

// The git service's job form of the kind's operation, run on the blocking pool.
using GitJobOperation =
    std::function<GitJobOutcome(GitJobKind kind, const records::GitProviderRequest& request, const GitJobContext& context)>;

// The job body, started as a task of its own once the job is in the scheduler's git job table
// under `pipe_key(context.sink)`. Ends after its final notification and its removal from there.
asio::awaitable<void> run_git_job(records::GitProviderRequest request, GitJobContext context,
                                  FrameworkScheduler scheduler, std::shared_ptr<GitJobEntry> entry,
                                  GitJobOperation operation);

// A permit of the lane, then the lock of the repository `label` names, under its
// `git_repository_key` (worked out on the blocking pool): the key every spelling of that folder
// shares with fs.textEdits.apply. What git mutations, network methods and jobs hold while they run.
asio::awaitable<Result<Admission>> admit_repository(const FrameworkScheduler& scheduler, Lane lane, std::string label);

// The notification envelope: from the node the start request addressed (2200 "service.git" when
// it named none) to the request's origin.
pipe::PipeEnvelope git_job_notification(const GitJobContext& context, std::uint64_t sequence, std::optional<Json> params);

}  // namespace zov::server::framework
