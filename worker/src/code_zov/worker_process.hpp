#pragma once
// The worker's spine: start-up in a fixed order, the serving loop, and the stop sequence that lets
// the app stop first and then releases the native services in order.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "code_zov/admission.hpp"
#include "code_zov/pipe/framework_pipe.hpp"
#include "code_zov/python/interpreter.hpp"
#include "code_zov/shells/native_shell_manager.hpp"
#include "code_zov/zez_observer/zez_observer.hpp"
#include "web/native_socket_registry.hpp"
#include "zov/async/asio.hpp"
#include "zov/core/error.hpp"

namespace zov::worker {

inline constexpr auto kStopCallLimit = std::chrono::seconds(6);
inline constexpr auto kExitDrainLimit = std::chrono::seconds(2);
inline constexpr const char* kStopReason = "native worker stopping";

// What start-up shares among its parties; none of it is ever replaced.
struct WorkerServices {
  std::filesystem::path root;
  std::uint16_t port = 0;
  std::string token;  // the worker's own: its port, and the hub's path on the server

  std::shared_ptr<FrameworkPipe> pipe;
  std::shared_ptr<NativeSocketRegistry> sockets;
  std::shared_ptr<SearchEventRelay> search_relay;
  NativeWorkerModule native_worker;
  std::shared_ptr<DomainAdmission> admission;
  std::shared_ptr<NativeShellManager> shells;
  std::shared_ptr<ZezObserverSlot> zez;
};

// The token the server gave at launch (ZV_APP_WORKER_TOKEN), taken out of the environment so that no
// child inherits it; required. Before any thread starts.
Result<std::string> take_worker_token();

// Start-up steps 1 to 7, on the calling (main) thread: the pipe and its threads, the interpreter,
// admission, the shell manager and the observer slot.
Result<WorkerServices> start_worker_services(const std::filesystem::path& root, std::uint16_t port,
                                             std::string token);

// Start-up steps 8 to 16 (start the app, bind, announce readiness), the serving loop and the stop
// sequence. "native framework pipe failed" when the pipe failed at any time.
asio::awaitable<Result<void>> run_worker(asio::io_context& context, WorkerServices services);

// native_worker.start(bridge), on a blocking thread: the start record, or the interpreter's error.
Result<ServiceValue> call_native_worker_start(WorkerServices services);
// native_worker.stop("native worker stopping"); its outcome is not used.
void call_native_worker_stop(NativeWorkerModule native_worker);

}  // namespace zov::worker
