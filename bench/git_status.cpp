// Status of a generated 50,000-file repository (200 files modified, 200 untracked, index refreshed):
// the status listing alone and git_snapshot in this process (the whole tree listed, one more file
// changed since the last read, nothing changed) beside `git status --porcelain=v2 -uall` run as a process. The ratio is the CLI's
// time over ours (above 1: ours is faster). Run by hand:
//   ninja -C build git_status_bench && build/server/src/framework_services/git_provider/git_status_bench [directory]
// A directory given is reused when it already holds the repository.

#include <cstdlib>
#include <fstream>
#include <thread>

#include "framework_services/git_provider/git_status.hpp"
#include "git_bench_support.hpp"

using namespace zov;
using namespace zov::bench;
namespace fs = std::filesystem;

namespace {

constexpr int kFiles = 50000;
constexpr int kPerDirectory = 100;

std::string file_name(int i) {
  return "d" + std::to_string(i / kPerDirectory) + "/file" + std::to_string(i % kPerDirectory) + ".txt";
}

void generate(const fs::path& repo) {
  fs::create_directories(repo);
  run_in(repo, {"/usr/bin/git", "init", "-q", "-b", "main"});
  const auto stream = repo.parent_path() / "status-import.txt";
  {
    std::ofstream out(stream, std::ios::binary);
    out << "commit refs/heads/main\ncommitter Bench <b@x> 1 +0000\ndata 4\nbase\n";
    for (int i = 0; i < kFiles; ++i) {
      const std::string content = "file " + std::to_string(i) + "\nsome content to hash\n";
      out << "M 100644 inline " << file_name(i) << "\ndata " << content.size() << "\n" << content;
    }
  }
  run_in(repo, {"/usr/bin/git", "fast-import", "--quiet"}, "/dev/null", stream.string());
  fs::remove(stream);
  run_in(repo, {"/usr/bin/git", "checkout", "-q", "-f", "main"});
  for (int i = 0; i < 200; ++i) std::ofstream(repo / file_name(i * 250), std::ios::app) << "modified\n";
  for (int i = 0; i < 200; ++i) {
    fs::create_directories(repo / ("new" + std::to_string(i % 20)));
    std::ofstream(repo / ("new" + std::to_string(i % 20)) / ("untracked" + std::to_string(i) + ".txt")) << "new\n";
  }
  // Past the racy second, then one status writes the refreshed index.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  run_in(repo, {"/usr/bin/git", "status", "--porcelain"});
}

}  // namespace

int main(int argc, char** argv) {
  const fs::path base = argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path() / ("zov-git-status-bench-" + std::to_string(getpid()));
  const fs::path repo = base / "repo";
  const bool reuse = fs::exists(repo / ".git");
  if (!reuse) generate(repo);
  setenv("GIT_CONFIG_NOSYSTEM", "1", 1);

  server::records::GitSnapshotRequest request;
  request.root = repo.string();
  std::size_t listed = 0;
  const auto snapshot = [&] {
    auto snapshot = server::git::git_snapshot(request);
    listed = snapshot->unstaged.size() + snapshot->untracked.size();
  };
  // The index's times moved: the whole tree is watched anew and listed, as on a first read.
  const auto index_moved = [&] { fs::last_write_time(repo / ".git/index", fs::file_time_type::clock::now()); };
  int round = 0;
  const auto one_changed = [&] { std::ofstream(repo / file_name(1 + round++), std::ios::app) << "again\n"; };
  const double whole = median_ms(15, snapshot, index_moved);
  const double changed = median_ms(15, snapshot, one_changed);
  const double same = median_ms(15, snapshot);
  // The listing alone, nothing kept: what every snapshot paid before the kept listing (after
  // the snapshots, which start libgit2).
  const double listing = median_ms(15, [&] {
    git_repository* raw = nullptr;
    if (git_repository_open(&raw, repo.c_str()) != 0) std::abort();
    server::git::RepositoryHandle opened(raw);
    listed = server::git::collect_git_statuses(opened.get(), "all").statuses.size();
  });
  const double cli = median_ms(15, [&] { run_in(repo, {"/usr/bin/git", "status", "--porcelain=v2", "-uall"}); });
  std::printf("repository: %zu changed paths listed (%s)\n", listed, repo.c_str());
  print_row("status listing, nothing kept", listing, "git status --porcelain=v2 -uall", cli);
  print_row("git_snapshot, the index moved (whole tree)", whole, "git status --porcelain=v2 -uall", cli);
  print_row("git_snapshot, one more file changed", changed, "git status --porcelain=v2 -uall", cli);
  print_row("git_snapshot, nothing changed", same, "git status --porcelain=v2 -uall", cli);
  if (argc <= 1) fs::remove_all(base);
  return 0;
}
