// code-zov-worker <repo-or-package-root> <port>: the native host process of the code app.

#include <unistd.h>

#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "code_zov/command_line.hpp"
#include "code_zov/stderr_line.hpp"
#include "code_zov/worker_process.hpp"
#include "zov/async/runtime.hpp"

namespace {

using namespace zov::worker;

constexpr unsigned kIoThreads = 2;
constexpr std::size_t kBlockingThreads = 80;

// The exit line: the error's message, then each wrapped error's message after ": ".
std::string exit_line(const zov::Error& error) {
  std::string line;
  for (const auto& part : error.chain()) line += (line.empty() ? "" : ": ") + part;
  return line;
}

// Ends the process without running static destructors: threads left running (a stop call that
// never returned, the pipe reader) must never meet them.
[[noreturn]] void exit_worker(const zov::Result<void>& outcome) {
  if (!outcome) log_worker_line(exit_line(outcome.error()));
  std::fflush(nullptr);
  ::_exit(outcome ? 0 : 1);
}

// The worker's own tools (the project file watcher) are found on PATH after everything the user
// put there, so a real program of the same name wins.
void append_tools_to_path() {
  char self[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return;
  std::string tools(self, static_cast<std::size_t>(n));
  tools.resize(tools.rfind('/') + 1);
  tools += "tools";
  const char* path = std::getenv("PATH");
  const std::string joined = path != nullptr && *path != '\0' ? std::string(path) + ":" + tools : tools;
  ::setenv("PATH", joined.c_str(), 1);
}

}  // namespace

int main(int argc, char** argv) {
  // A write to a pipe or socket whose reader has gone fails instead of ending the process.
  std::signal(SIGPIPE, SIG_IGN);
  append_tools_to_path();  // before any thread, and before the interpreter reads the environment
  auto arguments = parse_command_line(argc, argv);
  if (!arguments) exit_worker(zov::fail(arguments.error()));
  auto token = take_worker_token();  // before any thread: it changes the environment
  if (!token) exit_worker(zov::fail(token.error()));
  // Never destroyed: its blocking threads may still be inside the app at exit.
  auto* runtime = new zov::async::Runtime(kIoThreads, kBlockingThreads);
  auto services = start_worker_services(arguments->root, arguments->port, std::move(*token));
  if (!services) exit_worker(zov::fail(services.error()));
  auto pipe = services->pipe;
  auto ran = runtime->block_on(run_worker(runtime->context(), std::move(*services)));
  const zov::Result<void> outcome = ran ? *ran : zov::fail(ran.error());
  // At most 2 seconds for the blocking threads and for the frames queued before the stop.
  const auto deadline = std::chrono::steady_clock::now() + kExitDrainLimit;
  runtime->blocking().wait_idle(kExitDrainLimit);
  pipe->wait_writer_done(std::max<std::chrono::steady_clock::duration>(deadline - std::chrono::steady_clock::now(),
                                                                       std::chrono::steady_clock::duration::zero()));
  exit_worker(outcome);
}
