#pragma once
// The framework services' shared bookkeeping: admission lanes that bound how much blocking work
// of each kind runs at once, key locks that serialise the mutations of one repository or file,
// the job number, and the job tables through which a running job is found and cancelled.
// One scheduler per server; a copy is a handle on the same state.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "framework_services/history/history_sessions.hpp"
#include "zov/async/asio.hpp"
#include "zov/async/blocking_pool.hpp"
#include "zov/async/keyed_locks.hpp"
#include "zov/async/semaphore.hpp"
#include "zov/core/error.hpp"

namespace zov::server::files {
struct DirectoryUsageScanner;
}

namespace zov::server::framework {

// A job's cancel flag: only ever raised, read without locking by the work it stops.
using CancelFlag = std::shared_ptr<std::atomic<bool>>;

inline CancelFlag new_cancel_flag() { return std::make_shared<std::atomic<bool>>(false); }
// A missing flag is never raised.
inline bool is_raised(const CancelFlag& flag) { return flag && flag->load(); }
inline void raise(const CancelFlag& flag) {
  if (flag) flag->store(true);
}

// In the order of their permit counts below.
enum class Lane { fs_read, fs_write, git_read, git_write, git_network, search };
inline constexpr std::array<std::size_t, 6> kLanePermits = {4, 2, 4, 2, 1, 4};

// The worker pipe a job came from: ids are looked up among that pipe's jobs only, so one
// worker can neither cancel nor shadow another's jobs.
using PipeKey = std::string;

struct GitJobEntry {
  std::string job_id;
  std::string op_id;
  CancelFlag cancelled = new_cancel_flag();

  std::array<std::string_view, 2> ids() const { return {job_id, op_id}; }
};

struct SearchJobEntry {
  std::string job_id;
  std::string search_id;
  std::string op_id;
  CancelFlag cancelled = new_cancel_flag();

  std::array<std::string_view, 3> ids() const { return {job_id, search_id, op_id}; }
};

// Running jobs by (pipe, id). An id two live jobs share finds the later one, and the earlier
// one again once the later has ended. Its lock is held for the table operation alone.
template <class Entry>
class JobTable {
 public:
  // Under each of the entry's ids; never refused.
  void insert(const PipeKey& pipe, std::shared_ptr<Entry> entry) {
    std::lock_guard lock(mu_);
    for (auto id : entry->ids()) {
      auto& holders = ids_[{pipe, std::string(id)}];
      if (holders.empty() || holders.back() != entry) holders.push_back(entry);
    }
    live_.insert(std::move(entry));
  }

  std::shared_ptr<Entry> find(const PipeKey& pipe, const std::string& id) const {
    std::lock_guard lock(mu_);
    auto found = ids_.find({pipe, id});
    return found == ids_.end() ? nullptr : found->second.back();
  }

  // Takes the entry off its ids; what other jobs hold under the same ids stays.
  void remove(const PipeKey& pipe, const std::shared_ptr<Entry>& entry) {
    std::lock_guard lock(mu_);
    for (auto id : entry->ids()) {
      auto found = ids_.find({pipe, std::string(id)});
      if (found == ids_.end()) continue;
      std::erase(found->second, entry);
      if (found->second.empty()) ids_.erase(found);
    }
    live_.erase(entry);
  }

  void cancel_all() const {
    std::lock_guard lock(mu_);
    for (const auto& entry : live_) raise(entry->cancelled);
  }

  std::size_t id_count() const {
    std::lock_guard lock(mu_);
    return ids_.size();
  }
  std::size_t job_count() const {
    std::lock_guard lock(mu_);
    return live_.size();
  }

 private:
  mutable std::mutex mu_;
  std::map<std::pair<PipeKey, std::string>, std::vector<std::shared_ptr<Entry>>> ids_;  // latest last
  std::set<std::shared_ptr<Entry>> live_;
};

// A job's opId: the request envelope's when it is not blank, kept exactly as sent; else its jobId.
std::string job_op_id(const std::optional<std::string>& requested, const std::string& job_id);

class FrameworkScheduler {
 public:
  async::Semaphore& lane(Lane lane) const;
  async::KeyedLocks& key_locks() const;
  // 1 for the first job of the run, git and search jobs alike; never reused.
  std::uint64_t next_job_number() const;
  JobTable<GitJobEntry>& git_jobs() const;
  JobTable<SearchJobEntry>& search_jobs() const;
  // The history sessions of every worker; their watchers are the git service's.
  history::HistorySessionRegistry& history_sessions() const;
  // The accepted directory-usage scans and their run permits.
  const std::shared_ptr<files::DirectoryUsageScanner>& directory_usage_scanner() const;
  // Raised at shutdown, for blocking work that is no job to stop too.
  const CancelFlag& stopping() const;
  // At shutdown: every running job is asked to stop, and `stopping` is raised, so no blocking work
  // outlives the stop.
  void cancel_all_jobs() const;

 private:
  struct Core;
  friend FrameworkScheduler start_framework_scheduler();
  explicit FrameworkScheduler(std::shared_ptr<Core> core) : core_(std::move(core)) {}

  std::shared_ptr<Core> core_;
};

// Built once, at start-up.
FrameworkScheduler start_framework_scheduler();

// One permit of the lane, given back when dropped; lanes hand out permits in request order.
asio::awaitable<Result<async::Permit>> acquire_lane(const FrameworkScheduler& scheduler, Lane lane);

// What one blocking operation holds while it runs: its lane permit and, for a mutation, the
// lock of its key (a repository label or a file). Lane first, key second.
struct Admission {
  async::Permit permit;
  std::optional<async::KeyedLocks::Guard> key;
};

asio::awaitable<Result<Admission>> admit(const FrameworkScheduler& scheduler, Lane lane,
                                         std::optional<std::string> key = std::nullopt);

namespace detail {
// `held` is a parameter, so it is given back as soon as `work` returns, before the result
// reaches the awaiting caller.
template <class F>
std::invoke_result_t<F&> run_holding(Admission held, F work) {
  return work();
}
}  // namespace detail

// Runs `work` on the blocking pool with the admission moved into the job: the permit and the key
// lock stay held until the work itself has returned, even when the caller stops waiting for it,
// so a second mutation of the same key can never overlap a first one that runs on.
template <class F>
asio::awaitable<async::BlockingResult<decltype(&detail::run_holding<F>), Admission, F>> run_admitted(
    Admission admission, F work) {
  auto outcome = co_await async::spawn_blocking(&detail::run_holding<F>, std::move(admission), std::move(work));
  co_return outcome;
}

}  // namespace zov::server::framework
