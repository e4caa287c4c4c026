#include "framework_services/text_edits/disk_edits.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include "temp_tree.hpp"
#include "zov/core/crypto.hpp"

namespace zov::server::text_edits {
namespace {

namespace fs = std::filesystem;
using records::DiskEditsRequest;

std::string outcome(const TextEditChecked<DiskEditsResult>& r) {
  return r ? "ok" : std::string(records::text_edit_code(r.error()));
}

DiskEditsRequest replace_all(const std::string& root, std::string path, const std::string& old_text, std::string new_text) {
  return {"DiskEditsRequest", 1, root, std::move(path), sha256_hex(old_text), {{0, old_text.size(), old_text, std::move(new_text)}}};
}

std::vector<std::string> temporaries(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.path().filename().string().starts_with(".tmp")) out.push_back(e.path().filename());
  }
  return out;
}

ino_t inode(const std::string& path) {
  struct stat st {};
  ::lstat(path.c_str(), &st);
  return st.st_ino;
}

TEST(DiskEdits, PathsAndFilesRefused) {
  zov::testing::TempTree t;
  for (const char* f : {"a.txt", "sub/a.txt", ".git/config", "sub/.git/HEAD", "readonly.txt", "hard.txt"}) t.file(f, "x");
  t.link("link.txt", "a.txt");
  t.link("linkdir", "sub");
  fs::create_hard_link(t.path("hard.txt"), t.path("hard2.txt"));
  ::mkfifo(t.path("fifo").c_str(), 0600);
  ::chmod(t.path("readonly.txt").c_str(), 0444);
  std::string exact(records::kMaxEditedTextBytes, 'e');
  t.file("exact.txt", exact);
  t.file("big.txt", exact + "e");
  t.file("nul.txt", std::string("a\0b", 3));
  t.file("latin.txt", "caf\xE9");
  struct Case {
    std::string path;
    std::string content;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"a.txt", "x", "ok"},
      {"sub//a.txt", "x", "ok"},
      {"sub/./a.txt", "x", "ok"},
      {"./a.txt", "x", "textEdit.invalidPath"},
      {"/a.txt", "x", "textEdit.invalidPath"},
      {"sub/../a.txt", "x", "textEdit.invalidPath"},
      {".git/config", "x", "textEdit.invalidPath"},
      {"sub/.git/HEAD", "x", "textEdit.invalidPath"},
      {"missing.txt", "x", "textEdit.invalidPath"},
      {"", "x", "textEdit.invalidPath"},
      {"link.txt", "x", "textEdit.invalidPath"},
      {"linkdir/a.txt", "x", "textEdit.invalidPath"},
      {"hard.txt", "x", "textEdit.invalidPath"},
      {"fifo", "x", "textEdit.invalidPath"},
      {"sub", "x", "textEdit.invalidPath"},
      {"readonly.txt", "x", "textEdit.io"},
      {"exact.txt", exact, "ok"},
      {"big.txt", exact + "e", "textEdit.limitExceeded"},
      {"nul.txt", std::string("a\0b", 3), "textEdit.unsupportedEncoding"},
      {"latin.txt", "caf\xE9", "textEdit.unsupportedEncoding"},
  };
  for (const auto& c : cases) {
    // A file at the size limit is edited within it.
    const std::string edited = c.content.size() < records::kMaxEditedTextBytes ? c.content + "!" : "!" + c.content.substr(1);
    auto request = replace_all(t.root(), c.path, c.content, edited);
    EXPECT_EQ(outcome(apply_disk_text_edits(request)), c.expected) << c.path;
    if (c.expected == "ok") t.file(c.path, c.content);  // back for the next case on it
  }
  // Read-only even when nothing would change.
  auto same = replace_all(t.root(), "readonly.txt", "x", "x");
  EXPECT_EQ(outcome(apply_disk_text_edits(same)), "textEdit.io");
  auto bad_root = replace_all(t.path("a.txt"), "a.txt", "x", "y");
  EXPECT_EQ(outcome(apply_disk_text_edits(bad_root)), "textEdit.invalidPath");
  auto stale = replace_all(t.root(), "a.txt", "other", "y");
  stale.edits = {};
  EXPECT_EQ(outcome(apply_disk_text_edits(stale)), "textEdit.staleContent");
  auto contract = replace_all(t.root(), "a.txt", "x", "y");
  contract.dto = "TextEditsRequest";
  EXPECT_EQ(outcome(apply_disk_text_edits(contract)), "textEdit.invalidContract");
  EXPECT_TRUE(temporaries(t.root()).empty());
}

TEST(DiskEdits, ReplacesDurablyKeepingTheMode) {
  zov::testing::TempTree t;
  t.file("dir/f.txt", "hello world\n");
  ::chmod(t.path("dir/f.txt").c_str(), 0640);
  const ino_t before = inode(t.path("dir/f.txt"));
  records::DiskEditsRequest request{"DiskEditsRequest", 1, t.root(), "dir//f.txt", sha256_hex("hello world\n"),
                                    {{6, 11, "world", "there"}}};
  auto result = apply_disk_text_edits(request);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->path, "dir//f.txt");
  EXPECT_TRUE(result->directory_synced);
  EXPECT_EQ(result->edit.content, "hello there\n");
  EXPECT_EQ(t.read("dir/f.txt"), "hello there\n");
  EXPECT_NE(inode(t.path("dir/f.txt")), before);
  EXPECT_EQ(fs::status(t.path("dir/f.txt")).permissions(), fs::perms(0640));
  EXPECT_TRUE(temporaries(t.path("dir")).empty());
  const auto json = *result->to_reply();
  EXPECT_EQ(json["edit"]["dto"], "TextEditsResult");
  EXPECT_EQ(json["directorySynced"], true);
}

TEST(DiskEdits, UnchangedContentWritesNothing) {
  zov::testing::TempTree t;
  t.file("f.txt", "same");
  const auto mtime = fs::last_write_time(t.path("f.txt"));
  const ino_t before = inode(t.path("f.txt"));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  auto result = apply_disk_text_edits(replace_all(t.root(), "f.txt", "same", "same"));
  ASSERT_TRUE(result);
  EXPECT_TRUE(result->directory_synced);
  EXPECT_FALSE(result->edit.changed);
  EXPECT_EQ(fs::last_write_time(t.path("f.txt")), mtime);
  EXPECT_EQ(inode(t.path("f.txt")), before);
}

TEST(DiskEdits, AChangeUnderneathIsStaleAndTheWritersContentStays) {
  struct Case {
    const char* name;
    bool before_recheck;  // else after the second read, just before the swap
    std::function<void(const zov::testing::TempTree&)> change;
    std::string expected_content;
  };
  auto write_in_place = [](const std::string& text) {
    return [text](const zov::testing::TempTree& t) {
      std::ofstream out(t.path("f.txt"), std::ios::binary | std::ios::trunc);
      out << text;
    };
  };
  auto touch = [](const zov::testing::TempTree& t) {
    const auto when = fs::last_write_time(t.path("f.txt")) + std::chrono::seconds(5);
    fs::last_write_time(t.path("f.txt"), when);
  };
  auto rename_over = [](const zov::testing::TempTree& t) {
    t.file("writer.tmp", "renamed in");
    fs::rename(t.path("writer.tmp"), t.path("f.txt"));
  };
  const std::vector<Case> cases = {
      {"new content before the re-check", true, write_in_place("writer"), "writer"},
      {"same content, new time, before the re-check", true, touch, "original"},
      {"renamed over before the re-check", true, rename_over, "renamed in"},
      {"new content after the re-check", false, write_in_place("late writer"), "late writer"},
      {"renamed over after the re-check", false, rename_over, "renamed in"},
  };
  for (const auto& c : cases) {
    zov::testing::TempTree t;
    t.file("f.txt", "original");
    DiskEditHooks hooks;
    auto change = [&] { c.change(t); };
    (c.before_recheck ? hooks.before_recheck : hooks.before_replace) = change;
    auto result = apply_disk_text_edits(replace_all(t.root(), "f.txt", "original", "ours"), hooks);
    EXPECT_EQ(outcome(result), "textEdit.staleContent") << c.name;
    EXPECT_EQ(t.read("f.txt"), c.expected_content) << c.name;
    EXPECT_TRUE(temporaries(t.root()).empty()) << c.name;
  }
}

TEST(DiskEdits, AConcurrentWriterNeverLosesItsWrite) {
  zov::testing::TempTree t;
  t.file("f.txt", "start");
  // The writer rewrites the file with numbered texts as fast as it can, in place and by rename.
  const std::string script =
      "import os, sys\n"
      "d, n = sys.argv[1], 0\n"
      "while not os.path.exists(os.path.join(d, 'stop')):\n"
      "    n += 1\n"
      "    if n % 2:\n"
      "        with open(os.path.join(d, 'f.txt'), 'w') as f: f.write('writer %d' % n)\n"
      "    else:\n"
      "        p = os.path.join(d, 'w.new')\n"
      "        with open(p, 'w') as f: f.write('writer %d' % n)\n"
      "        os.rename(p, os.path.join(d, 'f.txt'))\n";
  pid_t pid = -1;
  const std::string root = t.root();
  std::vector<char*> argv{const_cast<char*>("/usr/bin/python3"), const_cast<char*>("-c"), const_cast<char*>(script.c_str()),
                          const_cast<char*>(root.c_str()), nullptr};
  ASSERT_EQ(::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ), 0);
  int applied = 0, stale = 0;
  for (int i = 0; i < 300; ++i) {
    const std::string seen = t.read("f.txt");
    if (seen.empty() || seen.starts_with("ours")) continue;  // caught mid-write, or ours again
    const auto result = apply_disk_text_edits(replace_all(t.root(), "f.txt", seen, "ours " + std::to_string(i)));
    if (result) {
      ++applied;
    } else {
      EXPECT_TRUE(result.error() == records::TextEditCode::stale_content || result.error() == records::TextEditCode::invalid_path ||
                  result.error() == records::TextEditCode::io)
          << records::text_edit_code(result.error());
      ++stale;
    }
  }
  t.file("stop", "");
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_GT(applied + stale, 0);
  const std::string last = t.read("f.txt");
  EXPECT_TRUE(last.starts_with("writer ") || last.starts_with("ours ")) << last;
  for (const auto& name : temporaries(t.root())) ADD_FAILURE() << "left behind: " << name;
}

TEST(DiskEdits, KilledMidLoopLeavesOneWholeVersion) {
  zov::testing::TempTree t;
  const std::string a(50000, 'a');
  const std::string b(70000, 'b');
  t.file("f.txt", a);
  std::mt19937 random(9);
  for (int round = 0; round < 8; ++round) {
    int out[2];
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    const std::string root = t.root();
    std::vector<char*> argv{const_cast<char*>(DISK_EDIT_LOOP), const_cast<char*>(root.c_str()), const_cast<char*>("f.txt"),
                            const_cast<char*>(a.c_str()), const_cast<char*>(b.c_str()), nullptr};
    // The loop starts from whichever version is there: give it the right order.
    if (t.read("f.txt") == b) std::swap(argv[3], argv[4]);
    pid_t pid = -1;
    ASSERT_EQ(::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    char line[16];
    ASSERT_GT(::read(out[0], line, sizeof line), 0);  // it has applied one edit
    ::close(out[0]);
    std::this_thread::sleep_for(std::chrono::microseconds(random() % 20000));
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    const std::string seen = t.read("f.txt");
    EXPECT_TRUE(seen == a || seen == b) << "round " << round << ": " << seen.size() << " bytes";
  }
}

}  // namespace
}  // namespace zov::server::text_edits
