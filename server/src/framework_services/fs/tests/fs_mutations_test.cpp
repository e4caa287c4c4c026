/*
 * Runs the fs_create, fs_copy, fs_move, fs_rename and fs_delete calls against a real temporary
 * directory tree and checks both the answer and what is left on disk. The fixture builds a root
 * folder beside an outside folder, request() fills in a request for that root, and outcome()
 * flattens a success or an error into one string for comparison. snapshot() turns a folder into a
 * map, so equality before and after a call shows that nothing there changed. Several tests build
 * on their own earlier steps, so the order of statements and of table rows matters.
 */
#include "framework_services/fs/fs_mutations.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <map>
#include <thread>

#include "as_nobody.hpp"
#include "scoped_env.hpp"
#include "temp_tree.hpp"
#include "zov/core/crypto.hpp"

namespace zov::server::files {
namespace {

namespace stdfs = std::filesystem;
using records::FsMutationRequest;

// Everything below `dir` as (relative path -> type, permission bits, and content or link text).
std::map<std::string, std::string> snapshot(const stdfs::path& dir) {
  // Two snapshots compare equal when the same relative paths carry the same facts. Owner and
  // timestamps are not recorded, so a change in those goes unnoticed.
  std::map<std::string, std::string> out;
  // The default iterator options do not descend into links to directories, so a link shows up as
  // one entry and the tree behind it stays out.
  for (auto it = stdfs::recursive_directory_iterator(dir); it != stdfs::recursive_directory_iterator(); ++it) {
    // lstat describes the link itself; stat would report the target's mode, and a link could not
    // be told from the file it points to.
    struct stat st {};
    ::lstat(it->path().c_str(), &st);
    // The mode is written in decimal with the type bits included: a regular file with 0640 gives
    // 32768 + 416 = 33184.
    std::string fact = std::to_string(st.st_mode);
    if (S_ISLNK(st.st_mode)) {
      fact += " -> " + stdfs::read_symlink(it->path()).string();
    } else if (S_ISREG(st.st_mode)) {
      std::ifstream in(it->path(), std::ios::binary);
      // A digest stands for the content, so a failed comparison prints a short line instead of the
      // 300,000 bytes of b.bin.
      fact += " " + sha256_hex(std::string(std::istreambuf_iterator<char>(in), {}));
    }
    out[it->path().lexically_relative(dir).string()] = fact;
  }
  return out;
}

// Success becomes the compact JSON of the result, failure becomes "code message". Tests compare
// the whole text, so a new key, another key order or a reworded message makes them fail.
std::string outcome(const FsResult<FsMutationResult>& result) {
  if (result) return to_compact(*write_fs_mutation_result(*result));
  const auto error = map_fs_error(result.error());
  return error.code + " " + error.message;
}

// GoogleTest constructs a new fixture object per test, so each test starts from its own tree_ and
// may damage it freely.
class FsMutations : public ::testing::Test {
 protected:
  void SetUp() override {
    tree_.dir("root/src/nested/deeper");
    tree_.file("root/src/a.txt", "alpha");
    // The size matters to AFailedFallbackCopyLeavesTheSourceWhole: 300,000 bytes cannot fit into
    // the 128k (131,072 byte) tmpfs mounted there.
    tree_.file("root/src/nested/b.bin", std::string(300'000, 'b'));
    // The link text is relative to root/src/nested, so it resolves to root/src/a.txt, inside the
    // tree being copied.
    tree_.link("root/src/nested/to-a", "../a.txt");
    // A target that does not exist makes a copy that follows links fail, while a move that keeps
    // links as links can carry it along.
    tree_.link("root/src/dangling", "nowhere");
    tree_.dir("root/dest");
    tree_.file("outside/keep.txt", "keep");
    ::chmod(tree_.path("root/src/a.txt").c_str(), 0640);
  }

  // A missing path stays unset, which fs_delete answers with "path is required". The generation 3
  // is there to be found again as projectGeneration in the answers.
  FsMutationRequest request(std::optional<std::string> path = std::nullopt) const {
    FsMutationRequest r;
    r.root = tree_.path("root");
    r.path = std::move(path);
    r.project_generation = 3;
    return r;
  }

  zov::testing::TempTree tree_;
};

TEST_F(FsMutations, EachOperationAnswersItsResult) {
  const std::string root = tree_.path("root");
  auto r = request();
  // The surrounding blanks are part of the test: the answer and the file on disk must carry the
  // trimmed name new.txt.
  r.name = " new.txt ";
  EXPECT_EQ(outcome(fs_create_file(r)),
            R"({"absolutePaths":[")" + root + R"(/new.txt"],"changedPaths":["new.txt"],"dto":"FsMutationResult",)"
            R"("ok":true,"operation":"createFile","projectGeneration":3,"root":")" + root + R"(","version":1})");
  EXPECT_EQ(tree_.read("root/new.txt"), "");
  r.name = "made";
  r.parent_rel = "dest";
  // An unset generation has to come back as null; the key is not dropped from the answer.
  r.project_generation.reset();
  EXPECT_EQ(outcome(fs_create_directory(r)),
            R"({"absolutePaths":[")" + root + R"(/dest/made"],"changedPaths":["dest/made"],"dto":"FsMutationResult",)"
            R"("ok":true,"operation":"createDirectory","projectGeneration":null,"root":")" + root + R"(","version":1})");
  EXPECT_TRUE(stdfs::is_directory(tree_.path("root/dest/made")));
  // Sending the identical request again now meets the folder it made a moment ago, which must be
  // reported and not accepted as done.
  EXPECT_EQ(outcome(fs_create_directory(r)), "fs.alreadyExists path already exists: " + root + "/dest/made");

  // A copy copies what links point to: the dangling one ends it, what was copied stays.
  auto copy = request("src");
  copy.destination = "dest";
  EXPECT_EQ(outcome(fs_copy(copy)), "fs.notFound Path does not exist");
  EXPECT_TRUE(stdfs::is_directory(tree_.path("root/dest/src")));
  // Both removals are needed before the retry: the dangling link would end the copy again, and the
  // partial dest/src would be answered with fs.alreadyExists.
  stdfs::remove(tree_.path("root/src/dangling"));
  stdfs::remove_all(tree_.path("root/dest/src"));
  auto copied = fs_copy(copy);
  ASSERT_TRUE(copied) << outcome(copied);
  EXPECT_EQ(copied->changed_paths, (std::vector<std::string>{"dest/src"}));
  // Taken after the dangling link is gone, so it describes exactly the source that the second copy
  // worked on.
  const auto source = snapshot(tree_.path("root/src"));
  const auto copy_snapshot = snapshot(tree_.path("root/dest/src"));
  EXPECT_EQ(copy_snapshot.at("a.txt"), source.at("a.txt"));
  EXPECT_EQ(copy_snapshot.at("nested/b.bin"), source.at("nested/b.bin"));
  // The link has become a regular file in the copy: its fact equals that of a.txt, with the same
  // mode 0640 and the same digest, and no link text.
  EXPECT_EQ(copy_snapshot.at("nested/to-a"), source.at("a.txt"));
  EXPECT_EQ(outcome(fs_copy(copy)), "fs.alreadyExists path already exists: " + root + "/dest/src");

  // A rename reports the old path first and then the new one, in both the absolute and the
  // relative list.
  auto rename = request("dest/src");
  rename.new_name = "renamed";
  EXPECT_EQ(outcome(fs_rename(rename)),
            R"({"absolutePaths":[")" + root + R"(/dest/src",")" + root + R"(/dest/renamed"],"changedPaths":["dest/src",)"
            R"("dest/renamed"],"dto":"FsMutationResult","ok":true,"operation":"rename","projectGeneration":3,"root":")" + root +
                R"(","version":1})");
  rename.new_name = "a/b";
  // The previous rename took dest/src away, so the path must follow it; what is under test here is
  // the refused name, not a missing source.
  rename.path = "dest/renamed";
  EXPECT_EQ(outcome(fs_rename(rename)), "fs.invalidInput name must be a single path segment");

  auto del = request("dest/renamed");
  // dest/renamed still holds files and a subfolder, so this pins down that a folder with content
  // is deleted even when recursive is false.
  del.recursive = false;
  EXPECT_EQ(outcome(fs_delete(del)).find(R"("operation":"delete")") != std::string::npos, true);
  EXPECT_FALSE(stdfs::exists(tree_.path("root/dest/renamed")));
  EXPECT_EQ(outcome(fs_delete(del)), "fs.notFound Path does not exist");
  EXPECT_EQ(outcome(fs_delete(request())), "fs.invalidInput path is required");
  EXPECT_EQ(outcome(fs_delete(request("../outside"))), "fs.outsideRoot Path is outside the requested root");

  // Without any destination field a copy lands in the root.
  auto into_root = request("dest/made");
  EXPECT_TRUE(fs_copy(into_root));
  EXPECT_TRUE(stdfs::is_directory(tree_.path("root/made")));
  auto into_self = request("src");
  // The target is the destination plus the source's own name, src/nested/src, which lies below
  // src. Copying there would make the tree grow while it is being walked.
  into_self.destination = "src/nested";
  EXPECT_EQ(outcome(fs_copy(into_self)), "fs.invalidInput destination is inside the source: " + root + "/src/nested/src");
  EXPECT_EQ(outcome(fs_move(into_self)), "fs.invalidInput destination is inside the source: " + root + "/src/nested/src");
  auto to_file = request("src");
  // src/a.txt is inside the source as well, but the expected answer is the one about not being a
  // directory.
  to_file.destination = "src/a.txt";
  EXPECT_EQ(outcome(fs_copy(to_file)), "fs.invalidInput destination is not a directory");
}

// The root itself, however it is spelled, is refused as a path outside it is, and stays whole.
TEST_F(FsMutations, TheRootIsNeverDeletedRenamedOrMovedAway) {
  const auto before = snapshot(tree_.path("root"));
  const std::string refused = "fs.outsideRoot Path is outside the requested root";
  // The relative spellings, the climb through src/.. and the absolute path with and without a
  // trailing slash name the same folder, so comparing the text alone would not catch them.
  for (const std::string& spelling : std::vector<std::string>{".", "./", "src/..", tree_.path("root"), tree_.path("root") + "/"}) {
    EXPECT_EQ(outcome(fs_delete(request(spelling))), refused) << spelling;
    auto rename = request(spelling);
    rename.new_name = "elsewhere";
    EXPECT_EQ(outcome(fs_rename(rename)), refused) << spelling;
    // Here the thing to move is given in source and path stays unset; other tests name it in path.
    auto move = request();
    move.source = spelling;
    move.destination = "dest";
    EXPECT_EQ(outcome(fs_move(move)), refused) << spelling;
  }
  EXPECT_EQ(snapshot(tree_.path("root")), before);
  // A renamed root would appear beside its old place, one level above the folder the snapshot
  // covers, so that spot is checked separately.
  EXPECT_FALSE(stdfs::exists(tree_.path("elsewhere")));
}

TEST_F(FsMutations, DeletingALinkToADirectoryRemovesTheLinkOnly) {
  tree_.link("root/to-outside", tree_.path("outside"));
  EXPECT_TRUE(fs_delete(request("to-outside")));
  // is_symlink looks at the entry itself, without following it.
  EXPECT_FALSE(stdfs::is_symlink(tree_.path("root/to-outside")));
  EXPECT_EQ(tree_.read("outside/keep.txt"), "keep");
}

TEST_F(FsMutations, MoveFromOutsideTheRootListsOnlyTheTarget) {
  auto move = request();
  move.source = tree_.path("outside/keep.txt");
  // The refusal must leave the file where it was, because the same request with the flag set has
  // to succeed next.
  EXPECT_EQ(outcome(fs_move(move)), "fs.outsideRoot Path is outside the requested root");
  move.allow_source_outside_root = true;
  auto moved = fs_move(move);
  ASSERT_TRUE(moved) << outcome(moved);
  // changed_paths holds paths relative to the root, and the old place has none, so it appears in
  // absolute_paths alone.
  EXPECT_EQ(moved->changed_paths, (std::vector<std::string>{"keep.txt"}));
  EXPECT_EQ(moved->absolute_paths, (std::vector<std::string>{tree_.path("outside/keep.txt"), tree_.path("root/keep.txt")}));
}

TEST_F(FsMutations, ACrossDeviceMoveOfFoldersAndLinksEqualsItsSnapshot) {
  zov::testing::TempTree shm_base;  // only for a unique name
  // The last component of the temporary tree's path is reused as a folder name under /dev/shm.
  const stdfs::path shm = stdfs::path("/dev/shm") / stdfs::path(shm_base.root()).filename();
  stdfs::create_directory(shm);
  struct stat a {}, b {};
  ::stat(shm.c_str(), &a);
  ::stat(tree_.path("root").c_str(), &b);
  // rename(2) works within one filesystem. On a single device the move would succeed that way, and
  // the copy-and-delete path this test is about would not run.
  if (a.st_dev == b.st_dev) GTEST_SKIP() << "/dev/shm is on the same device";
  const auto before = snapshot(tree_.path("root/src"));
  FsMutationRequest move;
  // With "/" as the root, both the temporary tree and /dev/shm lie inside it, so no outside-root
  // permission is needed.
  move.root = "/";
  move.source = tree_.path("root/src");
  move.destination = shm.string();
  auto moved = fs_move(move);
  ASSERT_TRUE(moved) << outcome(moved);
  EXPECT_FALSE(stdfs::exists(tree_.path("root/src")));
  // Unlike a copy, the move keeps links as links, the dangling one included, and the permission
  // bits too: types, modes, contents and link texts must all match.
  EXPECT_EQ(snapshot(shm / "src"), before);
  stdfs::remove_all(shm);
}

// A move whose fallback copy runs out of room leaves the source whole.
TEST_F(FsMutations, AFailedFallbackCopyLeavesTheSourceWhole) {
  tree_.dir("small");
  const auto before = snapshot(tree_.path("root/src"));
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // The small filesystem is mounted in a child process, so the mount belongs to the child's own
  // namespace and ends with it. The child sends its result back through the pipe as text.
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    std::string out;
    // The order counts: first a separate mount namespace, then private propagation for the whole
    // tree so the tmpfs does not spread back, then the mount itself. If one step is not permitted,
    // the child reports "skip".
    if (::unshare(CLONE_NEWNS) != 0 || ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", tree_.path("small").c_str(), "tmpfs", 0, "size=128k") != 0) {
      out = "skip";
    } else {
      FsMutationRequest move;
      move.root = "/";
      move.source = tree_.path("root/src");
      move.destination = tree_.path("small");
      auto moved = fs_move(move);
      out = moved ? "moved" : map_fs_error(moved.error()).code + " " + std::string(io_kind_name(moved.error().io_kind));
    }
    (void)!::write(fds[1], out.data(), out.size());
    // _exit ends the child right here, without returning into the test runner or running the exit
    // handlers inherited from the parent.
    _exit(0);
  }
  ::close(fds[1]);
  char buffer[256];
  // The read waits for the child's message. The parent has already closed its own write end, so a
  // child that dies silently gives end of file and not an endless wait.
  const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
  ::close(fds[0]);
  ::waitpid(pid, nullptr, 0);
  // Nothing read, or a failed read, gives an empty string, which matches neither "skip" nor the
  // expected error and so fails the test.
  const std::string result(buffer, n > 0 ? static_cast<std::size_t>(n) : 0);
  if (result == "skip") GTEST_SKIP() << "no private mount namespace here";
  EXPECT_EQ(result, "fs.io StorageFull");
  EXPECT_EQ(snapshot(tree_.path("root/src")), before);
}

TEST_F(FsMutations, ADanglingLinkAtTheTargetRefusesCopyRenameAndMove) {
  tree_.file("root/one.txt", "1");
  // Opening such a link for creation without an exclusive flag would create the file it points to,
  // outside the root. The link texts therefore name files that do not exist, so a leak would show
  // up as a new entry.
  tree_.link("root/dest/one.txt", tree_.path("outside/made-through-link"));
  tree_.link("root/two.txt", tree_.path("outside/renamed-through-link"));
  auto copy = request("one.txt");
  copy.destination = "dest";
  // The first 21 characters end right after "(os", which leaves the system's error number out of
  // the comparison. A real entry at the target gives fs.alreadyExists; a dangling link gives this
  // fs.io answer.
  EXPECT_EQ(outcome(fs_copy(copy)).substr(0, 21), "fs.io File exists (os");
  EXPECT_EQ(outcome(fs_move(copy)).substr(0, 21), "fs.io File exists (os");
  auto rename = request("one.txt");
  rename.new_name = "two.txt";
  EXPECT_EQ(outcome(fs_rename(rename)).substr(0, 21), "fs.io File exists (os");
  auto tree_copy = request("src");
  tree_.link("root/dest/src", tree_.path("outside/tree-through-link"));
  tree_copy.destination = "dest";
  EXPECT_EQ(outcome(fs_copy(tree_copy)).substr(0, 21), "fs.io File exists (os");
  EXPECT_EQ(stdfs::directory_iterator(tree_.path("outside")) == stdfs::directory_iterator(), false);
  std::vector<std::string> outside;
  for (const auto& entry : stdfs::directory_iterator(tree_.path("outside"))) outside.push_back(entry.path().filename());
  // Anything created through one of the three links would be an extra name here. With a single
  // expected entry, the unspecified directory order does not matter.
  EXPECT_EQ(outside, (std::vector<std::string>{"keep.txt"}));
  EXPECT_EQ(tree_.read("root/one.txt"), "1");
}

TEST_F(FsMutations, SpecialSourcesAnswerAtOnce) {
  // Opening a FIFO for reading normally blocks until a writer appears, and /dev/zero has no end,
  // so a copy must recognise the file type before it starts reading.
  ASSERT_EQ(::mkfifo(tree_.path("root/fifo").c_str(), 0644), 0);
  tree_.link("root/zero", "/dev/zero");
  for (const char* source : {"fifo", "zero"}) {
    const auto start = std::chrono::steady_clock::now();
    auto copy = request();
    // A source allowed outside the root is taken by its path, so the link to the device leads on.
    copy.source = tree_.path("root/") + source;
    copy.allow_source_outside_root = true;
    copy.destination = "dest";
    // The message names the path as requested, root/zero, and not the device behind the link.
    EXPECT_EQ(outcome(fs_copy(copy)), "fs.invalidInput not a regular file: " + tree_.path("root/") + source);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  }
  auto inside = request("fifo");
  inside.destination = "dest";
  EXPECT_EQ(outcome(fs_copy(inside)), "fs.invalidInput not a regular file: " + tree_.path("root/fifo"));
  // The refusal comes before anything is created at the target.
  EXPECT_FALSE(stdfs::exists(tree_.path("root/dest/fifo")));
  tree_.dir("root/withfifo");
  ASSERT_EQ(::mkfifo(tree_.path("root/withfifo/p").c_str(), 0644), 0);
  auto tree_copy = request("withfifo");
  tree_copy.destination = "dest";
  // Inside a folder the FIFO is met during the walk, and the message names that inner entry, not
  // the folder that was asked for.
  EXPECT_EQ(outcome(fs_copy(tree_copy)), "fs.invalidInput not a regular file: " + tree_.path("root/withfifo/p"));
}

// While deletes run, another thread keeps swapping a subfolder for a link to a folder outside the
// root: whatever interleaving happens, nothing outside is removed.
TEST_F(FsMutations, SwappingAFolderForALinkDuringDeletesRemovesNothingOutside) {
  for (int i = 0; i < 20; ++i) tree_.file("outside/files/f" + std::to_string(i), "x");
  // The outcome depends on thread timing, so one pass proves little; each round rebuilds the
  // victim folder and gives the race another chance.
  for (int round = 0; round < 30; ++round) {
    tree_.dir("root/victim/sub/deep");
    for (int i = 0; i < 50; ++i) tree_.file("root/victim/sub/deep/f" + std::to_string(i), "y");
    std::atomic<bool> stop{false};
    // The lambda captures stop and round by reference, so the thread has to be joined before
    // either goes out of scope.
    std::thread swapper([&] {
      const std::string sub = tree_.path("root/victim/sub");
      const std::string aside = tree_.path("root/aside-" + std::to_string(round));
      while (!stop) {
        // This succeeds while the real folder is still there. Once the delete has removed it, the
        // rename fails and the loop spins until stop is set.
        if (::rename(sub.c_str(), aside.c_str()) == 0) {
          (void)::symlink(tree_.path("outside/files").c_str(), sub.c_str());
          // Giving up the processor while the link is in place makes it likelier that the delete
          // runs into it.
          std::this_thread::yield();
          ::unlink(sub.c_str());
          (void)::rename(aside.c_str(), sub.c_str());
        }
      }
    });
    (void)fs_delete(request("victim"));
    stop = true;
    // The swapper must be finished before the clean-up, or it could move the folder or put the
    // link back while it is being removed.
    swapper.join();
    std::error_code ec;
    stdfs::remove_all(tree_.path("root/victim"), ec);
    // The folder may have been left under its aside name. The error_code overload keeps a failed
    // removal from throwing.
    stdfs::remove_all(tree_.path("root/aside-" + std::to_string(round)), ec);
    std::size_t left = 0;
    for ([[maybe_unused]] const auto& entry : stdfs::directory_iterator(tree_.path("outside/files"))) ++left;
    // ASSERT ends the test at the first loss, since later rounds would start with fewer than the
    // 20 files and fail for the same reason.
    ASSERT_EQ(left, 20u) << "round " << round;
  }
}

// A root whose links lead out (relative, absolute, climbing from a folder, to a file) and stay
// inside (relative, absolute): every change through a link that leads out is refused and nothing
// outside changes; through one that stays inside it works; a link itself is deleted, renamed and
// moved as the link.
class FsMutationsThroughLinks : public FsMutations {
 protected:
  void SetUp() override {
    // The base tree has to exist first: the links below point into root and outside.
    FsMutations::SetUp();
    tree_.file("outside/victim.txt", "victim");
    tree_.dir("outside/dir");
    tree_.file("root/sub/inner.txt", "inner");
    tree_.link("root/link_out", "../outside");
    tree_.link("root/abs_out", tree_.path("outside"));
    // Resolved from root/sub, two steps up leave the root and reach outside; link_out needs just
    // one step because it sits directly in root.
    tree_.link("root/sub/up", "../../outside");
    tree_.link("root/file_out", tree_.path("outside/victim.txt"));
    tree_.link("root/link_in", "sub");
    tree_.link("root/abs_in", tree_.path("root/sub"));
    // Mixes both kinds: link_in leads to sub, ".." climbs back to root, and link_out then leaves
    // it. Checking the first link alone would not be enough.
    tree_.link("root/chain", "link_in/../link_out");
  }

  // Sets path even when it is empty, plus at most one further field picked by its JSON name. An
  // empty or unknown field name leaves the rest of the request as it was.
  FsMutationRequest op(std::string_view path, std::string_view field, std::string_view value) const {
    auto r = request(std::string(path));
    if (field == "name") r.name = std::string(value);
    if (field == "newName") r.new_name = std::string(value);
    if (field == "parentRel") r.parent_rel = std::string(value);
    if (field == "destination") r.destination = std::string(value);
    return r;
  }
};

using Mutation = FsResult<FsMutationResult> (*)(const FsMutationRequest&);

// One table row: the call to run and the arguments for op(). The operation text labels failures
// and, in the table of permitted changes, also selects the name to create.
struct LinkCase {
  const char* operation;
  Mutation run;
  const char* path;
  const char* field;
  const char* value;
};

TEST_F(FsMutationsThroughLinks, ChangesThroughALinkThatLeadsOutAreRefused) {
  const LinkCase cases[] = {
      {"delete", fs_delete, "link_out/victim.txt", "", ""},
      {"delete", fs_delete, "abs_out/victim.txt", "", ""},
      {"delete", fs_delete, "sub/up/victim.txt", "", ""},
      {"delete", fs_delete, "link_in/up/victim.txt", "", ""},
      {"delete", fs_delete, "chain/victim.txt", "", ""},
      {"delete", fs_delete, "link_out/dir", "", ""},
      {"delete", fs_delete, "link_out/missing.txt", "", ""},
      {"rename", fs_rename, "link_out/victim.txt", "newName", "renamed.txt"},
      {"rename", fs_rename, "abs_out/dir", "newName", "renamed"},
      {"createFile", fs_create_file, "", "parentRel", "link_out"},
      {"createFile", fs_create_file, "", "parentRel", "link_out/dir"},
      {"createFile", fs_create_file, "link_out", "name", "made.txt"},
      {"createDirectory", fs_create_directory, "", "parentRel", "link_out"},
      {"createDirectory", fs_create_directory, "", "parentRel", "sub/up/dir"},
      {"copy", fs_copy, "link_out/victim.txt", "destination", "dest"},
      {"copy", fs_copy, "file_out", "destination", "dest"},
      {"copy", fs_copy, "sub/inner.txt", "destination", "link_out"},
      {"copy", fs_copy, "sub/inner.txt", "destination", "abs_out/dir"},
      {"move", fs_move, "link_out/victim.txt", "destination", "dest"},
      {"move", fs_move, "link_out/dir", "destination", "dest"},
      {"move", fs_move, "sub/inner.txt", "destination", "link_out"},
      {"move", fs_move, "sub/inner.txt", "destination", "chain/dir"},
  };
  const auto outside = snapshot(tree_.path("outside"));
  const auto root = snapshot(tree_.path("root"));
  for (const auto& c : cases) {
    auto r = op(c.path, c.field, c.value);
    // The create rows need a name, or they could fail for want of one instead of for the link. The
    // row that sets its own name keeps it.
    if (!r.name) r.name = "made";
    // link_out/missing.txt gets this same answer, not fs.notFound, so a refusal does not tell
    // whether something exists outside.
    EXPECT_EQ(outcome(c.run(r)), "fs.outsideRoot Path is outside the requested root")
        << c.operation << " " << c.path << " " << c.field << "=" << c.value;
  }
  EXPECT_EQ(snapshot(tree_.path("outside")), outside);
  // Comparing the root too shows that a refused copy or move left nothing half done in dest or
  // sub.
  EXPECT_EQ(snapshot(tree_.path("root")), root);
}

TEST_F(FsMutationsThroughLinks, ChangesThroughALinkThatStaysInsideWork) {
  // The rows build on each other and must stay in this order. For example, inner.txt becomes
  // sub/renamed.txt, is copied to dest, and from there into sub/made; that folder moves to dest,
  // receives made.txt, moves back to sub, and finally loses its renamed.txt.
  const LinkCase cases[] = {
      {"createFile", fs_create_file, "", "parentRel", "link_in"},
      {"createDirectory", fs_create_directory, "", "parentRel", "abs_in"},
      {"rename", fs_rename, "link_in/inner.txt", "newName", "renamed.txt"},
      {"copy", fs_copy, "abs_in/renamed.txt", "destination", "dest"},
      {"copy", fs_copy, "dest/renamed.txt", "destination", "link_in/made"},
      {"move", fs_move, "link_in/made", "destination", "dest"},
      {"move", fs_move, "link_in/made.txt", "destination", "dest/made"},
      {"move", fs_move, "dest/made", "destination", "abs_in"},
      {"delete", fs_delete, "link_in/made/renamed.txt", "", ""},
  };
  const auto outside = snapshot(tree_.path("outside"));
  for (const auto& c : cases) {
    auto r = op(c.path, c.field, c.value);
    // The two names differ because both entries are created in sub: abs_in and link_in are the
    // same folder.
    if (std::string_view(c.operation) == "createFile") r.name = "made.txt";
    if (std::string_view(c.operation) == "createDirectory") r.name = "made";
    auto done = c.run(r);
    EXPECT_TRUE(done) << c.operation << " " << c.path << ": " << outcome(done);
  }
  EXPECT_EQ(tree_.read("root/sub/renamed.txt"), "inner");
  EXPECT_EQ(tree_.read("root/dest/renamed.txt"), "inner");
  EXPECT_TRUE(stdfs::is_regular_file(tree_.path("root/sub/made/made.txt")));
  EXPECT_FALSE(stdfs::exists(tree_.path("root/sub/made/renamed.txt")));
  EXPECT_FALSE(stdfs::exists(tree_.path("root/sub/inner.txt")));
  EXPECT_FALSE(stdfs::exists(tree_.path("root/dest/made")));
  EXPECT_EQ(snapshot(tree_.path("outside")), outside);
}

TEST_F(FsMutationsThroughLinks, ALinkItselfIsDeletedRenamedAndMovedAsTheLink) {
  const auto outside = snapshot(tree_.path("outside"));
  EXPECT_TRUE(fs_rename(op("link_out", "newName", "renamed_out")));
  // The link text is unchanged, so the entry itself was renamed and its target left alone.
  EXPECT_EQ(stdfs::read_symlink(tree_.path("root/renamed_out")), "../outside");
  EXPECT_TRUE(fs_delete(request("renamed_out")));
  // Copying file_out is refused, since a copy would read the outside file; moving it relocates
  // just the link. Its absolute text stays valid in the new folder.
  EXPECT_TRUE(fs_move(op("file_out", "destination", "sub")));
  EXPECT_EQ(stdfs::read_symlink(tree_.path("root/sub/file_out")), tree_.path("outside/victim.txt"));
  EXPECT_TRUE(fs_delete(request("abs_out")));
  EXPECT_TRUE(fs_delete(request("sub/file_out")));
  EXPECT_TRUE(fs_delete(request("sub/up")));
  for (const char* gone :
       {"root/link_out", "root/renamed_out", "root/abs_out", "root/file_out", "root/sub/file_out", "root/sub/up"}) {
    EXPECT_FALSE(stdfs::is_symlink(tree_.path(gone))) << gone;
  }
  EXPECT_EQ(snapshot(tree_.path("outside")), outside);
}

// Mode 0555 lets others enter and list dest but not create in it. The folders above are opened to
// 0755 so that the denial comes from dest and not from failing to reach it.
TEST_F(FsMutations, WithoutWritePermission) {
  ::chmod(tree_.path("root/dest").c_str(), 0555);
  ::chmod(tree_.root().c_str(), 0755);
  ::chmod(tree_.path("root").c_str(), 0755);
  auto r = request();
  r.parent_rel = "dest";
  r.name = "x";
  // The call goes through as_nobody because the superuser is not held back by mode bits. The
  // answer is turned into text inside the callback.
  const std::string seen = test::as_nobody([&] { return outcome(fs_create_file(r)); });
  EXPECT_EQ(seen, "fs.permissionDenied Permission denied (os error 13)");
}

}  // namespace
}  // namespace zov::server::files
