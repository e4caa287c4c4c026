/*
 * Exercises apply_disk_text_edits on real files: which paths it refuses, how it replaces a file,
 * and what remains after a full disk, a competing writer or a kill. The expected behaviour has two
 * routes. Normally a new file is renamed over the old one; where the editor could not give a new
 * file the same owner and group, the old one is written in place with a copy beside it. The
 * helpers tell the routes apart by inode and look for leftovers by file name. Cases about other
 * users' files need root and are skipped without it.
 */
#include "framework_services/text_edits/disk_edits.hpp"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include "temp_tree.hpp"
#include "zov/core/crypto.hpp"
#include "checkout.hpp"

namespace zov::server::text_edits {
namespace {

namespace fs = std::filesystem;
using records::DiskEditsRequest;

// A plain string lets the tables compare success and failure alike, and it can be sent through a
// pipe from a child process.
std::string outcome(const TextEditChecked<DiskEditsResult>& r) {
  return r ? "ok" : std::string(records::text_edit_code(r.error()));
}

// One edit over bytes 0 to old_text.size(), carrying both the hash of the old text and the text
// itself. If the file holds anything else, the request is stale.
DiskEditsRequest replace_all(const std::string& root, std::string path, const std::string& old_text, std::string new_text) {
  return {"DiskEditsRequest", 1, root, std::move(path), sha256_hex(old_text), {{0, old_text.size(), old_text, std::move(new_text)}}};
}

// Finds what the rename route could leave behind. The copy made by an in-place write has a
// different name pattern and does not show up here; entries() lists that too.
std::vector<std::string> temporaries(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.path().filename().string().starts_with(".tmp")) out.push_back(e.path().filename());
  }
  return out;
}

// Tells how a file was replaced: a rename brings a new inode, a write in place keeps the old one.
// lstat looks at the name itself, not at a link's target.
ino_t inode(const std::string& path) {
  struct stat st {};
  ::lstat(path.c_str(), &st);
  return st.st_ino;
}

// Sorted, because directory iteration has no defined order.
std::vector<std::string> entries(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename());
  std::sort(out.begin(), out.end());
  return out;
}

// The number 65534 is also written out in the tmpfs mount options and the setpriv arguments
// further down, so these places must change together.
constexpr uid_t kNobody = 65534;
constexpr gid_t kNogroup = 65534;
constexpr gid_t kUsers = 100;

// Who applies the edits: root as is, or another user with these groups.
struct Editor {
  uid_t uid;
  gid_t gid;
  // Supplementary groups, which replace those of the test process; an empty list drops them all.
  std::vector<gid_t> groups;
};
const Editor kRoot{0, 0, {}};
const Editor kAsNobody{kNobody, kNogroup, {}};

// The outcome of `request` applied in a child process running as `editor`.
std::string outcome_as(const Editor& editor, const DiskEditsRequest& request) {
  // Runs in this process without switching user, so it stands for root only when the test itself
  // runs as root, which its callers check first.
  if (editor.uid == 0) return outcome(apply_disk_text_edits(request));
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return "no pipe";
  const pid_t pid = ::fork();
  if (pid == 0) {
    // The order matters: once the user id is given up, the process may no longer change its
    // groups. Setting the real, effective and saved ids together leaves no way back to root.
    if (::setgroups(editor.groups.size(), editor.groups.data()) != 0 ||
        ::setresgid(editor.gid, editor.gid, editor.gid) != 0 || ::setresuid(editor.uid, editor.uid, editor.uid) != 0) {
      ::_exit(2);
    }
    const std::string text = outcome(apply_disk_text_edits(request));
    const bool written = ::write(out[1], text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::_exit(written ? 0 : 3);
  }
  ::close(out[1]);
  std::string text;
  char buffer[256];
  // Reads until end of file, which arrives only because the parent closed its own write end first.
  for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child that could not switch ids (exit 2) or send its answer (exit 3) yields a text that
  // matches no expected outcome, so the case fails with the wait status visible.
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? text : "child failed: " + std::to_string(status);
}

// Equality over all three fields lets one expectation cover owner, group and mode.
struct Ownership {
  uid_t owner;
  gid_t group;
  mode_t mode;
  bool operator==(const Ownership&) const = default;
};

// googletest finds this by argument-dependent lookup and uses it in failure messages, with the
// mode in octal as chmod takes it.
void PrintTo(const Ownership& o, std::ostream* out) {
  *out << o.owner << ":" << o.group << " mode " << std::oct << o.mode << std::dec;
}

Ownership ownership(const std::string& path) {
  struct stat st {};
  ::lstat(path.c_str(), &st);
  // The mask drops the file type bits: a regular file's 0100640 becomes 0640.
  return {st.st_uid, st.st_gid, st.st_mode & 07777};
}

// A tree whose root belongs to nobody, holding f.txt with `text` as `file` says.
void give_file(const zov::testing::TempTree& t, const std::string& text, const Ownership& file) {
  // Nobody has to own the directory to create, rename and remove names in it, whatever the file's
  // own permissions are.
  ASSERT_EQ(::chown(t.root().c_str(), kNobody, kNogroup), 0);
  t.file("f.txt", text);
  ASSERT_EQ(::chown(t.path("f.txt").c_str(), file.owner, file.group), 0);
  // Set by chmod rather than at creation, so the umask cannot take bits away from modes such as
  // 0666.
  ASSERT_EQ(::chmod(t.path("f.txt").c_str(), file.mode), 0);
}

TEST(DiskEdits, PathsAndFilesRefused) {
  zov::testing::TempTree t;
  for (const char* f : {"a.txt", "sub/a.txt", ".git/config", "sub/.git/HEAD", "readonly.txt", "hard.txt"}) t.file(f, "x");
  t.link("link.txt", "a.txt");
  t.link("linkdir", "sub");
  fs::create_hard_link(t.path("hard.txt"), t.path("hard2.txt"));
  ::mkfifo(t.path("fifo").c_str(), 0600);
  ::chmod(t.path("readonly.txt").c_str(), 0444);
  // One file exactly at the limit and one a byte over it fix the boundary: the limit itself is
  // still accepted.
  std::string exact(records::kMaxEditedTextBytes, 'e');
  t.file("exact.txt", exact);
  t.file("big.txt", exact + "e");
  // The explicit length is needed, since a plain literal would end at the zero byte.
  t.file("nul.txt", std::string("a\0b", 3));
  // E9 opens a three-byte UTF-8 sequence, and nothing follows it.
  t.file("latin.txt", "caf\xE9");
  struct Case {
    std::string path;
    std::string content;
    std::string expected;
  };
  // Doubled slashes and an inner "." are tolerated, but a leading "./" is not. A ".git" component
  // is refused at any depth, as are links anywhere on the path, files with a second hard link, and
  // things that are not regular files. The 0444 file is expected to fail for root as well, whom
  // the kernel would let write, so the mode itself has to decide.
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
  // The root here is a regular file, which cannot contain anything.
  auto bad_root = replace_all(t.path("a.txt"), "a.txt", "x", "y");
  EXPECT_EQ(outcome(apply_disk_text_edits(bad_root)), "textEdit.invalidPath");
  auto stale = replace_all(t.root(), "a.txt", "other", "y");
  // With no edits to apply, the hash mismatch alone must still be reported.
  stale.edits = {};
  EXPECT_EQ(outcome(apply_disk_text_edits(stale)), "textEdit.staleContent");
  auto contract = replace_all(t.root(), "a.txt", "x", "y");
  // The record type is part of the request's contract, even though the other fields are valid.
  contract.dto = "TextEditsRequest";
  EXPECT_EQ(outcome(apply_disk_text_edits(contract)), "textEdit.invalidContract");
  EXPECT_TRUE(temporaries(t.root()).empty());
}

TEST(DiskEdits, ReplacesDurablyKeepingTheMode) {
  zov::testing::TempTree t;
  t.file("dir/f.txt", "hello world\n");
  ::chmod(t.path("dir/f.txt").c_str(), 0640);
  const ino_t before = inode(t.path("dir/f.txt"));
  // Bytes 6 to 11 of "hello world\n" are "world". The path has a doubled slash, and the result
  // must echo it as it was sent, not in a tidied form.
  records::DiskEditsRequest request{"DiskEditsRequest", 1, t.root(), "dir//f.txt", sha256_hex("hello world\n"),
                                    {{6, 11, "world", "there"}}};
  auto result = apply_disk_text_edits(request);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->path, "dir//f.txt");
  EXPECT_TRUE(result->directory_synced);
  EXPECT_EQ(result->edit.content, "hello there\n");
  EXPECT_EQ(t.read("dir/f.txt"), "hello there\n");
  // A different inode shows that a new file took the name, which makes the mode check below
  // meaningful: 0640 had to be carried over.
  EXPECT_NE(inode(t.path("dir/f.txt")), before);
  EXPECT_EQ(fs::status(t.path("dir/f.txt")).permissions(), fs::perms(0640));
  EXPECT_TRUE(temporaries(t.path("dir")).empty());
  const auto json = *result->to_reply();
  EXPECT_EQ(json["edit"]["dto"], "TextEditsResult");
  EXPECT_EQ(json["directorySynced"], true);
}

TEST(DiskEdits, TheFileKeepsItsOwnerGroupAndMode) {
  if (::geteuid() != 0) GTEST_SKIP() << "files of other users need root";
  // What the case expects on disk: refused leaves the old text, renamed gives the name a new
  // inode, in_place keeps the inode.
  enum class How { refused, renamed, in_place };
  struct Case {
    const char* name;
    Editor editor;
    Ownership file;
    std::string expected;
    How how;
  };
  // Belongs to the extra group, so this editor may give a new file of its own that group.
  const Editor in_users{kNobody, kNogroup, {kUsers}};
  // The route follows from what the editor could recreate. Nobody can make a file of its own in a
  // group it is in, so that is renamed; it cannot hand a new file to group 0 or to user 0, so
  // those are written in place. Root can recreate any of them. A file the editor may not write is
  // refused, although owning the directory would allow a rename over it.
  const std::vector<Case> cases = {
      {"own read-only file", kAsNobody, {kNobody, kNogroup, 0444}, "textEdit.io", How::refused},
      {"another user's file the editor may not write", kAsNobody, {0, 0, 0644}, "textEdit.io", How::refused},
      {"own file of mode 0640", kAsNobody, {kNobody, kNogroup, 0640}, "ok", How::renamed},
      {"own file of a group the editor is in", in_users, {kNobody, kUsers, 0640}, "ok", How::renamed},
      {"own file of a group the editor is not in", kAsNobody, {kNobody, 0, 0664}, "ok", How::in_place},
      {"another user's file the editor may write", kAsNobody, {0, 0, 0666}, "ok", How::in_place},
      {"a user's file edited by root", kRoot, {kNobody, kNogroup, 0640}, "ok", How::renamed},
  };
  for (const auto& c : cases) {
    zov::testing::TempTree t;
    give_file(t, "hello world\n", c.file);
    const ino_t before = inode(t.path("f.txt"));
    EXPECT_EQ(outcome_as(c.editor, replace_all(t.root(), "f.txt", "hello world\n", "hello there\n")), c.expected)
        << c.name;
    EXPECT_EQ(ownership(t.path("f.txt")), c.file) << c.name;
    EXPECT_EQ(t.read("f.txt"), c.how == How::refused ? "hello world\n" : "hello there\n") << c.name;
    if (c.how != How::refused) {
      // Both sides are booleans: the inode must be unchanged exactly when the case expects a write
      // in place.
      EXPECT_EQ(inode(t.path("f.txt")) == before, c.how == How::in_place) << c.name;
    }
    // Lists the whole directory, so a leftover of either route fails the case.
    EXPECT_EQ(entries(t.root()), std::vector<std::string>{"f.txt"}) << c.name;
  }
}

TEST(DiskEdits, AFullDiskLeavesTheOldTextWhole) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounts and files of other users need root";
  struct Case {
    const char* name;
    Editor editor;
    std::size_t old_bytes;  // the copy of an in-place write fits beside it, the new text does not
  };
  // The disk holds 64 KiB and the new text needs 100, so no case can succeed. At 24 KiB the old
  // text and its copy take 48 and fit, so the failure comes later, with the new text; at 40 KiB
  // they would take 80, and the copy itself does not fit.
  for (const Case& c : {Case{"by rename", kRoot, 8 << 10}, Case{"in place", kAsNobody, 24 << 10},
                        Case{"in place, no room for the copy", kAsNobody, 40 << 10}}) {
    zov::testing::TempTree t;
    // The small file system is mounted over the tree's own root and belongs to nobody, so the
    // editor can create files in it. Being root is not always enough to mount, as in some
    // containers, hence the skip.
    if (::mount("tmpfs", t.root().c_str(), "tmpfs", 0, "size=64k,mode=0755,uid=65534,gid=65534") != 0) {
      GTEST_SKIP() << "no tmpfs can be mounted here: " << std::strerror(errno);
    }
    const std::string old_text(c.old_bytes, 'o');
    give_file(t, old_text, {0, 0, 0666});
    EXPECT_EQ(outcome_as(c.editor, replace_all(t.root(), "f.txt", old_text, std::string(100 << 10, 'n'))), "textEdit.io")
        << c.name;
    EXPECT_EQ(t.read("f.txt"), old_text) << c.name;
    EXPECT_EQ(ownership(t.path("f.txt")), (Ownership{0, 0, 0666})) << c.name;
    EXPECT_EQ(entries(t.root()), std::vector<std::string>{"f.txt"}) << c.name;
    // Unmounted before the tree goes out of scope at the end of the round; MNT_DETACH takes the
    // mount out of the directory tree even if something still has it open.
    ASSERT_EQ(::umount2(t.root().c_str(), MNT_DETACH), 0);
  }
}

TEST(DiskEdits, UnchangedContentWritesNothing) {
  zov::testing::TempTree t;
  t.file("f.txt", "same");
  const auto mtime = fs::last_write_time(t.path("f.txt"));
  const ino_t before = inode(t.path("f.txt"));
  // Gives the clock time to move on, so that a rewrite would show in the modification time.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  auto result = apply_disk_text_edits(replace_all(t.root(), "f.txt", "same", "same"));
  ASSERT_TRUE(result);
  // Reported as synced although nothing was written: there is no rename left to make durable.
  EXPECT_TRUE(result->directory_synced);
  EXPECT_FALSE(result->edit.changed);
  EXPECT_EQ(fs::last_write_time(t.path("f.txt")), mtime);
  EXPECT_EQ(inode(t.path("f.txt")), before);
}

TEST(DiskEdits, AChangeUnderneathIsStaleAndTheWritersContentStays) {
  struct Case {
    const char* name;
    // Selects which of the two hooks runs the change, and so the moment at which the other writer
    // strikes.
    bool before_recheck;  // else after the second read, just before the swap
    std::function<void(const zov::testing::TempTree&)> change;
    std::string expected_content;
  };
  // Truncates and rewrites the same file, so the inode stays while content and time change. The
  // returned function keeps its own copy of the text.
  auto write_in_place = [](const std::string& text) {
    return [text](const zov::testing::TempTree& t) {
      std::ofstream out(t.path("f.txt"), std::ios::binary | std::ios::trunc);
      out << text;
    };
  };
  // The bytes stay the same and only the time moves, so comparing hashes would miss it; the edit
  // must still count as stale.
  auto touch = [](const zov::testing::TempTree& t) {
    const auto when = fs::last_write_time(t.path("f.txt")) + std::chrono::seconds(5);
    fs::last_write_time(t.path("f.txt"), when);
  };
  // Puts a different file under the name, as editors that save by rename do.
  auto rename_over = [](const zov::testing::TempTree& t) {
    t.file("writer.tmp", "renamed in");
    fs::rename(t.path("writer.tmp"), t.path("f.txt"));
  };
  // In every row the caller gets staleContent and the other writer's text is what remains. The
  // late rows are the harder ones: the last comparison has already passed when the file changes.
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
    // Captures the case and the tree by reference; both outlive the call that runs the hook.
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
  // The writer runs as a separate process, so its writes can land between any two system calls of
  // an edit.
  ASSERT_EQ(::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ), 0);
  int applied = 0, stale = 0;
  for (int i = 0; i < 300; ++i) {
    const std::string seen = t.read("f.txt");
    // An in-place rewrite truncates first, so an empty read is a normal sight here, not an error.
    if (seen.empty() || seen.starts_with("ours")) continue;  // caught mid-write, or ours again
    // The text just read serves as the expected old text. If the writer has moved on since then,
    // the edit must fail instead of covering the newer version.
    const auto result = apply_disk_text_edits(replace_all(t.root(), "f.txt", seen, "ours " + std::to_string(i)));
    if (result) {
      ++applied;
    } else {
      // Which of these errors comes up depends on where the writer interferes; any other code
      // would be a real failure. All three are counted as stale.
      EXPECT_TRUE(result.error() == records::TextEditCode::stale_content || result.error() == records::TextEditCode::invalid_path ||
                  result.error() == records::TextEditCode::io)
          << records::text_edit_code(result.error());
      ++stale;
    }
  }
  // The writer looks for this file once per round, so it finishes its current write and exits
  // normally. After the wait nothing else touches f.txt.
  t.file("stop", "");
  int status = 0;
  ::waitpid(pid, &status, 0);
  // Guards against a run in which every read was skipped and nothing was tested.
  EXPECT_GT(applied + stale, 0);
  const std::string last = t.read("f.txt");
  // Who wrote last depends on timing, so only the prefix can be checked; an empty or mangled file
  // would match neither.
  EXPECT_TRUE(last.starts_with("writer ") || last.starts_with("ours ")) << last;
  for (const auto& name : temporaries(t.root())) ADD_FAILURE() << "left behind: " << name;
}

TEST(DiskEdits, KilledMidLoopLeavesOneWholeVersion) {
  zov::testing::TempTree t;
  // Different letters and lengths, so a truncated or mixed file equals neither version.
  const std::string a(50000, 'a');
  const std::string b(70000, 'b');
  t.file("f.txt", a);
  std::mt19937 random(9);
  for (int round = 0; round < 8; ++round) {
    int out[2];
    // Both ends close on exec, so the child keeps just the duplicate made as its standard output.
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    const std::string root = t.root();
    const std::string loop = zov::testing::built_beside("disk_edit_loop");
    std::vector<char*> argv{const_cast<char*>(loop.c_str()), const_cast<char*>(root.c_str()), const_cast<char*>("f.txt"),
                            const_cast<char*>(a.c_str()), const_cast<char*>(b.c_str()), nullptr};
    // The loop starts from whichever version is there: give it the right order.
    if (t.read("f.txt") == b) std::swap(argv[3], argv[4]);
    pid_t pid = -1;
    ASSERT_EQ(::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    char line[16];
    // The parent's write end is already closed, so if the child dies before printing, read returns
    // 0 and the test fails here instead of hanging.
    ASSERT_GT(::read(out[0], line, sizeof line), 0);  // it has applied one edit
    ::close(out[0]);
    // Up to about 20 ms, so that the kills fall at different points of an edit.
    std::this_thread::sleep_for(std::chrono::microseconds(random() % 20000));
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // Read after the child has been reaped, when no write can still be in progress. Leftover
    // temporary files are not checked, as a killed process cannot tidy up.
    const std::string seen = t.read("f.txt");
    EXPECT_TRUE(seen == a || seen == b) << "round " << round << ": " << seen.size() << " bytes";
  }
}

TEST(DiskEdits, KilledMidLoopInPlaceKeepsAWholeVersion) {
  if (::geteuid() != 0) GTEST_SKIP() << "files of other users need root";
  zov::testing::TempTree t;
  const std::string a(50000, 'a');
  const std::string b(30000, 'b');
  // Nobody may write this file but cannot recreate it as root's, which forces the in-place route.
  give_file(t, a, {0, 0, 0666});  // root's, written in place by nobody
  std::mt19937 random(11);
  for (int round = 0; round < 8; ++round) {
    int out[2];
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    const std::string root = t.root();
    const std::string loop = zov::testing::built_beside("disk_edit_loop");
    // setpriv drops to nobody and then executes the loop in the same process, so the pid below is
    // the loop's and the kill reaches it. The contents need no swapping here, because every round
    // starts from a.
    std::vector<char*> argv{const_cast<char*>("/usr/bin/setpriv"), const_cast<char*>("--reuid=65534"),
                            const_cast<char*>("--regid=65534"), const_cast<char*>("--clear-groups"),
                            const_cast<char*>(loop.c_str()), const_cast<char*>(root.c_str()),
                            const_cast<char*>("f.txt"), const_cast<char*>(a.c_str()), const_cast<char*>(b.c_str()),
                            nullptr};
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
    // The file is one whole version, or a copy beside it is.
    const std::string seen = t.read("f.txt");
    std::vector<std::string> copies;
    for (const auto& name : entries(t.root())) {
      if (name != "f.txt") copies.push_back(name);
    }
    // Each edit may keep one copy while it writes; two would mean that an earlier one was not
    // cleared away.
    ASSERT_LE(copies.size(), 1u) << "round " << round;
    // A torn file is acceptable in this route as long as the copy holds a complete version.
    if (seen != a && seen != b) {
      ASSERT_EQ(copies.size(), 1u) << "round " << round << ": " << seen.size() << " bytes and no copy";
      const std::string kept = t.read(copies[0]);
      EXPECT_TRUE(kept == a || kept == b) << "round " << round;
      // The name carries the first 16 hex digits of the hash of the version the copy does not
      // hold: a copy containing a is named after b, and the other way round.
      EXPECT_EQ(copies[0], ".f.txt." + sha256_hex(kept == a ? b : a).substr(0, 16) + ".copy") << "round " << round;
    }
    EXPECT_EQ(ownership(t.path("f.txt")), (Ownership{0, 0, 0666})) << "round " << round;
    // As the next write into the folder would: the file back to a, the copy gone.
    for (const auto& name : copies) fs::remove(t.path(name));
    t.file("f.txt", a);
  }
}

}  // namespace
}  // namespace zov::server::text_edits
