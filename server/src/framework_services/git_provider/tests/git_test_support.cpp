#include "git_test_support.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <sstream>

namespace zov::server::git::testing {
namespace {

fs::path make_temp_dir(const char* prefix) {
  const char* tmp = getenv("TMPDIR");
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/" + prefix + "XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  return fs::canonical(pattern);
}

// Set before any test touches libgit2, which reads HOME once when it starts.
struct PrivateHome {
  fs::path dir;
  PrivateHome() : dir(make_temp_dir("zov-git-test-home-")) {
    setenv("HOME", dir.c_str(), 1);
    setenv("XDG_CONFIG_HOME", (dir / ".config").c_str(), 1);
    setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
    setenv("GIT_AUTHOR_NAME", "Test Author", 1);
    setenv("GIT_AUTHOR_EMAIL", "author@example.com", 1);
    setenv("GIT_COMMITTER_NAME", "Test Committer", 1);
    setenv("GIT_COMMITTER_EMAIL", "committer@example.com", 1);
    unsetenv("GIT_DIR");
    unsetenv("GIT_WORK_TREE");
    unsetenv("SSH_AUTH_SOCK");
    fs::create_directories(dir / ".config");
    fs::create_directories(dir / "no-system-config");
    ensure_libgit2();
    // The CLI skips /etc/gitconfig through GIT_CONFIG_NOSYSTEM; libgit2 is pointed at an empty place.
    git_libgit2_opts(GIT_OPT_SET_SEARCH_PATH, GIT_CONFIG_LEVEL_SYSTEM, (dir / "no-system-config").c_str());
    git_libgit2_opts(GIT_OPT_SET_SEARCH_PATH, GIT_CONFIG_LEVEL_PROGRAMDATA, (dir / "no-system-config").c_str());
  }
  ~PrivateHome() {
    std::error_code ignored;
    fs::remove_all(dir, ignored);
  }
};

PrivateHome& private_home() {
  static PrivateHome home;
  return home;
}

// Starts the private HOME before main runs any test.
const bool kHomeReady = (private_home(), true);

}  // namespace

fs::path test_home() { return private_home().dir; }

TempDir::TempDir() : path_(make_temp_dir("zov-git-test-")) {}

TempDir::~TempDir() {
  std::error_code ignored;
  fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ignored);
  fs::remove_all(path_, ignored);
}

zov::testing::ProcessResult git_result(const fs::path& dir, const std::vector<std::string>& args) {
  std::vector<std::string> argv{"/usr/bin/git", "-C", dir.string()};
  argv.insert(argv.end(), args.begin(), args.end());
  return zov::testing::run_process(argv);
}

std::string git(const fs::path& dir, const std::vector<std::string>& args) {
  auto result = git_result(dir, args);
  std::string joined;
  for (const auto& arg : args) joined += " " + arg;
  EXPECT_EQ(result.exit_code, 0) << "git" << joined << " in " << dir;
  return result.output;
}

std::string sh(const fs::path& dir, const std::string& script) {
  auto result = zov::testing::run_process({"/bin/sh", "-c", "cd \"$0\" && " + script, dir.string()});
  EXPECT_EQ(result.exit_code, 0) << script;
  return result.output;
}

void write_file(const fs::path& path, std::string_view content) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void init_repo(const fs::path& dir) {
  fs::create_directories(dir);
  git(dir, {"init", "-q", "-b", "main"});
}

std::string commit_all(const fs::path& repo, const std::string& message) {
  git(repo, {"add", "-A"});
  git(repo, {"commit", "-q", "--allow-empty", "-m", message});
  return rev_parse(repo, "HEAD");
}

std::string rev_parse(const fs::path& repo, const std::string& rev) {
  auto out = git(repo, {"rev-parse", "--verify", "-q", rev});
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

void expect_fsck(const fs::path& repo) {
  auto result = git_result(repo, {"fsck", "--full", "--no-progress"});
  EXPECT_EQ(result.exit_code, 0) << "git fsck --full failed in " << repo << ": " << result.output;
}

GitProviderRequest request_at(const fs::path& root) {
  GitProviderRequest request;
  request.root = root.string();
  return request;
}

std::vector<std::string> split_nul(const std::string& text) {
  std::vector<std::string> out;
  std::string item;
  for (const char c : text) {
    if (c == '\0') {
      if (!item.empty()) out.push_back(item);
      item.clear();
    } else {
      item += c;
    }
  }
  if (!item.empty()) out.push_back(item);
  return out;
}

std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) out.push_back(line);
  return out;
}

}  // namespace zov::server::git::testing
