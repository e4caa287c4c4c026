// Output readers (the app reads a shell's live output through a token) and log drainers (a thread
// reads and discards it, so that it keeps reaching the shell's log). A shell has at most one of them.

#include <chrono>
#include <system_error>
#include <thread>

#include "code_zov/shells/native_shell_manager.hpp"
#include "code_zov/stderr_line.hpp"
#include "velmor/output.hpp"

namespace zov::worker {
namespace {

using Clock = std::chrono::steady_clock;

void sleep_rest_of_step(Clock::time_point started) {
  const auto elapsed = Clock::now() - started;
  if (elapsed < kStep) std::this_thread::sleep_for(kStep - elapsed);
}

// Gone or exited: its output has nothing more to come.
Result<bool> has_ended(const velmor::NativeManager& manager, const std::string& id) {
  auto record = velmor::get_shell_record(manager, id);
  if (!record) return fail(record.error());
  return !*record || (*record)->status == velmor::VelmorNativeShellStatus::exited;
}

void drain(const velmor::NativeManager& manager, const std::atomic<bool>& stopping,
           const std::atomic<bool>& stop_requested, const std::string& id) {
  while (!stopping.load() && !stop_requested.load()) {
    const auto started = Clock::now();
    auto bytes = velmor::read_shell_output(manager, id, 0, kStepNanos);
    if (!bytes) {
      log_worker_line("intelligence log drain failed: " + bytes.error().message());
      break;
    }
    // Bytes read are already in the log; an empty read means the shell may have ended.
    if (!*bytes || (*bytes)->empty()) {
      if (auto ended = has_ended(manager, id); !ended || *ended) break;
      sleep_rest_of_step(started);
    }
  }
}

void run_log_drainer(velmor::NativeManager manager, std::shared_ptr<std::atomic<bool>> stopping,
                     std::shared_ptr<std::atomic<bool>> stop_requested, std::shared_ptr<std::atomic<bool>> finished,
                     std::string id) {
  try {
    drain(manager, *stopping, *stop_requested, id);
  } catch (const std::exception& fault) {
    log_worker_line(std::string("intelligence log drain failed: ") + fault.what());
  }
  finished->store(true);
}

}  // namespace

void NativeShellManager::sweep_drainers_locked() {
  for (auto it = drainers_.begin(); it != drainers_.end();) {
    if (it->second.finished->load()) {
      it->second.thread.join();
      it = drainers_.erase(it);
    } else {
      ++it;
    }
  }
}

Result<std::uint64_t> NativeShellManager::subscribe(const std::string& id) {
  auto live = is_live(id);
  if (!live) return fail(live.error());
  if (!*live) return fail("intelligence stdout is not locally owned/live");
  auto manager = manager_handle();
  if (!manager) return fail(manager.error());
  auto wait = velmor::live_output_wait_fd(*manager, id);
  if (!wait) return fail(wait.error());
  if (!*wait) return fail("intelligence stdout is not locally owned/live");
  std::scoped_lock lock(readers_mu_, drainers_mu_);
  sweep_drainers_locked();
  if (drainers_.contains(id)) return fail("intelligence stdout is logs-only");
  if (readers_.size() >= kMaxReaders) return fail("intelligence reader capacity exceeded");
  for (const auto& [token, reader] : readers_)
    if (reader->shell_id == id) return fail("intelligence stdout already has a reader");
  const std::uint64_t token = ++next_token_;
  readers_.emplace(token, std::make_shared<IntelligenceReader>(id, std::move(**wait)));
  return token;
}

Result<std::shared_ptr<IntelligenceReader>> NativeShellManager::find_reader(std::uint64_t token) {
  std::lock_guard lock(readers_mu_);
  auto it = readers_.find(token);
  if (it == readers_.end()) return fail("closed intelligence reader");
  return it->second;
}

Result<std::optional<std::string>> NativeShellManager::take(IntelligenceReader& reader, bool wait) {
  if (reader.busy.exchange(true)) return fail("concurrent intelligence read");
  struct ClearBusy {
    IntelligenceReader& reader;
    ~ClearBusy() { reader.busy.store(false); }
  } clear{reader};
  auto manager = manager_handle();
  if (!manager) return fail(manager.error());
  for (;;) {
    // Checked at every step, without a lock: an unsubscribe ends a waiting read at its next one.
    if (reader.closed.load()) return fail("closed intelligence reader");
    const auto started = Clock::now();
    auto bytes = velmor::read_shell_output(*manager, reader.shell_id, 0, wait ? kStepNanos : 0);
    if (!bytes) return fail(bytes.error());
    if (*bytes && !(*bytes)->empty()) return std::move(*bytes);
    auto ended = has_ended(*manager, reader.shell_id);
    if (!ended) return fail(ended.error());
    if (*ended) return fail("intelligence stdout closed");
    if (!wait) return std::optional<std::string>{};
    sleep_rest_of_step(started);
  }
}

Result<std::string> NativeShellManager::read(std::uint64_t token) {
  auto reader = find_reader(token);
  if (!reader) return fail(reader.error());
  auto bytes = take(**reader, true);
  if (!bytes) return fail(bytes.error());
  return std::move(**bytes);
}

Result<std::optional<std::string>> NativeShellManager::read_now(std::uint64_t token) {
  auto reader = find_reader(token);
  if (!reader) return fail(reader.error());
  // A closed reader refuses before anything else, even once the manager is stopping.
  if ((*reader)->closed.load()) return fail("closed intelligence reader");
  return take(**reader, false);
}

Result<int> NativeShellManager::wait_fd(std::uint64_t token) {
  auto reader = find_reader(token);
  if (!reader) return fail(reader.error());
  if ((*reader)->closed.load()) return fail("closed intelligence reader");
  return (*reader)->wait_fd.get();
}

void NativeShellManager::unsubscribe(std::uint64_t token) {
  std::lock_guard lock(readers_mu_);
  if (auto it = readers_.find(token); it != readers_.end()) it->second->closed.store(true);
}

Result<void> NativeShellManager::release(std::uint64_t token) {
  std::lock_guard lock(readers_mu_);
  auto it = readers_.find(token);
  if (it == readers_.end()) return {};
  if (it->second->busy.load()) return fail("reader still active during release");
  const std::string id = it->second->shell_id;
  readers_.erase(it);
  if (stopping_->load()) return {};
  auto owned = get_owned_shell(id);
  if (!owned) return fail(owned.error());
  // The code server's output nobody reads any more still has to reach its log.
  if (*owned && (*owned)->label == "code_server:code_zov:global") return start_log_drainer(id);
  return {};
}

Result<void> NativeShellManager::start_log_drainer(const std::string& id) {
  auto manager = manager_handle();
  if (!manager) return fail(manager.error());
  std::lock_guard lock(drainers_mu_);
  sweep_drainers_locked();
  if (drainers_.size() >= kMaxDrainers) return fail("native log-drainer capacity exceeded");
  if (drainers_.contains(id)) return fail("shell already has a log drainer");
  auto stop_requested = std::make_shared<std::atomic<bool>>(false);
  auto finished = std::make_shared<std::atomic<bool>>(false);
  std::thread thread;
  try {
    thread = std::thread(run_log_drainer, velmor::NativeManager(manager->get()), stopping_, stop_requested, finished, id);
  } catch (const std::system_error& error) {
    return fail("failed to spawn thread", Error(error.what()));
  }
  drainers_.emplace(id, LogDrainer{std::move(thread), std::move(stop_requested), std::move(finished)});
  return {};
}

}  // namespace zov::worker
