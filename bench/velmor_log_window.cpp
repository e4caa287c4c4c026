// Velmor log windows: the first indexing of a log, then the time and memory of window reads, beside
// `tail -c` of the same bytes as the floor. Two logs: 100 MB of 8 KiB text records, and a million
// small JSON records. Run by hand:
//   ninja -C build velmor_log_window_bench && build/velmor/velmor_log_window_bench [directory]

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "velmor/log_window.hpp"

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

double tail_floor_millis(const fs::path& path, std::uint64_t bytes, int runs) {
  const std::string command = "tail -c " + std::to_string(bytes) + " '" + path.string() + "' > /dev/null";
  const auto start = Clock::now();
  for (int i = 0; i < runs; ++i)
    if (std::system(command.c_str()) != 0) std::fprintf(stderr, "tail failed\n");
  return millis_since(start) / runs;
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
  std::uint64_t bytes = 0;
  std::size_t records = 0;
  start = Clock::now();
  for (int i = 0; i < pages; ++i) {
    auto page = read_log_window(**entry, LogWindowAction::older, cursor, 1'000, 1'000, codec, kShellWindowBytes,
                                first->generation);
    if (!page || page->records.empty()) break;
    cursor = page->start;
    bytes += page->records.back().raw.byte_end - page->records.front().raw.byte_start;
    records += page->records.size();
  }
  const double page_ms = millis_since(start) / pages;
  const auto after = memory_kib();
  const std::uint64_t window_bytes = bytes / pages;
  const double floor_ms = tail_floor_millis(path, window_bytes, 20);

  std::printf("%s: %llu records, %.1f MB\n", name, static_cast<unsigned long long>(first->total),
              static_cast<double>(fs::file_size(path)) / 1e6);
  std::printf("  first window (indexes the whole log): %.1f ms\n", first_ms);
  std::printf("  window read: %.2f ms for %zu records, %llu log bytes; tail -c of those bytes: %.2f ms (%.1fx)\n",
              page_ms, records / pages, static_cast<unsigned long long>(window_bytes), floor_ms, page_ms / floor_ms);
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
  measure("100 MB of 8 KiB text records", wide, LogCodec::text);
  measure("a million small JSON records", small, LogCodec::json);
  fs::remove_all(dir);
  return 0;
}
