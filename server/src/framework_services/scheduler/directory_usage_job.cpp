#include "framework_services/scheduler/directory_usage_job.hpp"

#include <chrono>
#include <exception>

#include "core/log_targets.hpp"
#include "zov/async/blocking_pool.hpp"
#include "zov/core/log.hpp"

namespace zov::server::framework {
namespace {

constexpr auto kPermitRecheck = std::chrono::milliseconds(50);

// What the blocking work and the task share, so neither outlives it.
struct RunningScan {
  DirectoryUsageJob job;
  files::UsageNotifier notifier;
  files::UsageClock::time_point start;
};

}  // namespace

Json directory_usage_worker(const DirectoryUsageJob& job, files::UsageClock::time_point start,
                            files::UsageNotifier& notifier) {
  files::DirectoryUsageScan scan(job.scan_id, job.path.value_or("."), start, job.cancel, files::kUsageEntryLimit,
                                 files::kUsageRowLimit);
  try {
    files::run_directory_usage_scan(scan, job.root, notifier);
  } catch (const std::exception&) {
    scan.failed = true;
    files::record_usage_error(scan, "", "Directory usage worker failed");
  }
  return files::write_directory_usage_result(scan, true);
}

asio::awaitable<void> run_directory_usage_job(DirectoryUsageJob job) {
  auto running = std::make_shared<RunningScan>();
  running->start = files::UsageClock::now();
  running->notifier = files::UsageNotifier{job.request, job.local, job.sink, job.cancel, 0};
  running->job = std::move(job);
  auto& scanner = *running->job.scanner;
  const auto cancel = running->job.cancel;

  // Time spent waiting counts against the scan's limit; a cancelled scan runs at once, to stop at
  // its first check.
  std::optional<async::Permit> permit;
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor);
  while (!is_raised(cancel) && files::UsageClock::now() - running->start < files::kUsageTimeLimit) {
    permit = scanner.run_permits.try_acquire();
    if (permit) break;
    timer.expires_after(kPermitRecheck);
    co_await timer.async_wait(asio::use_awaitable);
  }

  auto work = [running] { return directory_usage_worker(running->job, running->start, running->notifier); };
  auto record = co_await async::spawn_blocking(std::move(work));
  permit.reset();
  {
    // Before the result goes out, so a worker that has it may start the same scanId again.
    std::lock_guard lock(scanner.mu);
    scanner.table.erase(running->job.key);
  }
  if (!record) {
    log::warn(kServerLog, "directory usage worker failed", {{"error", record.error().message()}});
    co_return;
  }
  auto envelope = files::directory_usage_notification(running->notifier, "fs.directoryUsage.result", std::move(*record));
  const auto& sink = running->job.sink;
  if (!sink) co_return;
  auto sent = co_await emit_pipe_event_waiting(*sink, envelope, cancel);
  if (!sent) raise(cancel);
}

}  // namespace zov::server::framework
