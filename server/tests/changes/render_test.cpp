/*
 * Renders changed files of a real temporary git repository and checks the JSON entries a client
 * would get. The fixture commits a base, then leaves one modified, one deleted, one renamed and
 * one untracked file in the worktree. Tests call render_changed_file through a small helper, or
 * handle_changes_paths for a list of paths, against either the commit hash or HEAD. A diff that
 * cannot be made shows up as an error text inside the entry, while a bad path request fails as a
 * whole.
 */
#include "framework_services/changes/changed_file_render.hpp"

#include <gtest/gtest.h>

#include "git_cli_changes.hpp"
#include "temp_tree.hpp"
#include "zov/core/crypto.hpp"

namespace zov::server::changes {
namespace {

class Rendering : public ::testing::Test {
 protected:
  Rendering() : git_(home_.root()) {
    zov::testing::git(home_.root(), repo_.root(), {"init", "-q"});
    std::string text;
    // Twenty numbered lines leave enough room between the two edits below for the diff to keep
    // them in separate hunks.
    for (int i = 0; i < 20; ++i) text += "line " + std::to_string(i) + "\n";
    base_text_ = text;
    for (const char* f : {"m.txt", "d.txt", "old.txt", "docs/x.txt"}) repo_.file(f, text);
    zov::testing::git(home_.root(), repo_.root(), {"add", "-A"});
    zov::testing::git(home_.root(), repo_.root(), {"commit", "-q", "-m", "base"});
    // Cuts the output to the 40 hex digits of the hash, which drops the newline after it.
    commit_ = zov::testing::git(home_.root(), repo_.root(), {"rev-parse", "HEAD"}).substr(0, 40);
    std::string changed = text;
    // The newline in the search text ends the match at the whole number, and 7 and 8 are the exact
    // lengths of the replaced lines.
    changed.replace(changed.find("line 2\n"), 7, "LINE 2\n");
    changed.replace(changed.find("line 15\n"), 8, "LINE 15\n");
    repo_.file("m.txt", changed);
    std::filesystem::remove(repo_.path("d.txt"));
    zov::testing::git(home_.root(), repo_.root(), {"mv", "old.txt", "new.txt"});
    repo_.file("u.txt", "untracked\n");
    template_.root = repo_.root();
  }
  // A failed render is recorded as a test failure and gives a null Json, so the caller can go on
  // without reading an empty result.
  Json render(ChangedFile change, const std::string& base) {
    auto entry = render_changed_file(change, template_, base, repo_.root());
    EXPECT_TRUE(entry);
    return entry ? *entry : Json();
  }
  // git_ is built from home_.root(), and members are built in order of declaration, so home_ has
  // to stand before it.
  zov::testing::TempTree home_, repo_;
  testing::InstalledChangesCli git_;
  records::GitProviderRequest template_;
  std::string base_text_, commit_;
};

TEST_F(Rendering, EntriesOfEachKindOfChange) {
  auto m = render({"m.txt", "M", {}}, commit_);
  EXPECT_EQ(m["status"], "M");
  EXPECT_EQ(m["statusText"], "Modified");
  EXPECT_EQ(m["rel"], "m.txt");
  EXPECT_EQ(m["path"], repo_.path("m.txt"));
  EXPECT_EQ(m["label"], "m.txt");
  EXPECT_TRUE(m["renamedFrom"].is_null());
  ASSERT_EQ(m["hunks"].size(), 2u);
  // Hunk indexes count from zero, so the second hunk carries 1. The token also holds the base
  // commit and the hash of the file as it is in the worktree now, which ties it to exactly this
  // content.
  EXPECT_EQ(m["hunks"][1]["restore"]["hunkIndex"], 1);
  EXPECT_EQ(m["hunks"][1]["restore"]["commit"], commit_);
  EXPECT_EQ(m["hunks"][1]["restore"]["sourceSha256"], sha256_hex(repo_.read("m.txt")));
  EXPECT_TRUE(m.contains("summary"));
  EXPECT_FALSE(m.contains("error"));
  // Base HEAD: the same hunks, but no restore token.
  auto head = render({"m.txt", "M", {}}, "HEAD");
  EXPECT_EQ(head["hunks"].size(), 2u);
  EXPECT_FALSE(head["hunks"][0].contains("restore"));

  auto r = render({"new.txt", "R", "old.txt"}, commit_);
  EXPECT_EQ(r["statusText"], "Renamed");
  EXPECT_EQ(r["renamedFrom"], "old.txt");
  EXPECT_EQ(r["label"], "new.txt");
  auto u = render({"u.txt", "??", {}}, commit_);
  // The status is cut to one character, while statusCode keeps the code as it was given.
  EXPECT_EQ(u["status"], "?");
  EXPECT_EQ(u["statusText"], "Untracked");
  EXPECT_EQ(u["statusCode"], "??");
}

TEST_F(Rendering, StatusLabelsAndPathNames) {
  struct Case {
    std::string code, status, text;
  };
  // Blanks around the code are ignored, so " T " reads as T, and a code with nothing left counts
  // as untracked. The unknown X keeps its letter but takes the text "Untracked".
  for (const auto& c : std::vector<Case>{{"", "?", "Untracked"}, {"  ", "?", "Untracked"}, {"X", "X", "Untracked"},
                                         {"U", "U", "Conflict"}, {" T ", "T", "Type changed"}, {"C", "C", "Copied"},
                                         {"A", "A", "Added"}, {"D", "D", "Deleted"}}) {
    auto entry = render({"m.txt", c.code, {}}, commit_);
    EXPECT_EQ(entry["status"], c.status) << c.code;
    EXPECT_EQ(entry["statusText"], c.text) << c.code;
    EXPECT_EQ(entry["statusCode"], c.code);
  }
  // The trailing slash is dropped before the last path part is taken, and ".." gives no name at
  // all.
  EXPECT_EQ(render({"docs/", "M", {}}, commit_)["label"], "docs");
  EXPECT_EQ(render({"..", "M", {}}, commit_)["label"], "");
}

TEST_F(Rendering, PreviewLimitDropsTheHunksButKeepsTheSummary) {
  std::string huge;
  // Replaces the twenty base lines with 6000 others, so nearly all of the new file lands in the
  // diff.
  for (int i = 0; i < 6000; ++i) huge += "a rather long line of text number " + std::to_string(i) + "\n";
  repo_.file("m.txt", huge);
  auto entry = render({"m.txt", "M", {}}, commit_);
  EXPECT_TRUE(entry["hunks"].empty());
  EXPECT_EQ(entry["error"], "Diff body exceeds the 256 KiB preview limit; open the file to inspect it.");
  EXPECT_TRUE(entry.contains("summary"));
}

TEST_F(Rendering, ADiffThatFailsIsReportedInTheEntry) {
  // Replaces the services that the fixture installed with empty ones, so the diff fails. The
  // render call itself still succeeds, as the helper expects.
  install_changes_git_services({});
  auto entry = render({"m.txt", "M", {}}, commit_);
  EXPECT_EQ(entry["error"], "Diff unavailable: NotRepository");
  EXPECT_TRUE(entry["hunks"].empty());
  EXPECT_FALSE(entry.contains("summary"));
}

TEST_F(Rendering, ChangesPaths) {
  records::ChangesPathsRequest request{repo_.root(), commit_, {"m.txt", "docs/x.txt", "u.txt"}};
  auto result = handle_changes_paths(request);
  ASSERT_TRUE(result) << result.error().message;
  // docs/x.txt is the same as in the base, so it has no entry and is listed as removed, although
  // the file still exists.
  EXPECT_EQ((*result)["removed"], Json::array({"docs/x.txt"}));
  ASSERT_EQ((*result)["updates"].size(), 2u);
  EXPECT_EQ((*result)["updates"][0]["rel"], "m.txt");
  EXPECT_EQ((*result)["updates"][1]["status"], "?");
  // An empty list asks for nothing and gives two empty arrays; it does not mean the whole tree.
  request.paths = {};
  EXPECT_EQ(*handle_changes_paths(request), (Json{{"updates", Json::array()}, {"removed", Json::array()}}));
  request.paths = {"docs"};
  EXPECT_EQ(handle_changes_paths(request).error(), SearchError::failed("Directory change requires result refresh"));
  // Repeated paths count towards the limit: 40 copies of one name pass, and the 41st is refused.
  request.paths = std::vector<std::string>(40, "m.txt");
  EXPECT_TRUE(handle_changes_paths(request));
  request.paths.push_back("m.txt");
  EXPECT_EQ(handle_changes_paths(request).error(), SearchError::failed("At most 40 changed paths are allowed"));
}

}  // namespace
}  // namespace zov::server::changes
