/*
 * Runs the private-file helpers on real files in a fresh temporary folder and compares the
 * permission bits they leave behind. The fixture clears the process umask for each test and puts
 * it back afterwards, so a mode seen on disk comes from the helper or from the test's own setup.
 * The tests cover creating folders, narrowing a tree or a single entry, links that point outside,
 * and files of another user.
 */
#include "zov/core/private_files.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>

#include "zov/core/crypto.hpp"

namespace zov {
namespace {

namespace fs = std::filesystem;

class PrivateFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // The random part keeps test processes that run at the same time out of each other's folders.
    dir_ = fs::temp_directory_path() / ("zov-private-" + *random_hex(8));
    fs::create_directory(dir_);
    umask_ = ::umask(0);  // the widest: only the modes the helpers ask for remain
  }
  void TearDown() override {
    ::umask(umask_);
    fs::remove_all(dir_);
  }

  static mode_t mode_of(const fs::path& path) {
    // lstat reports on a link itself, where stat would report on its target.
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    // Keeps the permission bits together with setuid, setgid and sticky, and drops the file type,
    // so a sticky folder compares as 01700.
    return st.st_mode & 07777;
  }

  static void file(const fs::path& path, mode_t mode) {
    std::ofstream(path) << "{}";
    // Set explicitly, since under the cleared umask a new file starts out as 0666.
    fs::permissions(path, fs::perms(mode));
  }

  fs::path dir_;
  mode_t umask_ = 022;
};

TEST_F(PrivateFiles, MissingFoldersAreMadePrivateAndExistingOnesStay) {
  fs::create_directory(dir_ / "there");
  fs::permissions(dir_ / "there", fs::perms(0755));
  EXPECT_EQ(create_private_directories(dir_ / "there" / "a" / "b"), 0);
  // Repeating the call on folders that already exist must succeed as well.
  EXPECT_EQ(create_private_directories(dir_ / "there" / "a" / "b"), 0);
  EXPECT_EQ(mode_of(dir_ / "there"), 0755);
  EXPECT_EQ(mode_of(dir_ / "there" / "a"), 0700);
  EXPECT_EQ(mode_of(dir_ / "there" / "a" / "b"), 0700);
  file(dir_ / "file", 0644);
  // A file in the way is reported as an errno value, whether it is the last component or one in
  // the middle.
  EXPECT_EQ(create_private_directories(dir_ / "file"), ENOTDIR);
  EXPECT_EQ(create_private_directories(dir_ / "file" / "below"), ENOTDIR);
}

TEST_F(PrivateFiles, WhatWasLeftOpenIsNarrowedAndLinksLeadNowhere) {
  struct Entry {
    const char* rel;
    bool folder;
    mode_t before;
    mode_t after;
  };
  // As an earlier version left them, and as they must be after.
  const Entry left[] = {
      {"framework", true, 0755, 0700},          {"framework/settings.json", false, 0644, 0600},
      {"framework/deep", true, 0775, 0700},     {"framework/deep/tool.sh", false, 0755, 0700},
      {"framework/private", false, 0600, 0600}, {"framework/read-only", false, 0444, 0400},
      {"framework/sticky", true, 01777, 01700},
      // A folder closed to others hides what it holds: it is not walked.
      {"framework/pending", true, 0700, 0700},  {"framework/pending/record", false, 0644, 0644},
  };
  const fs::path outside = dir_ / "project";
  fs::create_directories(outside / "folder");
  file(outside / "linked.txt", 0644);
  file(outside / "folder" / "inner.txt", 0644);
  fs::permissions(outside / "folder", fs::perms(0755));
  for (const auto& entry : left) {
    if (entry.folder)
      fs::create_directory(dir_ / entry.rel);
    else
      file(dir_ / entry.rel, entry.before);
  }
  // Modes go on only after everything has been created, and in reverse order, so that entries are
  // handled before the folder that holds them. Until then the folders have the 0777 that the
  // cleared umask gives them.
  for (auto entry = std::rbegin(left); entry != std::rend(left); ++entry)
    fs::permissions(dir_ / entry->rel, fs::perms(entry->before));
  fs::create_symlink(outside / "linked.txt", dir_ / "framework" / "file-link");
  fs::create_directory_symlink(outside / "folder", dir_ / "framework" / "folder-link");

  std::size_t expected = 0;
  // The expected result is the number of entries whose mode changes, here six: framework,
  // settings.json, deep, tool.sh, read-only and sticky. The links add nothing to it.
  for (const auto& entry : left) expected += entry.before != entry.after ? 1 : 0;
  EXPECT_EQ(narrow_tree_to_owner(dir_ / "framework"), expected);
  for (const auto& entry : left) EXPECT_EQ(mode_of(dir_ / entry.rel), entry.after) << entry.rel;
  EXPECT_EQ(mode_of(outside / "linked.txt"), 0644);
  EXPECT_EQ(mode_of(outside / "folder"), 0755);
  EXPECT_EQ(mode_of(outside / "folder" / "inner.txt"), 0644);
  // A second pass finds nothing left to narrow, so the count is of changes and not of entries
  // visited.
  EXPECT_EQ(narrow_tree_to_owner(dir_ / "framework"), 0u);
  // Neither form follows a link named as the root or the entry.
  EXPECT_EQ(narrow_tree_to_owner(dir_ / "framework" / "folder-link"), 0u);
  EXPECT_FALSE(narrow_to_owner(dir_ / "framework" / "file-link"));
  EXPECT_EQ(mode_of(outside / "linked.txt"), 0644);
  EXPECT_EQ(narrow_tree_to_owner(dir_ / "missing"), 0u);
  // One entry alone: the folder narrows, what it holds stays.
  fs::create_directory(dir_ / "root");
  file(dir_ / "root" / "inside", 0644);
  fs::permissions(dir_ / "root", fs::perms(0755));
  EXPECT_TRUE(narrow_to_owner(dir_ / "root"));
  // The return value tells whether the mode was changed, hence false the second time.
  EXPECT_FALSE(narrow_to_owner(dir_ / "root"));
  EXPECT_EQ(mode_of(dir_ / "root"), 0700);
  EXPECT_EQ(mode_of(dir_ / "root" / "inside"), 0644);
}

TEST_F(PrivateFiles, WhatAnotherUserOwnsIsLeftAsItIs) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a file to another user needs root";
  fs::create_directory(dir_ / "framework");
  file(dir_ / "framework" / "theirs.json", 0644);
  // Without the new owner the checks below would prove nothing, so a failure ends the test here.
  ASSERT_EQ(::chown((dir_ / "framework" / "theirs.json").c_str(), 65534, 65534), 0);
  fs::permissions(dir_ / "framework", fs::perms(0700));
  EXPECT_EQ(narrow_tree_to_owner(dir_ / "framework"), 0u);
  EXPECT_EQ(mode_of(dir_ / "framework" / "theirs.json"), 0644);
}

}  // namespace
}  // namespace zov
