// Velmor log windows: the indexing of a whole log, then the time and memory of window reads, beside
// two floors: reading the same byte ranges with pread in this process, and `tail -c` of as many
// bytes run as a process (shown with the cost of starting a process that does nothing). Logs: 100 MB
// of 8 KiB text records, a million small JSON records, and 100 MB of 8 KiB MessagePack frames. Run
// by hand:
//   ninja -C build velmor_log_window_bench && build/velmor/velmor_log_window_bench [directory]

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "velmor/log_window.hpp"
#include "zov/msgpack/writer.hpp"

extern char** environ;

using namespace zov;
using namespace zov::velmor;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace {

double millis_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Resident and peak resident memory of this process, in KiB.
std::pair<long, long> memory_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  long rss = 0, peak = 0;
  while (std::getline(status, line)) {
    if (line.starts_with("VmRSS:")) rss = std::atol(line.c_str() + 6);
    if (line.starts_with("VmHWM:")) peak = std::atol(line.c_str() + 6);
  }
  return {rss, peak};
}

void write_log(const fs::path& path, std::size_t records, const auto& record) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  for (std::size_t i = 0; i < records; ++i) out << record(i);
}

// Runs `argv` with its output going to /dev/null; false when it could not run or failed.
bool run_quietly(const std::vector<std::string>& argv) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  std::vector<char*> raw;
  for (const auto& arg : argv) raw.push_back(const_cast<char*>(arg.c_str()));
  raw.push_back(nullptr);
  pid_t pid = 0;
  const int spawned = posix_spawnp(&pid, raw[0], &actions, nullptr, raw.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return false;
  int status = 0;
  return waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Mean milliseconds of one run of `argv` over `runs` runs.
double process_millis(const std::vector<std::string>& argv, int runs) {
  const auto start = Clock::now();
  for (int i = 0; i < runs; ++i)
    if (!run_quietly(argv)) std::fprintf(stderr, "%s failed\n", argv[0].c_str());
  return millis_since(start) / runs;
}

struct Range {
  std::uint64_t start;
  std::uint64_t end;
};

// Mean milliseconds to pread each of `ranges` once, over `rounds` rounds.
double pread_millis(const fs::path& path, const std::vector<Range>& ranges, int rounds) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  std::string buffer;
  const auto start = Clock::now();
  for (int round = 0; round < rounds; ++round) {
    for (const auto& range : ranges) {
      buffer.resize(range.end - range.start);
      std::size_t done = 0;
      while (done < buffer.size()) {
        const ssize_t n = ::pread(fd, buffer.data() + done, buffer.size() - done,
                                  static_cast<off_t>(range.start + done));
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
      }
    }
  }
  const double total = millis_since(start);
  ::close(fd);
  return total / (rounds * static_cast<double>(ranges.size()));
}

void measure(const char* name, const fs::path& path, LogCodec codec) {
  LogIndexCache cache;
  auto entry = log_index_cache_entry(cache, path, codec);
  if (!entry) {
    std::fprintf(stderr, "%s: %s\n", name, entry.error().message().c_str());
    return;
  }
  const auto before = memory_kib();
  auto start = Clock::now();
  auto indexed = refresh_log_index(**entry);
  const double index_ms = millis_since(start);
  if (!indexed) {
    std::fprintf(stderr, "%s: %s\n", name, indexed.error().message().c_str());
    return;
  }
  start = Clock::now();
  auto first = read_log_window(**entry, LogWindowAction::tail, 0, 1'000, 1, codec, kShellWindowBytes, std::nullopt);
  const double first_ms = millis_since(start);
  if (!first) {
    std::fprintf(stderr, "%s: %s\n", name, first.error().message().c_str());
    return;
  }
  const auto after_index = memory_kib();

  // Page from the tail towards the start, as a viewer scrolling up does.
  const int pages = 50;
  std::uint64_t cursor = first->start;
  std::vector<Range> ranges;
  std::size_t records = 0;
  start = Clock::now();
  for (int i = 0; i < pages; ++i) {
    auto page = read_log_window(**entry, LogWindowAction::older, cursor, 1'000, 1'000, codec, kShellWindowBytes,
                                first->generation);
    if (!page || page->records.empty()) break;
    cursor = page->start;
    ranges.push_back({page->records.front().raw.byte_start, page->records.back().raw.byte_end});
    records += page->records.size();
  }
  const double page_ms = millis_since(start) / static_cast<double>(ranges.size());
  const auto after = memory_kib();
  std::uint64_t bytes = 0;
  for (const auto& range : ranges) bytes += range.end - range.start;
  const std::uint64_t window_bytes = bytes / ranges.size();
  const double pread_ms = pread_millis(path, ranges, 20);
  const double tail_ms = process_millis({"tail", "-c", std::to_string(window_bytes), path.string()}, 200);
  const double true_ms = process_millis({"true"}, 200);

  std::printf("%s: %llu records, %.1f MB\n", name, static_cast<unsigned long long>(first->total),
              static_cast<double>(fs::file_size(path)) / 1e6);
  std::printf("  indexing the whole log: %.1f ms; first window: %.1f ms\n", index_ms, first_ms);
  std::printf("  window read: %.3f ms for %zu records, %llu log bytes (mean of %zu pages)\n", page_ms,
              records / ranges.size(), static_cast<unsigned long long>(window_bytes), ranges.size());
  std::printf("  floor, pread of the same byte ranges in process: %.3f ms (window read %.1fx)\n", pread_ms,
              page_ms / pread_ms);
  std::printf("  floor, tail -c of as many bytes as a process: %.3f ms, of which starting a process (true) %.3f ms\n",
              tail_ms, true_ms);
  std::printf("  memory: rss %ld KiB before, %ld after indexing, %ld after paging; peak %ld KiB\n", before.first,
              after_index.first, after.first, after.second);
}

}  // namespace

int main(int argc, char** argv) {
  const fs::path dir = argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path() / "velmor-log-bench";
  fs::create_directories(dir);
  const fs::path wide = dir / "wide.log";
  const fs::path small = dir / "small.jsonl";
  write_log(wide, 12'800, [](std::size_t i) {
    std::string line = "record " + std::to_string(i) + " ";
    line.resize(8'191, 'w');
    return line + "\n";
  });
  write_log(small, 1'000'000, [](std::size_t i) {
    return "{\"seq\":" + std::to_string(i) + ",\"level\":\"info\",\"msg\":\"request served\"}\n";
  });
  const fs::path frames = dir / "frames.msgpack";
  write_log(frames, 12'800, [](std::size_t i) {
    std::string frame;
    msgpack::Writer writer(frame);
    writer.map_header(2);
    writer.str("seq");
    writer.unsigned_integer(i);
    writer.str("data");
    writer.str(std::string(8'192 - 20, 'm'));
    return frame;
  });
  measure("100 MB of 8 KiB text records", wide, LogCodec::text);
  measure("a million small JSON records", small, LogCodec::json);
  measure("100 MB of 8 KiB MessagePack frames", frames, LogCodec::messagepack);
  fs::remove_all(dir);
  return 0;
}
