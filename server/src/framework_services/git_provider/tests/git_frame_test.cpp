/*
 * Tests the ground work that git requests share: error texts, finding the repository, confining
 * paths, reading HEAD and deriving the root labels and keys of jobs. Most tests build a
 * GitProviderRequest, open it with open_request_repository, then pass the resulting repo handle
 * and root to the function under test. The fixture puts a real repository below the test home,
 * because roots that start with "~" or are relative resolve there. Expected commit and tree ids
 * come from the git command line, not from the code being tested.
 */
#include "framework_services/git_provider/git_frame.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include "git_test_support.hpp"
#include "zov/core/text.hpp"

namespace zov::server::git {
namespace {

using namespace testing;

// Pins the texts that callers may match on. Kinds without data print their bare name as debug
// text, while kinds that carry text print it quoted and escaped, so a newline in "disk\nfull"
// shows up as a backslash and an n.
TEST(GitServiceError, EveryKindHasItsCodeMessageAndDebugText) {
  struct Row {
    GitServiceError error;
    std::string code;
    std::string message;
    std::string debug;
  };
  const std::vector<Row> rows = {
      {GitServiceError::of(GitErrorKind::MissingRoot), "git.missingRoot", "git request requires root or workspaceRoot", "MissingRoot"},
      {GitServiceError::of(GitErrorKind::MissingPath), "git.missingPath", "git request requires path or relativePath", "MissingPath"},
      {GitServiceError::of(GitErrorKind::MissingPaths), "git.missingPaths", "git mutation requires at least one path", "MissingPaths"},
      {GitServiceError::of(GitErrorKind::MissingMessage), "git.missingMessage", "git.commit requires message", "MissingMessage"},
      {GitServiceError::of(GitErrorKind::MissingName), "git.missingName", "git request requires name or branch", "MissingName"},
      {GitServiceError::of(GitErrorKind::MissingUrl), "git.missingUrl", "git request requires url or fetchUrl", "MissingUrl"},
      {GitServiceError::of(GitErrorKind::MissingDestination), "git.missingDestination", "git.clone requires destination, path, or root", "MissingDestination"},
      {GitServiceError::invalid_path("../x"), "git.invalidPath", "git path is outside the repository root: ../x", "InvalidPath(\"../x\")"},
      {GitServiceError::of(GitErrorKind::NotRepository), "git.notRepository", "path is not inside a git repository", "NotRepository"},
      {GitServiceError::of(GitErrorKind::NoHead), "git.noHead", "repository has no HEAD for this operation", "NoHead"},
      {GitServiceError::local_changes({"a.txt", "b/c"}), "git.localChangesWouldBeOverwritten",
       "git pull would overwrite local changes: a.txt, b/c", "LocalChangesWouldBeOverwritten([\"a.txt\", \"b/c\"])"},
      {GitServiceError::unsupported("no \"way\""), "git.unsupported", "no \"way\"", "Unsupported(\"no \\\"way\\\"\")"},
      {GitServiceError::git("comparison cancelled"), "git.error", "comparison cancelled", "Git(\"comparison cancelled\")"},
      {GitServiceError::io("disk\nfull"), "git.io", "disk\nfull", "Io(\"disk\\nfull\")"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(row.error.code(), row.code);
    EXPECT_EQ(row.error.message(), row.message);
    EXPECT_EQ(git_error_debug_text(row.error), row.debug);
    const auto pipe = git_error_to_pipe_error(row.error);
    EXPECT_EQ(pipe.code, row.code);
    EXPECT_EQ(pipe.message, row.message);
    // Just the I/O kind is marked retryable; the other rows must come through the conversion with
    // the flag false.
    EXPECT_EQ(pipe.retryable, row.code == "git.io");
    EXPECT_FALSE(pipe.details.has_value());
  }
}

// A repository with one commit, one file at the top and one in "sub", so that tests can open it
// from the top or from below.
class GitFrameTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The folder name has a space in it, so the tests also cover roots that need no special
    // quoting. The counter keeps the name different for each test run in this process.
    repo = test_home() / ("proj frame " + std::to_string(counter++));
    init_repo(repo);
    write_file(repo / "a.txt", "a\n");
    write_file(repo / "sub/b.txt", "b\n");
    head = commit_all(repo, "first");
  }
  // The repository sits directly in the shared test home, not in a TempDir, so it has to be
  // removed here.
  void TearDown() override { fs::remove_all(repo); }

  static inline int counter = 0;
  fs::path repo;
  std::string head;
};

// Relative roots are taken from the home folder, not from the process's current directory. The
// rows also cover surrounding blanks and tabs, "." and ".." parts, and a bare "~".
TEST_F(GitFrameTest, RootsResolveAgainstHomeWhateverTheCurrentDirectory) {
  TempDir elsewhere;
  const auto saved = fs::current_path();
  // Moving to an unrelated folder makes a lookup against the current directory give a different
  // answer and fail. The current directory is process-wide, so it is put back right after the
  // rows; the checks in between are EXPECT, which don't leave the test early.
  fs::current_path(elsewhere.path());
  const std::string name = repo.filename().string();
  const std::vector<std::pair<std::string, fs::path>> rows = {
      {"  ~/" + name + "  ", repo},
      {name, repo},
      {"~/" + name + "/./sub/..", repo},
      {"\t" + repo.string() + "/sub", repo / "sub"},
      {"~", test_home()},
  };
  for (const auto& [text, expected] : rows) EXPECT_EQ(resolve_git_root(text), expected) << text;
  fs::current_path(saved);

  // A symbolic link to the repository resolves to the repository itself.
  fs::create_directory_symlink(repo, elsewhere / "link");
  EXPECT_EQ(resolve_git_root((elsewhere / "link").string()), repo);
  // A root that does not exist stays lexical.
  EXPECT_EQ(resolve_git_root("~/missing/../gone"), test_home() / "gone");
}

// Two roots are in play: opened->root stays the folder the request named, while replies carry the
// top of the work tree. Opening at "sub" therefore keeps repo/sub but reports repo.
TEST_F(GitFrameTest, ASubdirectoryOpensItsRepositoryAndRepliesNameTheTop) {
  auto request = request_at(repo / "sub");
  auto opened = open_request_repository(request);
  ASSERT_TRUE(opened) << opened.error().message();
  EXPECT_EQ(opened->root, repo / "sub");
  EXPECT_EQ(repository_root_text(opened->repo.get(), opened->root), repo.string());
  EXPECT_EQ(mutation_result(opened->repo.get(), opened->root, "stage", {"a"}).root, repo.string());
}

// A blank root counts as missing, and an existing folder outside a repository gives NotRepository
// rather than an I/O error.
TEST_F(GitFrameTest, OpeningFailsWithoutRootOrRepository) {
  GitProviderRequest request;
  EXPECT_EQ(open_request_repository(request).error().kind, GitErrorKind::MissingRoot);
  request.root = "  ";
  EXPECT_EQ(open_request_repository(request).error().kind, GitErrorKind::MissingRoot);
  TempDir plain;
  EXPECT_EQ(open_request_repository(request_at(plain.path())).error().kind, GitErrorKind::NotRepository);
  // The explicit length 3 keeps the NUL byte in the string; a plain literal would end before it.
  // Such a root must be refused with a Git error, not cut at the NUL, which would open the valid
  // repository in front of it.
  request.root = repo.string() + std::string("\0/x", 3);
  EXPECT_EQ(open_request_repository(request).error().kind, GitErrorKind::Git);
}

// Accepted paths come back relative to the top of the repository, trimmed and normalised; those
// that leave it give InvalidPath.
TEST_F(GitFrameTest, PathsAreConfinedToTheRepository) {
  // Opened from "sub" on purpose: "a.txt" must still mean the file at the top, so relative paths
  // are not taken from the request's root.
  auto opened = open_request_repository(request_at(repo / "sub"));
  ASSERT_TRUE(opened);
  const std::string name = repo.filename().string();
  struct Row {
    std::string text;
    std::optional<std::string> confined;  // none: InvalidPath with the trimmed text
  };
  // Confinement is judged after normalising: "sub/../../x" climbs one level above the top and is
  // refused. The row with "x/a" appended to the repository's path names a sibling folder that
  // shares the prefix, which a plain string comparison would let in. The last row has length 14 so
  // that the part after the NUL is kept.
  const std::vector<Row> rows = {
      {"a.txt", "a.txt"},
      {" ./sub/./b.txt ", "sub/b.txt"},
      {"sub/", "sub"},
      {"~/" + name + "/sub/b.txt", "sub/b.txt"},
      {repo.string() + "/a.txt", "a.txt"},
      {"../x", std::nullopt},
      {"sub/../../x", std::nullopt},
      {"..", std::nullopt},
      {"/etc/passwd", std::nullopt},
      {"~/elsewhere/a", std::nullopt},
      {repo.string() + "x/a", std::nullopt},
      {std::string("a.txt\0/../../x", 14), std::nullopt},
  };
  for (const auto& row : rows) {
    auto confined = repo_relative_path(opened->repo.get(), opened->root, row.text);
    if (row.confined) {
      ASSERT_TRUE(confined) << row.text << ": " << confined.error().message();
      EXPECT_EQ(*confined, *row.confined);
    } else {
      ASSERT_FALSE(confined) << row.text << " gave " << *confined;
      // The error carries the trimmed text as the caller wrote it, not the normalised path.
      EXPECT_EQ(confined.error(), GitServiceError::invalid_path(std::string(trim(row.text))));
    }
  }
  EXPECT_EQ(repo_relative_path(opened->repo.get(), opened->root, " ../up ").error().message(),
            "git path is outside the repository root: ../up");
}

// Tells apart a list that was given but holds just blanks, which yields an empty list, from no
// paths at all, which yields nullopt.
TEST_F(GitFrameTest, PathListsSkipBlanksAndStopAtTheFirstBadPath) {
  auto opened = open_request_repository(request_at(repo));
  ASSERT_TRUE(opened);
  auto request = request_at(repo);
  request.paths = std::vector<std::string>{" ", "", "\t"};
  EXPECT_EQ(collect_request_paths(opened->repo.get(), opened->root, request).value(), std::vector<std::string>{});
  // Both "../d" and "../e" are bad, so the error shows that checking goes in list order and ends
  // at the first one.
  request.paths = std::vector<std::string>{"a", " ", "./b/c", "../d", "../e"};
  EXPECT_EQ(collect_request_paths(opened->repo.get(), opened->root, request).error(), GitServiceError::invalid_path("../d"));
  request.paths.reset();
  EXPECT_EQ(collect_request_paths(opened->repo.get(), opened->root, request).value(), std::nullopt);
  // relative_path wins over path when both are set. It wins even when blank: below, " " gives no
  // path at all instead of falling back to "p".
  request.path = "p";
  request.relative_path = "r";
  EXPECT_EQ(collect_request_paths(opened->repo.get(), opened->root, request).value(), std::vector<std::string>{"r"});
  request.relative_path = " ";
  EXPECT_EQ(collect_request_paths(opened->repo.get(), opened->root, request).value(), std::nullopt);
  EXPECT_EQ(request_single_path(opened->repo.get(), opened->root, request).error().kind, GitErrorKind::MissingPath);
}

// A base name that can't be found is not an error as long as HEAD has a commit; HEAD's tree is
// used instead. A name with a NUL in it is an error and doesn't take that fallback.
TEST_F(GitFrameTest, AnUnknownBaseFallsBackToHeadAndNoCommitsIsNoHead) {
  auto opened = open_request_repository(request_at(repo));
  ASSERT_TRUE(opened);
  auto tree = resolve_base_tree(opened->repo.get(), "no-such-branch");
  ASSERT_TRUE(tree);
  EXPECT_EQ(oid_hex(*git_tree_id(tree->get())), rev_parse(repo, "HEAD^{tree}"));
  EXPECT_EQ(resolve_base_tree(opened->repo.get(), std::string("HEAD\0x", 6)).error().kind, GitErrorKind::Git);

  // In a repository without commits the fallback has nothing to use, hence NoHead. The branch name
  // can still be read, because HEAD names a branch before its first commit, and that state is not
  // detached.
  TempDir empty;
  init_repo(empty.path());
  auto unborn = open_request_repository(request_at(empty.path()));
  ASSERT_TRUE(unborn);
  EXPECT_EQ(resolve_base_tree(unborn->repo.get(), "no-such-branch").error().kind, GitErrorKind::NoHead);
  auto state = head_branch_state(unborn->repo.get());
  EXPECT_EQ(state.branch, "main");
  EXPECT_FALSE(state.detached);
  EXPECT_FALSE(read_head_peel(unborn->repo.get()));
}

// On a branch the state gives the branch's name; with a detached HEAD it gives the first seven
// digits of the commit id in its place.
TEST_F(GitFrameTest, HeadStateOfBranchAndDetachedHead) {
  auto opened = open_request_repository(request_at(repo));
  ASSERT_TRUE(opened);
  EXPECT_EQ(head_branch_state(opened->repo.get()).branch, "main");
  auto peeled = read_head_peel(opened->repo.get());
  ASSERT_TRUE(peeled);
  EXPECT_EQ(peeled->full, head);
  EXPECT_EQ(peeled->short_id, head.substr(0, 7));

  git(repo, {"checkout", "-q", "--detach"});
  auto detached = open_request_repository(request_at(repo));
  auto state = head_branch_state(detached->repo.get());
  EXPECT_EQ(state.branch, head.substr(0, 7));
  EXPECT_TRUE(state.detached);
}

// The flag of check_git_request_root is true for a clone. A clone looks at destination, then path,
// then root; without the flag the root alone counts. Values are returned untrimmed, as " r "
// shows.
TEST(GitJobRoots, PullAndPushTakeTheRootCloneTheFirstPresentDestination) {
  GitProviderRequest request;
  EXPECT_EQ(check_git_request_root(request, false).error().kind, GitErrorKind::MissingRoot);
  EXPECT_EQ(check_git_request_root(request, true).error().kind, GitErrorKind::MissingDestination);
  EXPECT_EQ(git_request_root_label(request), "<missing-root>");
  request.path = "p";
  EXPECT_EQ(git_request_root_label(request), "p");
  request.destination = "d";
  EXPECT_EQ(git_request_root_label(request), "d");
  request.path.reset();
  request.destination.reset();
  request.root = " r ";
  EXPECT_EQ(check_git_request_root(request, false).value(), " r ");
  EXPECT_EQ(check_git_request_root(request, true).value(), " r ");
  request.path = "p";
  EXPECT_EQ(check_git_request_root(request, true).value(), "p");
  // An empty destination is still present, so the clone check picks it and fails rather than going
  // on to path "p".
  request.destination = "";
  EXPECT_EQ(check_git_request_root(request, true).error().kind, GitErrorKind::MissingDestination);
  // The label has its own order: root first, then destination, then path, and it doesn't reject
  // blanks. With the root gone, the empty destination is the label, although path is still "p".
  EXPECT_EQ(git_request_root_label(request), " r ");
  request.root.reset();
  EXPECT_EQ(git_request_root_label(request), "");
}

// Keys must be equal for equal folders, whether the label has blanks around it, a trailing slash,
// dot parts or a symbolic link. Blank labels are returned unchanged and don't turn into some
// folder's key.
TEST(GitRepositoryKeys, EverySpellingOfOneFolderIsOneKey) {
  TempDir dir;
  // The temporary folder is made canonical first, since its own path may run through a link and
  // the expected keys would then differ from the resolved ones.
  const auto repo = fs::canonical(dir.path()) / "repo";
  fs::create_directories(repo / "sub");
  fs::create_directory_symlink(repo, repo.parent_path() / "link");
  const std::string key = repo.string();
  struct Row {
    std::string label, key;
  };
  const std::vector<Row> rows = {
      {key, key},
      {key + "/", key},
      {" " + key + "/ ", key},
      {key + "/sub/..", key},
      {key + "/./sub/../", key},
      {(repo.parent_path() / "link").string(), key},
      {(repo.parent_path() / "link/").string(), key},
      // A clone's destination that is not there yet: the links of the part that is are resolved.
      {(repo.parent_path() / "link/new/").string(), key + "/new"},
      {"", ""},
      {"  ", "  "},
  };
  for (const auto& row : rows) EXPECT_EQ(git_repository_key(row.label), row.key) << "'" << row.label << "'";
}

}  // namespace
}  // namespace zov::server::git
