// Velmor output throughput, spawn-to-first-byte latency and idle reactor CPU, beside a child that
// writes straight to a file, as ratios. Run by hand:
//   ninja -C build velmor_output_bench && build/velmor/velmor_output_bench [megabytes]

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "velmor/manager.hpp"
#include "velmor/spawn.hpp"
#include "velmor/terminate.hpp"

using namespace zov;
using namespace zov::velmor;
using Clock = std::chrono::steady_clock;

namespace {

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// The script travels as one argument of /bin/sh -c, so it needs no quoting of its own here, unlike
// in direct_seconds.
NativeSpawnRequest sh(const std::string& script) {
  NativeSpawnRequest request;
  request.command = {"/bin/sh", "-c", script};
  return request;
}

// The same child writing to a file on its own: the floor for every measure.
double direct_seconds(const std::string& script) {
  const auto start = Clock::now();
  // std::system starts a shell that then runs /bin/sh on the single-quoted script, so the script
  // must not contain a single quote. A failed run is only reported; its time is still returned.
  if (std::system(("/bin/sh -c '" + script + "'").c_str()) != 0) std::fprintf(stderr, "direct run failed\n");
  return seconds_since(start);
}

// A failed lookup and an absent record both give false, the same answer as for a shell that is
// still running.
bool exited(const NativeManager& manager, const std::string& id) {
  auto record = get_shell_record(manager, id);
  return record && *record && (*record)->status == VelmorNativeShellStatus::exited;
}

// Pulls a live-output shell to its end with one subscriber draining beside it.
double pulled_seconds(const NativeManager& manager, bool pty, std::size_t bytes) {
  // Zero bytes pass through a terminal unchanged, whereas a newline may come out as two bytes, so
  // the count read can be compared exactly with the count asked for on a pty too.
  const std::string script = "head -c " + std::to_string(bytes) + " /dev/zero";
  const auto start = Clock::now();
  auto record = pty ? spawn_pty_shell(manager, sh(script), {}) : spawn_pipe_shell(manager, sh(script), {});
  if (!record) return -1;
  auto subscription = subscribe_shell_output(manager, record->id, OutputStream::stdout_stream, 1024);
  std::size_t seen = 0;
  // The drain needs its own thread because the loop below keeps this one busy pulling the same
  // output.
  std::thread drain([&] {
    while (auto chunk = select_subscription_output(**subscription)) seen += chunk->data.size();
  });
  std::size_t got = 0;
  // The exit check runs only after a read that brought nothing, so a child that has exited does
  // not end the loop while reads still return data.
  while (got < bytes) {
    auto out = read_shell_output(manager, record->id, 0, 100000000);
    if (out && *out) got += (*out)->size();
    else if (exited(manager, record->id)) break;
  }
  (void)flush_shell_output_log(manager, record->id);
  // Taken after the log flush, so that the flush counts towards the throughput, and before the
  // subscriber is torn down, which does not.
  const double elapsed = seconds_since(start);
  (*subscription)->cancel_sender.cancel();
  // Joining comes after the cancel, which lets the drain loop end; seen is captured by reference
  // and must outlive the thread.
  drain.join();
  if (got != bytes) std::fprintf(stderr, "read %zu of %zu bytes\n", got, bytes);
  return elapsed;
}

// A plain process: the reactor copies both streams into the logs.
double pumped_seconds(const NativeManager& manager, std::size_t bytes) {
  const auto start = Clock::now();
  auto record = spawn_proc_shell(manager, sh("head -c " + std::to_string(bytes) + " /dev/zero"), {});
  if (!record) return -1;
  while (!exited(manager, record->id)) std::this_thread::sleep_for(std::chrono::microseconds(200));
  // The exit is noticed by polling, so the time can include a sleep of about 200 microseconds.
  return seconds_since(start);
}

double first_byte_seconds(const NativeManager& manager, bool pty) {
  const auto start = Clock::now();
  auto record = pty ? spawn_pty_shell(manager, sh("printf x"), {}) : spawn_pipe_shell(manager, sh("printf x"), {});
  if (!record) return -1;
  // Polls without sleeping, so no sleep interval is added to a latency of this size.
  for (;;) {
    auto out = read_shell_output(manager, record->id, 1, 0);
    if (out && *out) return seconds_since(start);
  }
}

// The floor: the same child started with popen, its first byte read from the pipe.
double direct_first_byte_seconds() {
  const auto start = Clock::now();
  FILE* child = ::popen("printf x", "r");
  if (child == nullptr) return -1;
  // Blocks until the byte arrives; the clock is read before pclose, which would add the wait for
  // the child to exit.
  std::fgetc(child);
  const double elapsed = seconds_since(start);
  ::pclose(child);
  return elapsed;
}

// User plus system time of all threads of this process, which leaves out the CPU time of running
// children.
double cpu_seconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t megabytes = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 256;
  const std::size_t bytes = megabytes << 20;
  const auto dir = std::filesystem::temp_directory_path() / ("velmor-bench-" + std::to_string(::getpid()));
  auto manager = init_native_manager({{"FRAMEWORK_SHELLS_BASE_DIR", dir.string()},
                                      {"FRAMEWORK_SHELLS_REPO_FINGERPRINT", "bench"},
                                      {"FRAMEWORK_SHELLS_SECRET", "bench-secret"}});
  if (!manager) {
    std::fprintf(stderr, "%s\n", manager.error().report().c_str());
    return 1;
  }
  const double mb = static_cast<double>(bytes) / (1 << 20);
  // The redirect needs dir to exist, and main does not create it itself, so this run comes after
  // the manager is set up.
  const double direct = direct_seconds("head -c " + std::to_string(bytes) + " /dev/zero > " + (dir / "direct").string());
  std::printf("throughput (%zu MiB)      MB/s     ratio to direct file\n", megabytes);
  std::printf("  direct to file      %8.0f     1.00\n", mb / direct);
  // The braced list is evaluated in order, so the three measurements run one after another before
  // the first row prints. With 256 MiB, 0.2 s direct and 0.4 s for a row, that row shows 640 and
  // 0.50.
  for (const auto& [name, seconds] : {std::pair{"pipe pulled + sub", pulled_seconds(*manager, false, bytes)},
                                      std::pair{"pty pulled + sub", pulled_seconds(*manager, true, bytes)},
                                      std::pair{"proc via reactor", pumped_seconds(*manager, bytes)}})
    std::printf("  %-18s  %8.0f     %.2f\n", name, mb / seconds, direct / seconds);

  constexpr int kRounds = 20;
  double direct_first = 0, pipe_first = 0, pty_first = 0;
  // Taking the three kinds in turn spreads a change in machine load over all of them.
  for (int i = 0; i < kRounds; ++i) {
    direct_first += direct_first_byte_seconds();
    pipe_first += first_byte_seconds(*manager, false);
    pty_first += first_byte_seconds(*manager, true);
  }
  std::printf("spawn to first byte       ms       ratio to direct run\n");
  std::printf("  direct (popen)      %8.2f     1.00\n", direct_first / kRounds * 1e3);
  // Here a ratio above 1 means slower than popen, the reverse of the throughput table: sums of
  // 0.04 s and 0.02 s over 20 rounds print 2.00 ms and 2.00.
  std::printf("  pipe                %8.2f     %.2f\n", pipe_first / kRounds * 1e3, pipe_first / direct_first);
  std::printf("  pty                 %8.2f     %.2f\n", pty_first / kRounds * 1e3, pty_first / direct_first);

  // With exec, sleep replaces the shell, and its 120 seconds outlast the measurement.
  for (int i = 0; i < 100; ++i) (void)spawn_proc_shell(*manager, sh("exec sleep 120"), {});
  // Lets the work of starting the shells settle before the first CPU reading.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const double cpu_before = cpu_seconds();
  const auto idle_start = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(5));
  // CPU seconds over wall seconds: 0.05 s used in 5 s gives 0.01, printed as 1.00%.
  const double idle_cpu = (cpu_seconds() - cpu_before) / seconds_since(idle_start);
  std::printf("idle reactor, 100 quiet shells: %.2f%% of one core\n", idle_cpu * 100);

  (void)shutdown_all(*manager);
  // With an error code, a failed removal does not throw.
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return 0;
}
