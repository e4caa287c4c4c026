#pragma once
// The git job methods of the git pipe handler: `git.clone.start`, `git.pull.start`,
// `git.push.start` and `git.job.cancel`. Each always answers with one reply.

#include "framework_services/scheduler/framework_scheduler.hpp"
#include "framework_services/scheduler/git_jobs.hpp"
#include "framework_services/scheduler/pipe_event_sink.hpp"
#include "pipe/envelope.hpp"
#include "pipe/envelope_replies.hpp"
#include "zov/async/asio.hpp"

namespace zov::server::framework {

// Checks the request, registers the job under the worker's pipe, starts `run_git_job` with the
// git service's `operation` as a task of its own and answers `GitJobStarted` at once; its
// notifications may reach the worker before this reply does.
asio::awaitable<pipe::PipeEnvelope> start_git_job(const pipe::PipeEnvelope& request, const pipe::PipeNode& local,
                                                  const FrameworkScheduler& scheduler, PipeEventSink sink,
                                                  GitJobKind kind, GitJobOperation operation);

// Raises the cancel flag of the worker's job named by `jobId`, else `opId`; the reply does not
// wait for the job to stop.
pipe::PipeEnvelope cancel_git_job(const pipe::PipeEnvelope& request, const pipe::PipeNode& local,
                                  const FrameworkScheduler& scheduler, const PipeEventSink& sink);

}  // namespace zov::server::framework
