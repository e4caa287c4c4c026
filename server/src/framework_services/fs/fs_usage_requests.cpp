/*
 * Starts and cancels directory-usage scans against a shared table of cancel flags, one for each
 * accepted scan. Both requests look up the same key under the scanner's mutex: a cancel raises the
 * flag it finds, while a start passes its checks, enters a new flag and launches a detached job
 * holding that flag. The lock covers the lookup, the checks and the insertion, and is released
 * before the job is built.
 */
#include "framework_services/fs/fs_usage_requests.hpp"

#include "framework_services/pipe/replies.hpp"
#include "framework_services/scheduler/directory_usage_job.hpp"
#include "request_types/fs_records.hpp"

namespace zov::server::files {
namespace {

pipe::PipeEnvelope refusal_reply(const pipe::PipeEnvelope& request, const pipe::PipeNode& local, std::string code,
                                 std::string message) {
  return pipe::pipe_error_reply(request, local, records::refusal(std::move(code), std::move(message)));
}

pipe::PipeEnvelope answer(const pipe::PipeEnvelope& request, const pipe::PipeNode& local, const std::string& scan_id,
                          const char* member, bool value) {
  Json result = {{"scanId", scan_id}, {member, value}};
  return pipe::pipe_result_reply(request, local, std::move(result));
}

}  // namespace

std::shared_ptr<DirectoryUsageScanner> new_directory_usage_scanner() {
  return std::make_shared<DirectoryUsageScanner>();
}

asio::awaitable<std::optional<pipe::PipeEnvelope>> handle_directory_usage_request(
    std::shared_ptr<DirectoryUsageScanner> scanner, const pipe::PipeEnvelope& request, const pipe::PipeNode& local,
    framework::PipeEventSink sink) {
  // `method` is optional; an empty one equals neither name, so such a request is declined.
  const bool start = request.method == "fs.directoryUsage.start";
  if (!start && request.method != "fs.directoryUsage.cancel") co_return std::nullopt;
  auto params = records::read_directory_usage(request.params);
  if (!params) co_return pipe::pipe_error_reply(request, local, std::move(params.error()));
  if (!sink) co_return refusal_reply(request, local, "fs.eventSinkRequired", "Directory usage requires an event sink");

  // Built while `sink` still holds its pointer, since the sink is moved into the job further down.
  UsageScanKey key{request.origin_name, sink.get(), request.origin_nid, params->scan_id};
  std::unique_lock lock(scanner->mu);
  auto found = scanner->table.find(key);
  if (!start) {
    if (found != scanner->table.end()) framework::raise(found->second);
    // Cancelling an unknown scan is no error: the answer is then `cancelled: false`.
    co_return answer(request, local, params->scan_id, "cancelled", found != scanner->table.end());
  }
  // Tested before the limit, so a repeated start is told of the duplicate even when the table is
  // full.
  if (found != scanner->table.end()) co_return refusal_reply(request, local, "fs.scanExists", "scanId is already active for this owner");
  // The size test and the insertion share one lock, so two starts cannot both take the last place:
  // with 15 entries one gets in, and the next sees 16 and is refused.
  if (scanner->table.size() >= kUsageAcceptedScans) {
    co_return refusal_reply(request, local, "fs.busy", "Directory usage admission limit reached");
  }
  if (auto checked = records::check_usage_start(*params, framework::envelope_context(request)); !checked) {
    co_return pipe::pipe_error_reply(request, local, std::move(checked.error()));
  }
  auto cancel = framework::new_cancel_flag();
  scanner->table.emplace(key, cancel);
  // Must come before the `co_await` below: a coroutine may resume on another thread, and a mutex
  // has to be unlocked by the thread that locked it.
  lock.unlock();

  framework::DirectoryUsageJob job;
  // The job gets its own copies because it can outlive this coroutine and the references it was
  // given.
  job.request = request;
  job.local = local;
  job.key = std::move(key);
  job.scan_id = params->scan_id;
  job.root = params->root;
  job.path = params->path;
  job.cancel = std::move(cancel);
  job.scanner = scanner;
  job.sink = std::move(sink);
  auto executor = co_await asio::this_coro::executor;
  auto task = framework::run_directory_usage_job(std::move(job));
  asio::co_spawn(executor, std::move(task), asio::detached);
  co_return answer(request, local, params->scan_id, "accepted", true);
}

}  // namespace zov::server::files
