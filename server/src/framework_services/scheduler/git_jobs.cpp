#include "framework_services/scheduler/git_jobs.hpp"

#include <array>
#include <functional>

#include "core/log_targets.hpp"
#include "framework_services/git_provider/git_frame.hpp"
#include "zov/async/blocking_pool.hpp"
#include "zov/core/log.hpp"

namespace zov::server::framework {
namespace {


constexpr std::array<GitJobTexts, 3> kTexts = {{
    {"git_clone", "clone", "Starting clone", "Cloned repository"},
    {"git_pull", "pull", "Starting pull", "Pulled repository"},
    {"git_push", "push", "Starting push", "Pushed repository"},
}};

// One notification's payload.
struct Status {
  Status(std::string status, std::string message, std::string detail, std::uint64_t completed = 0,
         std::uint64_t total = 0)
      : status(std::move(status)), message(std::move(message)), detail(std::move(detail)), completed(completed),
        total(total) {}

  std::string status;
  std::string message;
  std::string detail;
  std::uint64_t completed;
  std::uint64_t total;
  std::optional<Json> result;
  std::optional<git::GitJobProgressError> error;
};

pipe::PipeEnvelope status_notification(const GitJobContext& context, Status status) {
  git::GitJobProgress payload;
  payload.identity = context.identity();
  payload.status = std::move(status.status);
  payload.message = std::move(status.message);
  payload.progress = {status.completed, status.total, std::move(status.detail)};
  payload.result = std::move(status.result);
  payload.error = std::move(status.error);
  payload.sequence = context.sequence->fetch_add(1);
  auto params = payload.to_reply();
  return git_job_notification(context, payload.sequence,
                              params ? std::optional<Json>(std::move(*params)) : std::nullopt);
}

Status running_status(const git::GitProgressEvent& event) {
  return Status("running", event.stage + ": " + event.detail, event.detail, event.completed, event.total);
}

void warn_unsent(const GitJobContext& context, const Error& error, bool logged) {
  if (logged) {
    log::warn(kServerLog, "failed to emit git job progress", {{"error", error.message()}, {"job_id", context.job_id}});
  }
  // Nobody is left to hear how the job ends: it stops at its next progress report.
  if (!context.sink || pipe_writer_gone(*context.sink)) raise(context.cancelled);
}

// What the job's operation reports goes out without waiting: one the queue has no room for is
// held for the next one due.
void emit_progress_now(const GitJobContext& context, git::GitProgressEvent event) {
  auto envelope = status_notification(context, running_status(event));
  auto sent = context.sink ? emit_pipe_event(*context.sink, envelope) : fail("no pipe event sink");
  if (sent) return;
  context.pace->keep(std::move(event));
  warn_unsent(context, sent.error(), context.pace->first_loss());
}

// The job's last words (the progress held back, then the final status) wait for room in the
// worker's writer queue; only the worker's end stops them. A job logs one lost notification at most.
asio::awaitable<void> emit_waiting(const GitJobContext& context, Status status) {
  auto envelope = status_notification(context, std::move(status));
  Result<void> sent = fail("no pipe event sink");
  if (context.sink) {
    auto waited = co_await emit_pipe_event_waiting(*context.sink, envelope);
    sent = std::move(waited);
  }
  if (!sent) warn_unsent(context, sent.error(), context.pace->first_loss());
}

GitJobOutcome cancelled_outcome() { return std::unexpected(git::GitJobProgressError{"git.error", "git job cancelled"}); }

Status final_status(const GitJobContext& context, GitJobOutcome outcome) {
  if (is_raised(context.cancelled)) return Status("cancelled", "Git job cancelled", "cancelled");
  if (!outcome) {
    Status failed{"failed", "Git job failed", "failed"};
    failed.error = std::move(outcome.error());
    return failed;
  }
  Status succeeded{"succeeded", std::string(git_job_texts(context.kind).success_message), "complete", 1, 1};
  succeeded.result = std::move(*outcome);
  return succeeded;
}

GitJobOutcome run_operation(GitJobOperation operation, records::GitProviderRequest request, GitJobContext context) {
  return operation(context.kind, request, context);
}

// Waits for the network lane and the key lock of the job's repository (a clone's destination),
// then runs the operation holding both; the blocking task gives them back, so an abandoned wait
// never frees the key early.
asio::awaitable<GitJobOutcome> admit_and_run(const records::GitProviderRequest& request, const GitJobContext& context,
                                             const FrameworkScheduler& scheduler, GitJobOperation operation) {
  auto admission = co_await admit_repository(scheduler, Lane::git_network, context.root);
  if (!admission) co_return std::unexpected(git::GitJobProgressError{"git.io", admission.error().message()});
  if (is_raised(context.cancelled)) co_return cancelled_outcome();
  auto work = std::bind_front(run_operation, std::move(operation), request, context);
  auto ran = co_await run_admitted(std::move(*admission), std::move(work));
  if (!ran) co_return std::unexpected(git::GitJobProgressError{"git.io", ran.error().message()});
  co_return std::move(*ran);
}

}  // namespace

asio::awaitable<Result<Admission>> admit_repository(const FrameworkScheduler& scheduler, Lane lane, std::string label) {
  auto permit = co_await acquire_lane(scheduler, lane);
  if (!permit) co_return fail(permit.error());
  auto key = co_await async::spawn_blocking(git::git_repository_key, std::move(label));
  if (!key) co_return fail(key.error());
  auto guard = co_await scheduler.key_locks().lock(std::move(*key));
  co_return Admission{std::move(*permit), std::move(guard)};
}

const GitJobTexts& git_job_texts(GitJobKind kind) { return kTexts[static_cast<std::size_t>(kind)]; }

git::GitJobIdentity GitJobContext::identity() const {
  const auto& texts = git_job_texts(kind);
  return {job_id, op_id, std::string(texts.type), std::string(texts.operation), root, project_generation};
}

pipe::PipeEnvelope git_job_notification(const GitJobContext& context, std::uint64_t sequence, std::optional<Json> params) {
  const auto& request = context.request;
  pipe::PipeEnvelope envelope;
  envelope.kind = pipe::PipeMessageKind::notification;
  envelope.method = "git.job.progress";
  envelope.origin_nid = request.target_nid.value_or(kGitServiceNid);
  envelope.origin_name = request.target_name.value_or(std::string(kGitServiceName));
  envelope.target_nid = request.origin_nid;
  envelope.target_name = request.origin_name;
  envelope.project_generation = context.project_generation;
  envelope.workspace_root = request.workspace_root;
  envelope.correlation_id = request.correlation_id;
  envelope.op_id = context.op_id;
  envelope.sequence = sequence;
  envelope.params = std::move(params);
  return envelope;
}

RegisteredGitJob register_git_job(const FrameworkScheduler& scheduler, GitJobKind kind, pipe::PipeEnvelope request,
                                  std::optional<std::uint64_t> project_generation, std::string root,
                                  PipeEventSink sink) {
  auto entry = std::make_shared<GitJobEntry>();
  entry->job_id = std::string(git_job_texts(kind).type) + "-" + std::to_string(scheduler.next_job_number());
  entry->op_id = job_op_id(request.op_id, entry->job_id);
  scheduler.git_jobs().insert(pipe_key(sink), entry);
  GitJobContext context;
  context.request = std::move(request);
  context.project_generation = project_generation;
  context.job_id = entry->job_id;
  context.op_id = entry->op_id;
  context.root = std::move(root);
  context.sink = std::move(sink);
  context.cancelled = entry->cancelled;
  context.kind = kind;
  return {std::move(entry), std::move(context)};
}

bool emit_git_job_progress(const GitJobContext& context, const git::GitProgressEvent& event) {
  if (is_raised(context.cancelled)) return false;
  if (auto due = context.pace->offer(event, GitProgressPace::Clock::now())) emit_progress_now(context, std::move(*due));
  return !is_raised(context.cancelled);
}

asio::awaitable<void> run_git_job(records::GitProviderRequest request, GitJobContext context,
                                  FrameworkScheduler scheduler, std::shared_ptr<GitJobEntry> entry,
                                  GitJobOperation operation) {
  GitJobOutcome outcome = cancelled_outcome();
  if (!is_raised(context.cancelled)) {
    auto ran = co_await admit_and_run(request, context, scheduler, std::move(operation));
    outcome = std::move(ran);
  }
  auto status = final_status(context, std::move(outcome));
  if (auto held = context.pace->take_held(); held && !is_raised(context.cancelled)) {
    co_await emit_waiting(context, running_status(*held));
  }
  co_await emit_waiting(context, std::move(status));
  scheduler.git_jobs().remove(pipe_key(context.sink), entry);
}

}  // namespace zov::server::framework
