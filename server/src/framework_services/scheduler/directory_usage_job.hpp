#pragma once
// The task of one accepted directory-usage scan: it waits for a run permit (at most until the
// scan's time limit, or until cancelled), walks on the blocking pool, sends the result and
// leaves the scanner's table.

#include <memory>
#include <optional>
#include <string>

#include "framework_services/fs/fs_usage_requests.hpp"
#include "framework_services/fs/fs_usage_scan.hpp"

namespace zov::server::framework {

struct DirectoryUsageJob {
  pipe::PipeEnvelope request;
  pipe::PipeNode local;
  files::UsageScanKey key;
  std::string scan_id;
  std::optional<std::string> root;
  std::optional<std::string> path;
  CancelFlag cancel;
  std::shared_ptr<files::DirectoryUsageScanner> scanner;
  PipeEventSink sink;
};

asio::awaitable<void> run_directory_usage_job(DirectoryUsageJob job);

// The scan itself, as the blocking pool runs it; returns the final record. A failure inside the
// walk makes the record "error".
Json directory_usage_worker(const DirectoryUsageJob& job, files::UsageClock::time_point start,
                            files::UsageNotifier& notifier);

}  // namespace zov::server::framework
