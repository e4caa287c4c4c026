#pragma once
// Admission of directory-usage scans: at most 16 accepted server-wide, 2 walking at once, one per
// (worker, scanId). A start is answered at once; the scan reports through notifications.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>

#include "framework_services/scheduler/framework_scheduler.hpp"
#include "framework_services/scheduler/pipe_event_sink.hpp"
#include "pipe/envelope.hpp"
#include "pipe/envelope_replies.hpp"
#include "zov/async/asio.hpp"
#include "zov/async/semaphore.hpp"

namespace zov::server::files {

inline constexpr std::size_t kUsageAcceptedScans = 16;
inline constexpr std::size_t kUsageRunPermits = 2;

// (origin name, the requesting pipe's sink by identity, origin node id, scanId): the same scanId
// from another worker or pipe is another scan.
using UsageScanKey = std::tuple<std::string, const void*, std::uint32_t, std::string>;

struct DirectoryUsageScanner {
  async::Semaphore run_permits{kUsageRunPermits};
  std::mutex mu;
  std::map<UsageScanKey, framework::CancelFlag> table;  // accepted scans until their task ends
};

std::shared_ptr<DirectoryUsageScanner> new_directory_usage_scanner();

// Answers "fs.directoryUsage.start" and "fs.directoryUsage.cancel"; declines every other method.
asio::awaitable<std::optional<pipe::PipeEnvelope>> handle_directory_usage_request(
    std::shared_ptr<DirectoryUsageScanner> scanner, const pipe::PipeEnvelope& request, const pipe::PipeNode& local,
    framework::PipeEventSink sink);

}  // namespace zov::server::files
