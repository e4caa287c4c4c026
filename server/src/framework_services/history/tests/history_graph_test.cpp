/*
 * Checks how commits reachable from a repository's refs are captured in a snapshot and then read
 * out in pages. A test shapes a repository with git commands, opens a handle, builds a reader from
 * it and asks for pages until one is marked complete; the commits and their order are compared
 * with git's own listing. The reader carries its position from page to page, so pages follow one
 * another and a reader broken by a cancelled read has to be rebuilt. A second fixture clones a
 * repository to check which base ref is chosen for the current branch.
 */
#include "framework_services/history/history_graph.hpp"

#include <gtest/gtest.h>

#include <map>
#include <set>

#include "git_test_support.hpp"

namespace zov::server::history {
namespace {

using namespace git::testing;

// The caller owns the result and must keep it while using a reader built from its raw pointer.
// libgit2 has to be initialised before the first call into it, hence the order here.
git::RepositoryHandle open(const fs::path& path) {
  git::ensure_libgit2();
  git_repository* raw = nullptr;
  EXPECT_EQ(git_repository_open(&raw, path.c_str()), 0);
  return git::RepositoryHandle(raw);
}

// Pages until the reader reports completion, checking that each page starts where the previous one
// ended. On an error it records the failure and returns what it has read so far. When the number
// of commits is a multiple of the limit, one more, empty page is read before the loop ends.
std::vector<GraphCommit> read_all(HistoryGraphReader& reader, std::uint64_t limit, const std::atomic<bool>& cancel) {
  std::vector<GraphCommit> all;
  while (true) {
    auto page = build_history_page(reader, limit, cancel);
    EXPECT_TRUE(page) << page.error().text();
    if (!page) break;
    EXPECT_EQ(page->offset, all.size());
    all.insert(all.end(), page->commits.begin(), page->commits.end());
    if (page->complete) break;
  }
  return all;
}

class HistoryGraphTest : public ::testing::Test {
 protected:
  void SetUp() override { init_repo(repo); }
  // Use a new name for each commit in a test: the same name would write the same content and leave
  // the tree unchanged.
  std::string commit(const std::string& name) {
    write_file(repo / name, name + "\n");
    return commit_all(repo, "add " + name);
  }
  TempDir dir;
  fs::path repo = dir / "repo";
  std::atomic<bool> cancel{false};
};

TEST_F(HistoryGraphTest, AnEmptyRepositoryHasNothingToWalk) {
  auto handle = open(repo);
  auto reader = build_history_snapshot(handle.get(), cancel);
  ASSERT_TRUE(reader) << reader.error().text();
  const auto& snapshot = reader->snapshot;
  // HEAD of a new repository names a branch that has no commit yet, so neither an ID nor a ref is
  // reported.
  EXPECT_FALSE(snapshot.head_id);
  EXPECT_FALSE(snapshot.head_ref);
  EXPECT_FALSE(snapshot.upstream_ref);
  EXPECT_FALSE(snapshot.base_ref);
  EXPECT_TRUE(snapshot.refs.empty());
  EXPECT_TRUE(reader->exhausted);
  auto page = build_history_page(*reader, 100, cancel);
  EXPECT_TRUE(page->commits.empty());
  EXPECT_TRUE(page->complete);
  EXPECT_EQ(snapshot.to_json()["dto"], "GitHistorySnapshot");
  // Even a snapshot without refs gets an identifier.
  EXPECT_EQ(snapshot.snapshot_id.size(), 64u);
}

TEST_F(HistoryGraphTest, PagesHoldEveryReachableCommitChildrenFirst) {
  commit("a");
  run_git(repo, {"checkout", "-q", "-b", "side"});
  commit("s1");
  commit("s2");
  run_git(repo, {"checkout", "-q", "main"});
  commit("m1");
  run_git(repo, {"merge", "-q", "--no-ff", "-m", "merge side", "side"});
  commit("m2");
  // From m2, the first parent is the merge and the one before it is m1, so "other" forks at m1.
  run_git(repo, {"checkout", "-q", "-b", "other", "HEAD~2"});
  commit("o1");
  run_git(repo, {"tag", "-a", "-m", "annotated", "v1", "HEAD"});
  // This tag points at a tree and leads to no commit, so it is missing from the expected refs
  // below.
  run_git(repo, {"tag", "tree-tag", "HEAD^{tree}"});
  run_git(repo, {"checkout", "-q", "main"});

  auto handle = open(repo);
  auto reader = build_history_snapshot(handle.get(), cancel);
  ASSERT_TRUE(reader);
  std::vector<std::string> names;
  for (const auto& ref : reader->snapshot.refs) names.push_back(ref.name);
  EXPECT_EQ(names, (std::vector<std::string>{"refs/heads/main", "refs/heads/other", "refs/heads/side", "refs/tags/v1"}));
  // For an annotated tag the snapshot gives the commit it leads to, not the ID of the tag object.
  EXPECT_EQ(reader->snapshot.refs.back().commit_id, rev_parse(repo, "v1^{commit}"));
  EXPECT_EQ(reader->snapshot.head_ref, "refs/heads/main");

  // The history has seven commits (a, s1, s2, m1, the merge, m2, o1), so pages of three cut
  // through it twice.
  const auto commits = read_all(*reader, 3, cancel);
  std::set<std::string> ours;
  std::map<std::string, std::size_t> position;
  for (std::size_t i = 0; i < commits.size(); ++i) {
    ours.insert(commits[i].id);
    position[commits[i].id] = i;
  }
  std::set<std::string> cli;
  for (const auto& id : split_lines(run_git(repo, {"rev-list", "--topo-order", "--branches", "--tags", "HEAD"}))) cli.insert(id);
  EXPECT_EQ(ours, cli);
  // The set drops repeats, so equal sizes mean that no commit was listed twice, even across pages.
  EXPECT_EQ(commits.size(), ours.size());
  for (const auto& commit : commits) {
    // A parent must come later than its child. The lookup with at() also throws if a parent was
    // never listed.
    for (const auto& parent : commit.parent_ids) EXPECT_LT(position.at(commit.id), position.at(parent)) << commit.subject;
  }
  const auto merge = std::ranges::find(commits, std::string("merge side"), &GraphCommit::subject);
  ASSERT_NE(merge, commits.end());
  EXPECT_EQ(merge->parent_ids.size(), 2u);
  EXPECT_EQ(merge->author, "Test Author");
}

// Commits made at given committer times, so that every order below is fixed by the times alone.
class DatedHistoryTest : public HistoryGraphTest {
 protected:
  // The date prefix is repeated because a shell assignment in front of a command applies to that
  // command alone. The name lands inside single quotes, so it must not contain one.
  void commit_at(const std::string& name, std::int64_t time) {
    write_file(repo / name, name + "\n");
    sh(repo, dated(time) + "git add -A && " + dated(time) + "git commit -q -m 'add " + name + "'");
  }
  // Merges into the branch that is checked out. The --no-ff option forces a merge commit where git
  // could fast-forward, but if the branch is already contained git makes no commit at all.
  void merge_at(const std::string& branch, std::int64_t time) {
    sh(repo, dated(time) + "git merge -q --no-ff -m 'merge " + branch + "' " + branch);
  }
  // Gives author and committer the same time. The leading @ makes git read the number as seconds
  // since the epoch, which small values such as 1000000 need. The result ends in a space so that a
  // command can follow directly.
  static std::string dated(std::int64_t time) {
    const std::string stamp = "@" + std::to_string(time) + " +0000";
    return "GIT_AUTHOR_DATE='" + stamp + "' GIT_COMMITTER_DATE='" + stamp + "' ";
  }
  // What `git log --all --topo-order --date-order` lists, and what the reader pages out.
  std::vector<std::string> git_order() {
    // The later of the two order options decides: newest first, but no parent before its children.
    return split_lines(run_git(repo, {"log", "--all", "--topo-order", "--date-order", "--format=%H"}));
  }
  // Opens the repository anew, so refs changed since the last call are seen. If the snapshot fails
  // the list is empty, which callers check before taking its front.
  std::vector<std::string> our_order(std::uint64_t page_size) {
    auto handle = open(repo);
    auto reader = build_history_snapshot(handle.get(), cancel);
    EXPECT_TRUE(reader) << reader.error().text();
    std::vector<std::string> ids;
    if (reader) for (const auto& commit : read_all(*reader, page_size, cancel)) ids.push_back(commit.id);
    return ids;
  }
};

TEST_F(DatedHistoryTest, AnOldTagOnASideLineComesAfterTheNewWork) {
  commit_at("root", 1'000'000);
  run_git(repo, {"checkout", "-q", "-b", "old"});
  commit_at("old-1", 1'000'100);
  commit_at("old-2", 1'000'200);
  run_git(repo, {"tag", "-a", "-m", "old release", "v0.1"});
  run_git(repo, {"checkout", "-q", "main"});
  // The branch was never merged, so -D is needed. From here on only the tag keeps old-1 and old-2
  // reachable.
  run_git(repo, {"branch", "-q", "-D", "old"});
  for (int i = 0; i < 5; ++i) commit_at("new-" + std::to_string(i), 2'000'000 + i * 100);
  const auto ours = our_order(3);
  ASSERT_FALSE(ours.empty());
  EXPECT_EQ(ours.front(), rev_parse(repo, "HEAD"));
  // Expected order: new-4 down to new-0 (2000400 to 2000000), then old-2 (1000200), old-1
  // (1000100) and root. A walk that finished the tag's line first would fail.
  EXPECT_EQ(ours, git_order());
}

// Branches that fork and merge, tags and a remote-tracking branch on them, and clocks that disagree
// (a child older than its parent): children still come first, and the rest newest first.
TEST_F(DatedHistoryTest, ABranchyHistoryComesInGitsDateOrder) {
  std::uint32_t seed = 77;
  // A small generator with a fixed seed, so each run builds the same history. Unsigned overflow
  // wraps by definition, and the upper 16 bits are used because the low bits of such a generator
  // repeat quickly. Results run from 0 to below - 1. Adding or reordering calls changes the
  // history from that point on.
  auto next = [&seed](std::uint32_t below) {
    seed = seed * 1'103'515'245u + 12'345u;
    return (seed >> 16) % below;
  };
  const std::vector<std::string> branches{"main", "b1", "b2", "b3"};
  commit_at("root", 5'000'000);
  for (const auto& branch : branches) {
    if (branch != "main") run_git(repo, {"branch", branch});
  }
  std::int64_t clock = 5'000'000;
  for (int i = 0; i < 70; ++i) {
    const auto& branch = branches[next(static_cast<std::uint32_t>(branches.size()))];
    run_git(repo, {"checkout", "-q", branch});
    // Every time is distinct; one commit in six is stamped before the commits made before it.
    clock += 97;
    // For example, at i = 10 the clock is 5000000 + 11 * 97 = 5001067, and a commit stamped early
    // gets 4996057, which is older even than the root.
    const std::int64_t time = next(6) == 0 ? clock - 5'000 - i : clock;
    const auto& other = branches[next(static_cast<std::uint32_t>(branches.size()))];
    // The draw for a merge happens only when the two branches differ. Merges don't conflict
    // because each ordinary commit adds a file of its own.
    if (other != branch && next(4) == 0) {
      merge_at(other, time);
    } else {
      commit_at("c" + std::to_string(i), time);
    }
    if (next(9) == 0) run_git(repo, {"tag", "t" + std::to_string(i)});
    if (i == 40) run_git(repo, {"update-ref", "refs/remotes/origin/" + branch, "HEAD"});
  }
  run_git(repo, {"checkout", "-q", "b2"});
  const auto expected = git_order();
  // The root and 70 steps give at most 71 commits. A merge with nothing new adds none, so the
  // check asks for more than 60, not an exact number.
  ASSERT_GT(expected.size(), 60u);
  // Pages of 7 cut the walk in many places, while 500, the largest size accepted, holds it in one.
  // Both must give the same list, so the cuts can't affect the order.
  EXPECT_EQ(our_order(7), expected);
  EXPECT_EQ(our_order(500), expected);
}

TEST_F(HistoryGraphTest, APageEndingAtTheLastCommitIsNotYetComplete) {
  commit("a");
  commit("b");
  auto handle = open(repo);
  auto reader = build_history_snapshot(handle.get(), cancel);
  auto first = build_history_page(*reader, 2, cancel);
  EXPECT_EQ(first->commits.size(), 2u);
  // The page is full, and completion is only reported by the next read. A caller must therefore go
  // on until complete is set, not stop when it has counted the commits.
  EXPECT_FALSE(first->complete);
  auto second = build_history_page(*reader, 2, cancel);
  EXPECT_TRUE(second->commits.empty());
  EXPECT_TRUE(second->complete);
  EXPECT_EQ(second->offset, 2u);
  // Reading past the end is allowed: the offset stays at 2 and the page is complete again.
  auto third = build_history_page(*reader, 2, cancel);
  EXPECT_EQ(third->offset, 2u);
  EXPECT_TRUE(third->complete);
}

TEST_F(HistoryGraphTest, BadPageSizesLeaveTheReaderUsableAndCancellingBreaksIt) {
  commit("a");
  auto handle = open(repo);
  auto reader = build_history_snapshot(handle.get(), cancel);
  EXPECT_EQ(build_history_page(*reader, 0, cancel).error().text(), "History page size must be between 1 and 500");
  // A refused size leaves the reader intact: the next call reports the cancellation, not a broken
  // reader.
  EXPECT_EQ(build_history_page(*reader, 501, cancel).error().kind, HistoryReadErrorKind::invalid_page_size);
  cancel = true;
  EXPECT_EQ(build_history_page(*reader, 10, cancel).error().text(), "History read cancelled");
  // Clearing the flag doesn't revive the reader; after the cancelled read it answers only that it
  // must be recreated.
  cancel = false;
  EXPECT_EQ(build_history_page(*reader, 10, cancel).error().text(), "History reader must be recreated after failure");
  cancel = true;
  EXPECT_EQ(build_history_snapshot(handle.get(), cancel).error().kind, HistoryReadErrorKind::cancelled);
}

TEST_F(HistoryGraphTest, DetachedHeadHasNoUpstreamOrBase) {
  commit("a");
  run_git(repo, {"checkout", "-q", "--detach"});
  auto handle = open(repo);
  auto reader = build_history_snapshot(handle.get(), cancel);
  // Without a branch the ref is reported as plain "HEAD", while the commit ID is still filled in.
  EXPECT_EQ(reader->snapshot.head_ref, "HEAD");
  EXPECT_EQ(reader->snapshot.head_id, rev_parse(repo, "HEAD"));
  EXPECT_FALSE(reader->snapshot.base_ref);
  EXPECT_EQ(read_all(*reader, 100, cancel).size(), 1u);
}

// Works on a clone, so main tracks origin/main and origin/HEAD names the remote's default branch.
// The tests rely on both when a base has to be found.
class HistoryBaseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    init_repo(upstream);
    write_file(upstream / "a", "a\n");
    commit_all(upstream, "first");
    run_git(dir.path(), {"clone", "-q", upstream.string(), repo.string()});
  }
  // Opens the repository again on each call, so config and refs changed by git in between are
  // read. The handle is kept in the fixture because the returned reader outlives this call.
  HistoryGraphReader snapshot() {
    handle = open(repo);
    auto reader = build_history_snapshot(handle.get(), cancel);
    EXPECT_TRUE(reader) << reader.error().text();
    return std::move(*reader);
  }
  std::optional<std::string> base() {
    auto reader = snapshot();
    return reader.snapshot.base_ref ? std::optional<std::string>(reader.snapshot.base_ref->name) : std::nullopt;
  }

  TempDir dir;
  fs::path upstream = dir / "upstream";
  fs::path repo = dir / "repo";
  git::RepositoryHandle handle;
  std::atomic<bool> cancel{false};
};

TEST_F(HistoryBaseTest, ABranchCreatedFromHeadComparesWithTheUpstreamOfWhereItCameFrom) {
  // Git records "Created from HEAD" in the new branch's reflog. The topic branch has no upstream
  // of its own, but main, where it started, tracks origin/main.
  run_git(repo, {"checkout", "-q", "-b", "topic"});
  EXPECT_EQ(base(), "refs/remotes/origin/main");
  auto reader = snapshot();
  EXPECT_FALSE(reader.snapshot.upstream_ref);

  // A merge-base setting naming a local branch is ignored; one naming a remote branch wins.
  run_git(repo, {"config", "branch.topic.vscode-merge-base", "main"});
  EXPECT_EQ(base(), "refs/remotes/origin/main");
  run_git(upstream, {"branch", "release"});
  // The fetch must come before the setting is read, since it creates the remote-tracking ref that
  // the setting names.
  run_git(repo, {"fetch", "-q"});
  run_git(repo, {"config", "branch.topic.vscode-merge-base", "origin/release"});
  EXPECT_EQ(base(), "refs/remotes/origin/release");
  run_git(repo, {"config", "--unset", "branch.topic.vscode-merge-base"});

  // Tracking the same branch: the base would repeat the upstream and is dropped.
  run_git(repo, {"branch", "-q", "--set-upstream-to=origin/main", "topic"});
  auto tracking = snapshot();
  EXPECT_EQ(tracking.snapshot.upstream_ref->name, "refs/remotes/origin/main");
  EXPECT_FALSE(tracking.snapshot.base_ref);
}

TEST_F(HistoryBaseTest, TwoCreationsInTheReflogLeaveItToTheDefaultRemote) {
  run_git(upstream, {"checkout", "-q", "-b", "dev"});
  run_git(upstream, {"checkout", "-q", "main"});
  run_git(repo, {"fetch", "-q"});
  // Starting from a remote branch writes a creation line to the reflog and, by git's default,
  // makes origin/dev the upstream.
  run_git(repo, {"branch", "topic", "origin/dev"});
  const auto id = rev_parse(repo, "topic");
  // Appends a second creation line in the reflog's format: old ID, new ID, identity, time, zone, a
  // tab, then the message. With two such lines the reflog no longer decides where the branch came
  // from.
  write_file(repo / ".git/logs/refs/heads/topic", read_file(repo / ".git/logs/refs/heads/topic") + id + " " + id +
                                                      " T <t@x> 1 +0000\tbranch: Created from HEAD\n");
  run_git(repo, {"checkout", "-q", "topic"});
  EXPECT_EQ(base(), "refs/remotes/origin/main");  // origin/HEAD
}

TEST_F(HistoryBaseTest, ANameUnderBothHeadsAndRemotesResolvesToNothing) {
  run_git(repo, {"update-ref", "refs/remotes/shared", "HEAD"});
  run_git(repo, {"branch", "shared"});
  run_git(repo, {"checkout", "-q", "-b", "topic"});
  run_git(repo, {"config", "branch.topic.vscode-merge-base", "shared"});
  // Removing the remote takes away origin's tracking refs, origin/HEAD and main's upstream, so no
  // other source can supply a base. The ref refs/remotes/shared lies outside origin's space and
  // stays, which keeps the name ambiguous.
  run_git(repo, {"remote", "remove", "origin"});
  EXPECT_EQ(base(), std::nullopt);
}

TEST_F(HistoryGraphTest, MetadataLimits) {
  commit("a");
  std::string script = "h=$(git rev-parse HEAD); for i in $(seq 1 4097); do echo \"reset refs/tags/t$i\"; echo \"from $h\"; done"
                       " | git fast-import --quiet";
  // A single fast-import process writes the 4097 tags, instead of one git run for each.
  sh(repo, script);
  auto handle = open(repo);
  auto many = build_history_snapshot(handle.get(), cancel);
  EXPECT_EQ(many.error().text(), "History metadata limit exceeded: references");
  // The tags have to go, or the reference limit would also fail the snapshots below.
  sh(repo, "git for-each-ref --format='delete %(refname)' refs/tags | git update-ref --stdin");

  // An octopus of 129 parents.
  std::string parents;
  // The messages differ so that the parents are different commits; git commit-tree ignores a
  // parent given twice, and the count would fall short of 129.
  for (int i = 0; i < 129; ++i) parents += " -p $(git commit-tree -m p" + std::to_string(i) + " HEAD^{tree})";
  sh(repo, "git update-ref refs/heads/octopus $(git commit-tree -m octopus" + parents + " HEAD^{tree})");
  auto octopus_handle = open(repo);
  auto reader = build_history_snapshot(octopus_handle.get(), cancel);
  // The snapshot itself succeeds. The parent limit is met only when a page reads the octopus
  // commit.
  ASSERT_TRUE(reader);
  std::optional<HistoryReadError> failure;
  // Ends at the first error or at the end of the history; the assertion after the loop tells the
  // two apart.
  while (!failure) {
    auto page = build_history_page(*reader, 500, cancel);
    if (!page) failure = page.error();
    else if (page->complete) break;
  }
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->text(), "History metadata limit exceeded: commit parents");
  // Without this the next walk could fail on the octopus before reaching the long message.
  run_git(repo, {"update-ref", "-d", "refs/heads/octopus"});

  // One byte more than 16 KiB, all in a single line.
  write_file(dir / "long-message", std::string(16385, 's'));
  sh(repo, "git commit -q --allow-empty -F " + (dir / "long-message").string());
  auto long_handle = open(repo);
  auto long_reader = build_history_snapshot(long_handle.get(), cancel);
  EXPECT_EQ(build_history_page(*long_reader, 10, cancel).error().text(), "History metadata limit exceeded: metadata text");
}

TEST_F(HistoryGraphTest, EqualContentGivesEqualIdentifiers) {
  commit("a");
  auto first = open(repo);
  const auto id = build_history_snapshot(first.get(), cancel)->snapshot.snapshot_id;
  // An unchanged repository gives the same identifier when it is captured again, so the identifier
  // can't depend on when the snapshot was taken.
  EXPECT_EQ(build_history_snapshot(first.get(), cancel)->snapshot.snapshot_id, id);
  commit("b");
  auto second = open(repo);
  EXPECT_NE(build_history_snapshot(second.get(), cancel)->snapshot.snapshot_id, id);
}

}  // namespace
}  // namespace zov::server::history
