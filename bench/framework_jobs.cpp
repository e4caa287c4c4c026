// Search and git jobs through the real pipe bridge, dispatcher and scheduler, driven by a worker
// child (framework_jobs_worker.py) run as a velmor pipe shell, as the server runs an app worker.
// The worker measures each phase beside its peer (rg, git clone); this process hosts the server's
// side and reports its own peak memory and thread count per phase.
//
//   framework_jobs_bench WORKER_SCRIPT [rounds] [tree query]
// Without a tree, a generated one of 4,000 files (1,000 with three matching lines) is searched.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>

#include "git_bench_support.hpp"
#include "pipe/app_worker_pipe_bridge.hpp"
#include "velmor/manager.hpp"
#include "velmor/spawn.hpp"
#include "zov/async/runtime.hpp"
#include "zov/core/crypto.hpp"
#include "zov/core/log.hpp"

namespace fs = std::filesystem;
using namespace zov;
using namespace std::chrono_literals;

namespace {

std::uint64_t status_field(std::string_view name) {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with(name)) return std::stoull(line.substr(name.size()));
  return 0;
}

// Peak resident memory (the kernel's high-water mark, reset per phase) and sampled thread count.
class PeakSampler {
 public:
  PeakSampler() {
    std::ofstream("/proc/self/clear_refs") << "5";
    thread_ = std::thread([this] {
      while (!stop_) {
        threads_ = std::max(threads_.load(), status_field("Threads:"));
        std::this_thread::sleep_for(2ms);
      }
    });
  }
  ~PeakSampler() { finish(); }
  void finish() {
    if (thread_.joinable()) {
      stop_ = true;
      thread_.join();
    }
  }
  std::string summary() {
    finish();
    std::ostringstream out;
    out << "peak RSS " << status_field("VmHWM:") / 1024 << " MiB, peak threads " << threads_;
    return out.str();
  }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<std::uint64_t> threads_{0};
  std::thread thread_;
};

// Words of varied length, so the files read like source text.
void generate_tree(const fs::path& root, int files, std::size_t bytes) {
  static const char* words[] = {"alpha", "bravo", "return", "value", "struct", "const", "index", "buffer",
                                "window", "stream", "thread", "search", "result", "matches", "token", "path"};
  std::uint64_t state = 12345;
  for (int i = 0; i < files; ++i) {
    const auto dir = root / ("d" + std::to_string(i % 40));
    fs::create_directories(dir);
    std::ofstream out(dir / ("f" + std::to_string(i) + ".txt"));
    std::size_t written = 0;
    for (int line = 0; written < bytes; ++line) {
      std::string text;
      if (i % 4 == 0 && line % 30 == 10 && line < 90) text = "the needle is here";
      for (int w = 0; w < 8; ++w) {
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        text += std::string(text.empty() ? "" : " ") + words[(state >> 33) % 16];
      }
      out << text << '\n';
      written += text.size() + 1;
    }
  }
}

bool git(const fs::path& dir, std::vector<std::string> args) {
  std::vector<std::string> argv = {"/usr/bin/git", "-c", "user.name=bench", "-c", "user.email=bench@localhost"};
  argv.insert(argv.end(), args.begin(), args.end());
  return bench::run_in(dir, argv);
}

int free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), size);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
  ::close(fd);
  return ntohs(address.sin_port);
}

bool accepts(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return ok;
}

// A quiet background process in a group of its own: `git daemon` runs the daemon as its child.
pid_t start_process(const std::vector<std::string>& argv) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::setpgid(0, 0);
    const int null = ::open("/dev/null", O_RDWR);
    for (int fd : {0, 1, 2}) ::dup2(null, fd);
    std::vector<char*> raw;
    for (const auto& arg : argv) raw.push_back(const_cast<char*>(arg.c_str()));
    raw.push_back(nullptr);
    ::execv(raw[0], raw.data());
    ::_exit(127);
  }
  return pid;
}

struct Bench {
  fs::path work;
  std::string worker;
  velmor::NativeManager manager;
  std::shared_ptr<server::ServerState> state;

  // Runs the worker on `phase` until it exits; prints its report and this process's peaks.
  asio::awaitable<bool> phase(Json config) {
    const std::string name = config["phase"];
    const auto report = work / ("report-" + name);
    const auto config_path = work / ("config-" + name + ".json");
    config["report"] = report.string();
    config["work"] = work.string();
    std::ofstream(config_path) << config.dump();
    velmor::NativeSpawnRequest spawn;
    spawn.command = {"/usr/bin/python3", worker, config_path.string()};
    auto shell = velmor::spawn_pipe_shell(manager, spawn, {});
    if (!shell) {
      std::cerr << "worker did not start: " << shell.error().report() << "\n";
      co_return false;
    }
    PeakSampler peaks;
    auto executor = co_await asio::this_coro::executor;  // g++ 12: never a co_await inside a braced init
    server::PipeBridgeStart start{executor, manager, shell->id, "code_zov", state};
    auto ended = co_await async::spawn_blocking(server::run_pipe_bridge, std::move(start));
    const auto measured = peaks.summary();
    std::ifstream in(report);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The worker's last line is END once its phase is complete.
    const bool complete = text.ends_with("END\n");
    if (complete) text.resize(text.size() - 4);
    std::cout << text << "  server side: " << measured << "\n\n" << std::flush;
    if (!ended || !complete) {
      std::cerr << name << " phase failed" << (ended ? "" : ": " + ended.error().report()) << "\n";
      co_return false;
    }
    co_return true;
  }
};

asio::awaitable<int> run(int argc, char** argv) {
  const std::string worker = argv[1];
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  std::string pattern = (fs::temp_directory_path() / "framework-jobs-XXXXXX").string();
  const fs::path work = ::mkdtemp(pattern.data());
  std::string tree = argc > 4 ? argv[3] : (work / "tree").string();
  const std::string query = argc > 4 ? argv[4] : "needle";
  if (argc <= 4) generate_tree(tree, 4000, 6000);

  // The repository to clone, served by git daemon.
  const auto repo = work / "served" / "repo";
  generate_tree(repo, 3000, 8000);
  bool made = git(repo, {"init", "-q", "-b", "main"}) && git(repo, {"add", "-A"}) &&
              git(repo, {"commit", "-q", "-m", "tree"});
  std::uintmax_t bytes = 0;
  for (const auto& entry : fs::recursive_directory_iterator(repo / ".git"))
    if (entry.is_regular_file()) bytes += entry.file_size();
  const int port = free_port();
  const pid_t daemon = start_process({"/usr/bin/git", "daemon", "--listen=127.0.0.1", "--port=" + std::to_string(port),
                                      "--export-all", "--reuseaddr", "--base-path=" + (work / "served").string(),
                                      (work / "served").string()});
  struct Stop {
    pid_t group;
    ~Stop() {
      ::kill(-group, SIGTERM);
      ::waitpid(group, nullptr, 0);
    }
  } stop_daemon{daemon};
  for (int i = 0; i < 200 && !accepts(port); ++i) std::this_thread::sleep_for(50ms);

  EnvMap env{{"FRAMEWORK_SHELLS_BASE_DIR", (work / "velmor").string()},
                     {"FRAMEWORK_SHELLS_REPO_FINGERPRINT", "bench"},
                     {"FRAMEWORK_SHELLS_SECRET", *random_hex(16)},
                     {"FRAMEWORK_SHELLS_RUN_ID", "bench"}};
  auto manager = velmor::init_native_manager(env);
  if (!made || !manager) {
    std::cerr << "setup failed" << (manager ? "" : ": " + manager.error().report()) << "\n";
    co_return 1;
  }
  auto state = std::make_shared<server::ServerState>();
  state->instance_id = *random_hex(16);
  Bench bench{work, worker, *manager, state};

  std::cout << "server side at start: RSS " << status_field("VmRSS:") / 1024 << " MiB, threads "
            << status_field("Threads:") << "\n\n";
  const unsigned threads = std::thread::hardware_concurrency();
  std::ostringstream size;
  size << bytes / (1024 * 1024) << " MiB in .git, 3,000 files";
  // Built before the awaits: g++ 12 cannot keep an initializer list alive across one.
  std::vector<Json> phases = {
      Json{{"phase", "search"}, {"tree", tree}, {"query", query}, {"threads", threads},
           {"concurrency", {1, 8, 64}}, {"rounds", rounds}},
      Json{{"phase", "clone"}, {"url", "git://127.0.0.1:" + std::to_string(port) + "/repo"}, {"size", size.str()},
           {"rounds", rounds}},
      Json{{"phase", "slow"}, {"tree", tree}, {"query", query}, {"threads", threads}, {"concurrency", 64},
           {"slow_pause", 0.001}},
  };
  bool ok = true;
  for (auto& config : phases) {
    if (!ok) break;
    ok = co_await bench.phase(std::move(config));
  }
  std::error_code ignored;
  fs::remove_all(work, ignored);
  co_return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argc == 4) {
    std::cerr << "usage: framework_jobs_bench WORKER_SCRIPT [rounds] [tree query]\n";
    return 2;
  }
  // Dropped progress notices are logged one by one: the worker counts them instead.
  ::setenv("SPDLOG_LEVEL", "error", 0);
  (void)log::init_from_env();
  async::Runtime runtime;
  auto outcome = runtime.block_on(run(argc, argv));
  return outcome ? *outcome : 1;
}
