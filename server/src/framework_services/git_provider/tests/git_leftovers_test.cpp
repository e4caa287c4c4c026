#include "framework_services/git_provider/git_leftovers.hpp"

#include <gtest/gtest.h>

#include "git_test_support.hpp"

namespace zov::server::git {
namespace {

using namespace testing;

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename());
  std::ranges::sort(names);
  return names;
}

// Only files named as libgit2 names its temporaries, where it writes them, older than this process
// and this user's go; from a linked worktree, those of the repository it shares.
TEST(GitLeftovers, OnlyLibgit2sOwnTemporariesOlderThanTheProcessGo) {
  TempDir dir;
  const fs::path repo = dir / "repo";
  init_repo(repo);
  write_file(repo / "a.txt", "a\n");
  commit_all(repo, "first");
  const fs::path objects = repo / ".git/objects";
  const std::string loose_dir = names_in(objects).front();  // one of the two-digit folders
  auto put = [&](const fs::path& path, std::chrono::seconds age) {
    write_file(path, "partial");
    fs::last_write_time(path, fs::file_time_type::clock::now() - age);
  };
  const auto hour = std::chrono::seconds(3600);
  put(objects / "tmp_object_git2_0123456789abcdef", hour);        // goes
  put(objects / "pack/pack_git2_fedcba9876543210", hour);         // goes
  put(objects / "tmp_object_git2_00000000000000aa", -hour);       // a write begun after this process
  put(objects / "tmp_object_git2_0123456789ABCDEF", hour);        // not libgit2's name
  put(objects / "tmp_object_git2_0123456789abcde", hour);
  put(objects / "tmp_object_git2_0123456789abcdef0", hour);
  put(objects / "tmp_object_git2_0123456789abcdef.keep", hour);
  put(objects / "pack_git2_fedcba9876543210", hour);              // not where libgit2 puts it
  put(objects / "pack/tmp_object_git2_0123456789abcdef", hour);
  put(objects / loose_dir / "tmp_object_git2_0123456789abcdef", hour);
  fs::create_directory(objects / "tmp_object_git2_1111111111111111");
  fs::create_symlink(repo / "a.txt", objects / "tmp_object_git2_2222222222222222");
  const auto theirs = objects / "tmp_object_git2_3333333333333333";
  put(theirs, hour);
  const bool chowned = ::lchown(theirs.c_str(), 65534, 65534) == 0;  // another user's, where one can be made
  if (!chowned) fs::remove(theirs);

  git(repo, {"worktree", "add", "-q", (dir / "linked").string()});
  EXPECT_EQ(remove_libgit2_leftovers(dir / "linked"), 2u);
  std::vector<std::string> kept{"info",
                                "pack",
                                "pack_git2_fedcba9876543210",
                                "tmp_object_git2_00000000000000aa",
                                "tmp_object_git2_0123456789ABCDEF",
                                "tmp_object_git2_0123456789abcde",
                                "tmp_object_git2_0123456789abcdef.keep",
                                "tmp_object_git2_0123456789abcdef0",
                                "tmp_object_git2_1111111111111111",
                                "tmp_object_git2_2222222222222222",
                                "tmp_object_git2_3333333333333333"};
  if (!chowned) std::erase(kept, "tmp_object_git2_3333333333333333");
  auto left = names_in(objects);
  std::erase_if(left, [](const std::string& name) { return name.size() == 2; });  // the loose objects' folders
  EXPECT_EQ(left, kept);
  EXPECT_EQ(names_in(objects / "pack"), std::vector<std::string>{"tmp_object_git2_0123456789abcdef"});
  EXPECT_TRUE(fs::exists(objects / loose_dir / "tmp_object_git2_0123456789abcdef"));
  EXPECT_EQ(remove_libgit2_leftovers(dir / "nowhere"), 0u);
  expect_fsck(repo);
}

}  // namespace
}  // namespace zov::server::git
