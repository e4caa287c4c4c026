// History of a generated repository of 100,000 commits with merges: a session's open (the graph
// snapshot) plus its first page of 100, and every page of 500, beside `git log --topo-order -n 100`,
// the whole `git log --topo-order` and `git log --graph`, each run as a process with its output
// thrown away. Ratios are the CLI's time over ours (above 1: ours is faster). Run by hand:
//   ninja -C build git_history_bench && build/server/src/framework_services/git_provider/git_history_bench [directory]
// A directory given is reused when it already holds the repository.

#include <atomic>
#include <fstream>

#include "framework_services/history/history_graph.hpp"
#include "git_bench_support.hpp"

using namespace zov;
using namespace zov::bench;
namespace fs = std::filesystem;
namespace git = zov::server::git;

namespace {

constexpr int kCommits = 100000;

// main advances; every tenth commit is a merge of a one-commit side branch.
void generate(const fs::path& repo) {
  fs::create_directories(repo);
  run_in(repo, {"/usr/bin/git", "init", "-q", "-b", "main"});
  const auto stream = repo.parent_path() / "history-import.txt";
  {
    std::ofstream out(stream, std::ios::binary);
    int mark = 0;
    int written = 0;
    int main_mark = 0;
    auto commit = [&](const char* ref, int parent, int merge_parent, const std::string& file) {
      ++mark;
      ++written;
      const std::string message = "commit " + std::to_string(written);
      out << "commit " << ref << "\nmark :" << mark << "\ncommitter Bench <b@x> " << (100000 + written)
          << " +0000\ndata " << message.size() << "\n" << message << "\n";
      if (parent) out << "from :" << parent << "\n";
      if (merge_parent) out << "merge :" << merge_parent << "\n";
      const std::string content = std::to_string(written) + "\n";
      out << "M 100644 inline " << file << "\ndata " << content.size() << "\n" << content;
      return mark;
    };
    while (written < kCommits) {
      if (written % 10 == 9 && main_mark) {
        const int side = commit("refs/heads/side", main_mark, 0, "side.txt");
        main_mark = commit("refs/heads/main", main_mark, side, "main.txt");
      } else {
        main_mark = commit("refs/heads/main", main_mark, 0, "main.txt");
      }
    }
  }
  run_in(repo, {"/usr/bin/git", "fast-import", "--quiet"}, "/dev/null", stream.string());
  fs::remove(stream);
  run_in(repo, {"/usr/bin/git", "checkout", "-q", "-f", "main"});
}

git::RepositoryHandle open(const fs::path& repo) {
  git::ensure_libgit2();
  git_repository* raw = nullptr;
  git_repository_open(&raw, repo.c_str());
  return git::RepositoryHandle(raw);
}

}  // namespace


int main(int argc, char** argv) {
  const fs::path base = argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path() / ("zov-git-history-bench-" + std::to_string(getpid()));
  const fs::path repo = base / "repo";
  if (!fs::exists(repo / ".git")) generate(repo);
  std::atomic<bool> cancel{false};

  std::size_t first_page = 0;
  const double open_first = median_ms(5, [&] {
    auto handle = open(repo);
    auto reader = server::history::build_history_snapshot(handle.get(), cancel);
    first_page = server::history::build_history_page(*reader, 100, cancel)->commits.size();
  });
  std::size_t total = 0;
  const double all_pages = median_ms(3, [&] {
    auto handle = open(repo);
    auto reader = server::history::build_history_snapshot(handle.get(), cancel);
    total = 0;
    while (true) {
      auto page = server::history::build_history_page(*reader, 500, cancel);
      total += page->commits.size();
      if (page->complete) break;
    }
  });
  const double log_first = median_ms(5, [&] {
    run_in(repo, {"/usr/bin/git", "log", "--topo-order", "-n", "100", "--format=%H %P %an %ct %s"});
  });
  const double log_all = median_ms(3, [&] {
    run_in(repo, {"/usr/bin/git", "log", "--topo-order", "--all", "--format=%H %P %an %ct %s"});
  });
  const double log_graph = median_ms(3, [&] { run_in(repo, {"/usr/bin/git", "log", "--graph", "--all", "--oneline"}); });
  std::printf("repository: %zu commits walked, first page %zu (%s)\n", total, first_page, repo.c_str());
  print_row("open + first page of 100", open_first, "git log --topo-order -n 100", log_first);
  print_row("all pages of 500", all_pages, "git log --topo-order (whole)", log_all);
  print_row("all pages of 500", all_pages, "git log --graph (whole)", log_graph);
  if (argc <= 1) fs::remove_all(base);
  return 0;
}
