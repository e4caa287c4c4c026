// Staging many new files: git_stage in this process, given every file's path as the explorer's
// "stage all" sends them, beside `git add -A` run as a process on a twin repository. Each round
// makes both repositories afresh (one commit, then the new files of 20 lines, 100 to a folder), so
// neither finds its objects already written. The ratio is the CLI's time over ours (above 1: ours
// is faster; the goal is 0.5 or more). Run by hand:
//   ninja -C build git_stage_bench && build/server/src/framework_services/git_provider/git_stage_bench [rounds] [files...]
// Defaults: 3 rounds of 3,000 and of 30,000 files.

#include <cstdlib>
#include <fstream>

#include "framework_services/git_provider/git_mutations.hpp"
#include "git_bench_support.hpp"

using namespace zov;
using namespace zov::bench;
namespace fs = std::filesystem;

namespace {

std::string file_name(int i) { return "d" + std::to_string(i / 100) + "/file" + std::to_string(i % 100) + ".txt"; }

// A repository with one commit and `files` new files; their paths.
std::vector<std::string> generate(const fs::path& repo, int files) {
  fs::remove_all(repo);
  fs::create_directories(repo);
  run_in(repo, {"/usr/bin/git", "init", "-q", "-b", "main"});
  std::ofstream(repo / "README") << "base\n";
  run_in(repo, {"/usr/bin/git", "add", "README"});
  run_in(repo, {"/usr/bin/git", "-c", "user.name=Bench", "-c", "user.email=b@x", "commit", "-q", "-m", "base"});
  std::vector<std::string> paths;
  for (int i = 0; i < files; ++i) {
    paths.push_back(file_name(i));
    if (i % 100 == 0) fs::create_directories(repo / ("d" + std::to_string(i / 100)));
    std::ofstream out(repo / paths.back());
    for (int line = 0; line < 20; ++line) out << "file " << i << " line " << line << " with some text to hash\n";
  }
  return paths;
}

double time_ms(const std::function<void()>& job) {
  const auto start = Clock::now();
  job();
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double median(std::vector<double> times) {
  std::ranges::sort(times);
  return times[times.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 3;
  std::vector<int> sizes;
  for (int i = 2; i < argc; ++i) sizes.push_back(std::atoi(argv[i]));
  if (sizes.empty()) sizes = {3000, 30000};
  setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
  const fs::path base = fs::temp_directory_path() / ("zov-git-stage-bench-" + std::to_string(getpid()));
  const fs::path ours_repo = base / "ours";
  const fs::path cli_repo = base / "cli";

  for (const int files : sizes) {
    std::vector<double> ours;
    std::vector<double> cli;
    for (int round = 0; round < rounds; ++round) {
      server::records::GitProviderRequest request;
      request.root = ours_repo.string();
      request.paths = generate(ours_repo, files);
      generate(cli_repo, files);
      ours.push_back(time_ms([&] {
        auto staged = server::git::git_stage(request);
        if (!staged) std::fprintf(stderr, "git_stage failed: %s\n", staged.error().message().c_str());
      }));
      cli.push_back(time_ms([&] { run_in(cli_repo, {"/usr/bin/git", "add", "-A"}); }));
    }
    const std::string name = "git_stage, " + std::to_string(files) + " new files";
    print_row(name.c_str(), median(ours), "git add -A", median(cli));
  }
  fs::remove_all(base);
  return 0;
}
