// One search per process, for bench/search_compare.sh to time beside ripgrep.
//
//   search_compare_bench content <root> <threads> [-s] [-e] [-w] [-g glob] [-x glob] [--no-ignore] <query>
//       the content search through run_search_benchmark (with one thread... 64 it takes the
//       parallel, paged form; a query holding "\n" the multi-line form); prints
//       "files <files with matches> matches <matches>"
//   search_compare_bench walk <root> <threads>
//       the walker alone (sequential with 1 thread); prints "files <regular files walked>"
//   search_compare_bench names <root> <query>
//       file search by name; prints "found <entries>"

#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "framework_services/search/file_search.hpp"
#include "framework_services/search/search_benchmark.hpp"

namespace {

using namespace zov::server;

int usage() {
  std::fputs("usage: search_compare_bench content|walk|names <root> ...\n", stderr);
  return 2;
}

// "\n" in a query given on the command line stands for a line break.
std::string unescape(std::string text) {
  for (std::size_t at = text.find("\\n"); at != std::string::npos; at = text.find("\\n", at + 1)) text.replace(at, 2, "\n");
  return text;
}

int content(int argc, char** argv) {
  records::SearchBenchmarkRunRequest request;
  request.root = argv[2];
  request.mode = "oneShot";
  records::SearchBenchmarkCase run;
  run.search_threads = std::stoull(argv[3]);
  for (int i = 4; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "-s") {
      run.is_case_sensitive = true;
    } else if (arg == "-e") {
      run.is_regex = true;
    } else if (arg == "-w") {
      run.is_whole_words = true;
    } else if (arg == "--no-ignore") {
      run.use_ignore_files = false;
    } else if (arg == "-g" && i + 1 < argc) {
      run.include_patterns.push_back(argv[++i]);
    } else if (arg == "-x" && i + 1 < argc) {
      run.exclude_patterns.push_back(argv[++i]);
    } else {
      run.query = unescape(arg);
    }
  }
  request.cases = {run};
  const auto suite = search::run_search_benchmark(request);
  if (!suite) {
    std::fprintf(stderr, "search failed: %s\n", suite.error().message.c_str());
    return 1;
  }
  const auto& result = suite->cases.at(0);
  if (result.status != "ok") {
    std::fprintf(stderr, "case failed: %s\n", result.error.value_or("").c_str());
    return 1;
  }
  std::printf("files %llu matches %llu\n", static_cast<unsigned long long>(result.tarnik.files_matched),
              static_cast<unsigned long long>(result.tarnik.matches_found));
  if (result.tarnik.truncated_reason) std::fprintf(stderr, "truncated: %s\n", result.tarnik.truncated_reason->c_str());
  return 0;
}

class CountFiles : public zov::walk::WalkVisitor {
 public:
  explicit CountFiles(std::atomic<unsigned long long>& count) : count_(count) {}
  zov::walk::WalkState visit(const zov::walk::WalkEntry& entry) override {
    if (entry.type == zov::walk::FileType::file) count_.fetch_add(1, std::memory_order_relaxed);
    return zov::walk::WalkState::go_on;
  }

 private:
  std::atomic<unsigned long long>& count_;
};

int walk(char** argv) {
  const std::string root = argv[2];
  const auto threads = std::stoull(argv[3]);
  const auto options = search::search_walk_options(false, true);
  std::atomic<unsigned long long> count{0};
  if (threads <= 1) {
    CountFiles visitor(count);
    zov::walk::walk(root, options, visitor);
  } else {
    zov::walk::walk_parallel(root, options, threads, [&] { return std::make_unique<CountFiles>(count); });
  }
  std::printf("files %llu\n", count.load());
  return 0;
}

int names(char** argv) {
  records::SearchFilesRequest request;
  request.root = argv[2];
  request.query = argv[3];
  request.max_results = 10000;
  const auto result = search::search_files(request, {});
  if (!result) return 1;
  std::printf("found %zu\n", result->items.size());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) return usage();
  if (std::strcmp(argv[1], "content") == 0 && argc >= 5) return content(argc, argv);
  if (std::strcmp(argv[1], "walk") == 0) return walk(argv);
  if (std::strcmp(argv[1], "names") == 0) return names(argv);
  return usage();
}
