#include "framework_services/scheduler/framework_scheduler.hpp"

#include "framework_services/fs/fs_usage_requests.hpp"

#include "framework_services/git_provider/service_adapters.hpp"
#include "zov/core/text.hpp"

namespace zov::server::framework {

struct FrameworkScheduler::Core {
  Core() {
    for (std::size_t i = 0; i < kLanePermits.size(); ++i) lanes[i] = std::make_unique<async::Semaphore>(kLanePermits[i]);
  }

  std::array<std::unique_ptr<async::Semaphore>, kLanePermits.size()> lanes;
  async::KeyedLocks key_locks;
  JobTable<GitJobEntry> git_jobs;
  JobTable<SearchJobEntry> search_jobs;
  std::atomic<std::uint64_t> next_job_number{1};
  CancelFlag stopping = new_cancel_flag();
  history::HistorySessionRegistry history_sessions{git::history_ref_watcher()};
  std::shared_ptr<files::DirectoryUsageScanner> directory_usage = files::new_directory_usage_scanner();
};

async::Semaphore& FrameworkScheduler::lane(Lane lane) const { return *core_->lanes[static_cast<std::size_t>(lane)]; }

async::KeyedLocks& FrameworkScheduler::key_locks() const { return core_->key_locks; }

std::uint64_t FrameworkScheduler::next_job_number() const { return core_->next_job_number.fetch_add(1); }

JobTable<GitJobEntry>& FrameworkScheduler::git_jobs() const { return core_->git_jobs; }

JobTable<SearchJobEntry>& FrameworkScheduler::search_jobs() const { return core_->search_jobs; }

history::HistorySessionRegistry& FrameworkScheduler::history_sessions() const { return core_->history_sessions; }

const CancelFlag& FrameworkScheduler::stopping() const { return core_->stopping; }

void FrameworkScheduler::cancel_all_jobs() const {
  raise(core_->stopping);
  core_->git_jobs.cancel_all();
  core_->search_jobs.cancel_all();
  std::lock_guard lock(core_->directory_usage->mu);
  for (const auto& [key, cancel] : core_->directory_usage->table) raise(cancel);
}

const std::shared_ptr<files::DirectoryUsageScanner>& FrameworkScheduler::directory_usage_scanner() const {
  return core_->directory_usage;
}

std::string job_op_id(const std::optional<std::string>& requested, const std::string& job_id) {
  if (requested && !trim(*requested).empty()) return *requested;
  return job_id;
}

FrameworkScheduler start_framework_scheduler() {
  // The services the scheduler runs reach git through hooks; fill them before the first job.
  static std::once_flag adapters;
  std::call_once(adapters, git::install_git_service_adapters);
  return FrameworkScheduler(std::make_shared<FrameworkScheduler::Core>());
}

asio::awaitable<Result<async::Permit>> acquire_lane(const FrameworkScheduler& scheduler, Lane lane) {
  auto permit = co_await scheduler.lane(lane).acquire();
  if (!permit) co_return fail("framework scheduler lane is closed");
  co_return std::move(*permit);
}

asio::awaitable<Result<Admission>> admit(const FrameworkScheduler& scheduler, Lane lane, std::optional<std::string> key) {
  auto permit = co_await acquire_lane(scheduler, lane);
  if (!permit) co_return fail(permit.error());
  Admission admission{std::move(*permit), std::nullopt};
  if (key) {
    auto guard = co_await scheduler.key_locks().lock(std::move(*key));
    admission.key.emplace(std::move(guard));
  }
  co_return admission;
}

}  // namespace zov::server::framework
