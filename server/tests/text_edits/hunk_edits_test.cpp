/*
 * Checks that a hunk between a baseline and a content can be turned into a byte edit that undoes
 * it, first on plain texts and then on a file in a real git repository. The edits are applied in
 * memory by a helper or on disk by apply_disk_text_edits, and the outcome is compared with the
 * baseline or with git's own diff. Diffs come from the installed git text services, which are
 * shared state: a test that needs them holds an InstalledGitCli while it runs, and its destructor
 * installs empty services again.
 */
#include "framework_services/text_edits/hunk_edits.hpp"

#include <gtest/gtest.h>

#include "framework_services/text_edits/disk_edits.hpp"
#include "git_cli_texts.hpp"
#include "temp_tree.hpp"
#include "zov/core/crypto.hpp"

namespace zov::server::text_edits {
namespace {

using testing::InstalledGitCli;

std::string code(records::TextEditCode c) { return std::string(records::text_edit_code(c)); }

// The hash is taken before content is moved from. It matches the content by construction, so a
// test that wants a stale request has to change expected_sha256 afterwards.
records::ReverseHunkRequest reverse_request(std::string baseline, std::string content, std::uint64_t index) {
  const std::string hash = sha256_hex(content);
  return {"ReverseHunkRequest", 1, std::move(baseline), std::move(content), hash, index};
}

// Offsets are bytes and the end is exclusive. This fits one edit only, since a second edit's
// offsets would be shifted by the first.
std::string edited(const std::string& content, const records::TextEdit& edit) {
  return content.substr(0, edit.start_byte) + edit.replacement + content.substr(edit.end_byte);
}

struct Pair {
  const char* name;
  std::string baseline;
  std::string content;
};

std::vector<Pair> pairs() {
  std::string long_base;
  for (int i = 0; i < 40; ++i) long_base += "line " + std::to_string(i) + "\n";
  std::string long_changed = long_base;
  long_changed.replace(long_changed.find("line 3\n"), 7, "LINE three\n");
  long_changed.replace(long_changed.find("line 20\n"), 8, "");
  long_changed += "appended\n";
  return {
      {"several hunks", long_base, long_changed},
      {"crlf", "a\r\nb\r\nc\r\n", "a\r\nB\r\nc\r\nd\r\n"},
      {"no final newline", "a\nb\nc", "a\nb\nC"},
      {"newline added at the end", "a\nb", "a\nb\n"},
      {"new file", "", "x\ny\n"},
      {"only additions", "a\nz\n", "a\nb\nc\nz\n"},
      {"only removals", "a\nb\nc\nz\n", "a\nz\n"},
      {"everything removed", "a\nb\n", ""},
  };
}

TEST(HunkEdits, ReversingEveryHunkLastFirstRestoresTheBaseline) {
  zov::testing::TempTree home;
  InstalledGitCli git(home.root());
  const auto diff = git_text_services().diff_texts;
  for (const auto& p : pairs()) {
    const auto patch = diff(p.baseline, p.content);
    ASSERT_TRUE(patch) << p.name;
    ASSERT_FALSE(patch->empty()) << p.name;
    std::string current = p.content;
    // Indexes refer to the diff of the current text, so undoing the last hunk leaves the earlier
    // ones where they were. Going forward, undoing hunk 0 would turn hunk 1 into hunk 0 and the
    // next index would miss it. The decrement inside the condition lets the unsigned index reach 0
    // and stop.
    for (std::size_t i = patch->size(); i-- > 0;) {
      // Passes the text as edited so far, with its own hash, and not p.content, which is out of
      // date after the first round.
      const auto reversed = reverse_hunk(reverse_request(p.baseline, current, i));
      ASSERT_TRUE(reversed) << p.name << " hunk " << i << ": " << code(reversed.error());
      ASSERT_EQ(reversed->edits.size(), 1u);
      EXPECT_EQ(reversed->source_sha256, sha256_hex(current));
      EXPECT_EQ(reversed->baseline_sha256, sha256_hex(p.baseline));
      current = edited(current, reversed->edits[0]);
    }
    EXPECT_EQ(current, p.baseline) << p.name;
  }
}

TEST(HunkEdits, PatchHeadersAreGitsOwn) {
  zov::testing::TempTree home, files;
  InstalledGitCli git(home.root());
  for (const auto& p : pairs()) {
    files.file("a", p.baseline);
    files.file("b", p.content);
    // Names no diff algorithm, while the service asks for Myers, so the comparison also shows that
    // both give the same headers for these pairs.
    std::vector<std::string> argv{"/usr/bin/git", "-C", files.root(), "-c", "diff.indentHeuristic=false", "diff", "--no-index",
                                  "-U3", "--", "a", "b"};
    const auto expected = testing::parse_unified_diff(zov::testing::run_process(argv, zov::testing::isolated_env(home.root())).output);
    const auto ours = git_text_services().diff_texts(p.baseline, p.content);
    // The sizes must agree before the loop indexes both lists by the same i.
    ASSERT_EQ(ours->size(), expected.size()) << p.name;
    for (std::size_t i = 0; i < expected.size(); ++i) {
      EXPECT_EQ(std::tie((*ours)[i].old_start, (*ours)[i].old_lines, (*ours)[i].new_start, (*ours)[i].new_lines),
                std::tie(expected[i].old_start, expected[i].old_lines, expected[i].new_start, expected[i].new_lines))
          << p.name;
    }
  }
}

TEST(HunkEdits, ReverseTable) {
  zov::testing::TempTree home;
  InstalledGitCli git(home.root());
  // Equal texts have no hunks, so even index 0 is out of range. The next case has one hunk, and
  // index 1 is just past it.
  EXPECT_EQ(code(reverse_hunk(reverse_request("a\n", "a\n", 0)).error()), "textEdit.invalidRange");
  EXPECT_EQ(code(reverse_hunk(reverse_request("a\n", "b\n", 1)).error()), "textEdit.invalidRange");
  // The edit spans the hunk's lines, context included: applied, it takes out exactly what was added.
  auto added = reverse_hunk(reverse_request("a\nz\n", "a\nb\nz\n", 0));
  EXPECT_EQ(added->edits[0].expected_text, "a\nb\nz\n");
  EXPECT_EQ(edited("a\nb\nz\n", added->edits[0]), "a\nz\n");
  // Without context lines: an addition becomes a deletion, a removal an insertion.
  auto only_added = reverse_hunk(reverse_request("", "b\n", 0));
  EXPECT_EQ(only_added->edits[0].replacement, "");
  EXPECT_EQ(only_added->edits[0].expected_text, "b\n");
  auto only_removed = reverse_hunk(reverse_request("b\n", "", 0));
  // The content is empty, so the removed text comes back as an insertion at the empty range 0 to
  // 0.
  EXPECT_EQ(only_removed->edits[0].start_byte, 0u);
  EXPECT_EQ(only_removed->edits[0].end_byte, 0u);
  EXPECT_EQ(only_removed->edits[0].replacement, "b\n");
  std::string base;
  for (int i = 0; i < 12; ++i) base += std::to_string(i) + "\n";
  std::string cut = base;
  cut.erase(cut.find("6\n"), 2);
  auto removed = reverse_hunk(reverse_request(base, cut, 0));
  EXPECT_EQ(edited(cut, removed->edits[0]), base);
  EXPECT_EQ(removed->edits[0].expected_text, "3\n4\n5\n7\n8\n9\n");
  auto fresh = reverse_hunk(reverse_request("", "x\ny", 0));
  EXPECT_EQ(fresh->edits[0].expected_text, "x\ny");
  auto upper = reverse_request("a\n", "b\n", 0);
  // A hash in capitals is accepted here, unlike in prepare_replace, whose table expects
  // staleContent for it.
  for (auto& c : upper.expected_sha256) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_TRUE(reverse_hunk(upper));
  auto short_hash = reverse_request("a\n", "b\n", 0);
  // A hash of 63 characters is reported as stale content and not as a broken contract.
  short_hash.expected_sha256.pop_back();
  EXPECT_EQ(code(reverse_hunk(short_hash).error()), "textEdit.staleContent");
  // The explicit length 2 keeps the zero byte in the string; built from the literal alone, it
  // would end at "a".
  EXPECT_EQ(code(reverse_hunk(reverse_request(std::string("a\0", 2), "b", 0)).error()), "textEdit.unsupportedEncoding");
}

TEST(HunkEdits, WithoutTheGitServiceNoPatch) {
  // Installs empty services itself, so the result doesn't depend on what an earlier test left
  // installed.
  install_git_text_services({});
  EXPECT_EQ(code(reverse_hunk(reverse_request("a\n", "b\n", 0)).error()), "textEdit.unavailable");
}

TEST(HunkEdits, SplitTextLines) {
  struct Case {
    const char* text;
    std::uint64_t start, count;
    std::optional<std::pair<std::size_t, std::size_t>> expected;
  };
  const Case cases[] = {
      {"a\nb\nc", 2, 1, std::pair<std::size_t, std::size_t>{2, 4}},
      {"a\nb\nc", 3, 1, std::pair<std::size_t, std::size_t>{4, 5}},
      {"a\nb\nc", 1, 0, std::pair<std::size_t, std::size_t>{2, 2}},
      {"a\nb\nc", 0, 0, std::pair<std::size_t, std::size_t>{0, 0}},
      {"a\r\nb\r\n", 1, 2, std::pair<std::size_t, std::size_t>{0, 6}},
      {"a\nb\n", 3, 1, std::nullopt},
      {"a\nb\n", 0, 1, std::nullopt},
      {"", 0, 0, std::pair<std::size_t, std::size_t>{0, 0}},  // the empty side of a new file
      {"", 1, 0, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto got = split_text_lines(c.text, c.start, c.count);
    EXPECT_EQ(got ? std::optional(*got) : std::nullopt, c.expected) << c.text << " " << c.start << "," << c.count;
  }
}

// Each test gets a new repository with one commit, holding a file of 30 rows in a subdirectory and
// a link to it. Tests then change the work tree and leave the index alone, so a plain git diff
// compares against that commit.
class HunkRepository : public ::testing::Test {
 protected:
  HunkRepository() : git_(home_.root()) {
    zov::testing::git(home_.root(), repo_.root(), {"init", "-q"});
    for (int i = 0; i < 30; ++i) base_ += "row " + std::to_string(i) + "\n";
    repo_.file("sub/f.txt", base_);
    repo_.link("link", "sub/f.txt");
    zov::testing::git(home_.root(), repo_.root(), {"add", "-A"});
    zov::testing::git(home_.root(), repo_.root(), {"commit", "-q", "-m", "base"});
    // Keeps the 40 digits of the id and cuts the newline that git prints after it.
    commit_ = zov::testing::git(home_.root(), repo_.root(), {"rev-parse", "HEAD"}).substr(0, 40);
  }
  std::vector<PatchHunk> diff_hunks() {
    return testing::parse_unified_diff(
        zov::testing::git(home_.root(), repo_.root(), {"-c", "diff.indentHeuristic=false", "diff", "-U3"}));
  }
  // Hashes sub/f.txt as it is on disk at the time of the call, whatever path is asked for. So the
  // file has to be written first, and a request for another existing file needs its own hash put
  // in.
  records::PrepareHunkRequest prepare(std::string root, std::string path, std::string commit, std::uint64_t index) {
    return {"PrepareHunkRequest", 1, std::move(root), std::move(path), std::move(commit),
            sha256_hex(repo_.read("sub/f.txt")), index};
  }
  // Members are constructed in the order of declaration, so home_ must stand before git_, whose
  // constructor reads its root. On destruction the services are taken out before the trees go.
  zov::testing::TempTree home_, repo_;
  InstalledGitCli git_;
  std::string base_, commit_;
};

TEST_F(HunkRepository, PrepareThenApplyRemovesThatHunkFromGitDiff) {
  std::string changed = base_;
  changed.replace(changed.find("row 2\n"), 6, "ROW two\n");
  changed.replace(changed.find("row 15\n"), 7, "");
  changed.replace(changed.find("row 27\n"), 7, "row 27\nextra\n");
  repo_.file("sub/f.txt", changed);
  auto before = diff_hunks();
  // Rows 2, 15 and 27 are far enough apart for three separate hunks. Index 1 below is the middle
  // one, which removed row 15.
  ASSERT_EQ(before.size(), 3u);
  const auto prepared = prepare_hunk(prepare(repo_.root(), "sub/f.txt", commit_, 1));
  ASSERT_TRUE(prepared) << code(prepared.error());
  const auto applied = apply_disk_text_edits(
      {"DiskEditsRequest", 1, repo_.root(), "sub/f.txt", prepared->source_sha256, prepared->edits});
  ASSERT_TRUE(applied);
  const auto after = diff_hunks();
  ASSERT_EQ(after.size(), 2u);
  EXPECT_EQ(after[0].lines.size(), before[0].lines.size());
  // The last hunk moves from index 2 to 1 but keeps old_start, because the old side is the commit
  // and the edit touched only the work tree.
  EXPECT_EQ(after[1].old_start, before[2].old_start);
  // From a subdirectory of the work tree the path is below it.
  const auto from_sub = prepare_hunk(prepare(repo_.path("sub"), "f.txt", commit_, 0));
  EXPECT_TRUE(from_sub);
}

TEST_F(HunkRepository, PrepareTable) {
  repo_.file("sub/f.txt", base_ + "more\n");
  repo_.file("sub/new.txt", "new\n");
  zov::testing::TempTree outside;
  outside.file("f.txt", "x\n");
  // Forty valid digits pass as a well-formed id, so this case gets as far as the lookup of a
  // commit that isn't there.
  const std::string missing_commit(40, 'a');
  struct Case {
    const char* name;
    records::PrepareHunkRequest request;
    std::string expected;
  };
  // Fixes the hunk index at 0, so the cases differ only in root, path and commit.
  auto r = [&](std::string root, std::string path, std::string commit) { return prepare(std::move(root), std::move(path), std::move(commit), 0); };
  auto upper = commit_;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::vector<Case> cases = {
      {"ok", r(repo_.root(), "sub/f.txt", commit_), "ok"},
      {"commit in capitals", r(repo_.root(), "sub/f.txt", upper), "ok"},
      {"39 characters", r(repo_.root(), "sub/f.txt", commit_.substr(1)), "textEdit.invalidContract"},
      {"not hexadecimal", r(repo_.root(), "sub/f.txt", "g" + commit_.substr(1)), "textEdit.invalidContract"},
      {"no such commit", r(repo_.root(), "sub/f.txt", missing_commit), "textEdit.invalidContract"},
      {"a link in the commit", r(repo_.root(), "link", commit_), "textEdit.invalidPath"},
      {"outside any repository", r(outside.root(), "f.txt", commit_), "textEdit.invalidPath"},
      {"missing file", r(repo_.root(), "sub/none.txt", commit_), "textEdit.invalidPath"},
      {"wrong dto", [&] { auto q = r(repo_.root(), "sub/f.txt", commit_); q.dto = "x"; return q; }(), "textEdit.invalidContract"},
  };
  // The result is reduced to "ok" or a code, so one string per case covers success and failure.
  for (const auto& c : cases) {
    const auto result = prepare_hunk(c.request);
    EXPECT_EQ(result ? "ok" : code(result.error()), c.expected) << c.name;
  }
  // A file new since the commit: its only hunk deletes it whole.
  auto fresh = prepare(repo_.root(), "sub/new.txt", commit_, 0);
  // The helper hashed sub/f.txt, so the hash of the new file has to replace it.
  fresh.expected_sha256 = sha256_hex("new\n");
  const auto result = prepare_hunk(fresh);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->edits[0].expected_text, "new\n");
  EXPECT_EQ(result->edits[0].replacement, "");
}

// A restore token is given per hunk, and only where the shown hunk equals the patch's hunk in
// header and lines. The test builds a matching view, then spoils one hunk at a time and expects
// only that hunk to lose its token.
TEST_F(HunkRepository, RestoreTokensOnlyForHunksShownTheSameWay) {
  std::string changed = base_;
  changed.replace(changed.find("row 2\n"), 6, "ROW two\n");
  changed.replace(changed.find("row 25\n"), 7, "ROW 25\n");
  repo_.file("sub/f.txt", changed);
  const auto patch = *git_text_services().diff_texts(base_, changed);
  auto shown_from = [](const std::vector<PatchHunk>& hunks) {
    std::vector<DiffHunk> shown;
    for (const auto& h : hunks) {
      DiffHunk d{h.old_start, h.old_lines, h.new_start, h.new_lines, {}};
      for (const auto& l : h.lines) {
        // The marker for a missing final newline is not a line of text, so the shown form has no
        // entry for it.
        if (l.origin == '=') continue;
        // Shown lines carry no line ending, so both "\n" and "\r\n" are stripped.
        std::string text = l.content;
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
        d.lines.push_back({l.origin == '+' ? "add" : l.origin == '-' ? "del" : "context", text});
      }
      shown.push_back(std::move(d));
    }
    return shown;
  };
  const std::string sha = sha256_hex(changed);
  auto tokens = hunk_restore_tokens(patch, sha, commit_, shown_from(patch));
  ASSERT_EQ(tokens.size(), 2u);
  ASSERT_TRUE(tokens[0] && tokens[1]);
  EXPECT_EQ(tokens[1]->hunk_index, 1u);
  EXPECT_EQ(tokens[1]->commit, commit_);
  EXPECT_EQ(tokens[1]->source_sha256, sha);
  // Shown with more context the first hunk differs; the second keeps its position.
  auto shown = shown_from(patch);
  // Changes only the header count, with all lines the same, and that alone is enough to withhold
  // the token.
  shown[0].old_lines += 1;
  tokens = hunk_restore_tokens(patch, sha, commit_, shown);
  EXPECT_FALSE(tokens[0]);
  EXPECT_TRUE(tokens[1]);
  shown = shown_from(patch);
  // One added space in a single context line is enough too. The view is rebuilt first, so the
  // header change above no longer counts.
  shown[1].lines[0].text += " ";
  tokens = hunk_restore_tokens(patch, sha, commit_, shown);
  EXPECT_TRUE(tokens[0]);
  EXPECT_FALSE(tokens[1]);
}

}  // namespace
}  // namespace zov::server::text_edits
