/*
 * Calls handle_search_changes on temporary repositories and checks the events it streams, the
 * summary it returns and its errors. The fixture installs the command-line git services for the
 * life of each test, and a sink records events in the order they arrive. A first page opens and
 * closes with metadata, and the closing one carries the snapshot token that later pages must
 * present. The last test computes the token a second time with a Python script to fix its byte
 * layout.
 */
#include "framework_services/changes/changes_listing.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "git_cli_changes.hpp"
#include "temp_tree.hpp"
#include "zov/core/crypto.hpp"

namespace zov::server::changes {
namespace {

// Records the stream and can play a reader that goes away. The sink keeps a pointer to this
// object, so it must outlive the run.
struct Events {
  std::vector<Json> all;
  int accept_left = 1 << 30;
  ChangeEventSink sink() {
    return [this](Json event) {
      // The count falls with each call: starting from 4, four events are stored and the fifth is
      // refused. The default is far above what these tests send.
      if (accept_left-- <= 0) return false;
      all.push_back(std::move(event));
      return true;
    };
  }
  std::vector<std::string> kinds() const {
    std::vector<std::string> out;
    for (const auto& e : all) out.push_back(e.contains("metadata") ? "metadata" : "change");
    return out;
  }
  std::vector<std::string> rels() const {
    std::vector<std::string> out;
    for (const auto& e : all) {
      if (e.contains("change")) out.push_back(e["change"]["rel"]);
    }
    return out;
  }
};

// git_ is declared last, so the services are installed once the home directory exists and removed
// before either tree is deleted.
class Listing : public ::testing::Test {
 protected:
  Listing() : git_(home_.root()) { zov::testing::git(home_.root(), repo_.root(), {"init", "-q"}); }
  void commit_all(const char* message = "c") {
    zov::testing::git(home_.root(), repo_.root(), {"add", "-A"});
    zov::testing::git(home_.root(), repo_.root(), {"commit", "-q", "-m", message});
  }
  // Forty characters are a full SHA-1 hash without the newline git prints.
  std::string head() { return zov::testing::git(home_.root(), repo_.root(), {"rev-parse", "HEAD"}).substr(0, 40); }
  // Leaving base unset compares with HEAD. Without an offset and token the request asks for the
  // first page.
  records::ChangesRequest request(std::optional<std::uint64_t> offset = std::nullopt, std::optional<std::string> token = std::nullopt) {
    records::ChangesRequest r;
    r.root = repo_.root();
    r.offset = offset;
    r.snapshot_token = std::move(token);
    return r;
  }
  SearchResult<Json> run(const records::ChangesRequest& r, Events& events, std::shared_ptr<std::atomic<bool>> cancelled = nullptr) {
    return handle_search_changes(r, cancelled, events.sink());
  }
  // Forty-five modified files, named f00 to f44.
  void forty_five() {
    // The leading zero makes name order equal number order, so the first page must end at f39.
    for (int i = 0; i < 45; ++i) repo_.file("f" + std::string(i < 10 ? "0" : "") + std::to_string(i), "one\n");
    commit_all();
    for (int i = 0; i < 45; ++i) repo_.file("f" + std::string(i < 10 ? "0" : "") + std::to_string(i), "two\n");
  }
  zov::testing::TempTree home_, repo_;
  testing::InstalledChangesCli git_;
};

TEST_F(Listing, PagesOfFortyFiveChanges) {
  forty_five();
  Events first;
  auto result = run(request(), first);
  ASSERT_TRUE(result) << result.error().message;
  // The opening metadata, a page of 40 changes and the closing metadata.
  ASSERT_EQ(first.all.size(), 42u);
  EXPECT_EQ(first.kinds().front(), "metadata");
  EXPECT_EQ(first.kinds().back(), "metadata");
  const Json& opening = first.all.front()["metadata"];
  EXPECT_EQ(opening["git"], true);
  EXPECT_EQ(opening["offset"], 0);
  // When the stream opens, the comparison isn't finished, so the total, the next offset and the
  // token are left to the closing event.
  EXPECT_TRUE(opening["nextOffset"].is_null());
  EXPECT_FALSE(opening.contains("total"));
  EXPECT_FALSE(opening.contains("snapshotToken"));
  EXPECT_EQ(opening["base"]["mode"], "head");
  EXPECT_EQ(opening["base"]["commit"]["hash"], head());
  EXPECT_EQ(opening["base"]["commit"]["short"], head().substr(0, 7));
  EXPECT_EQ(opening["base"]["commit"]["subject"], "c");
  const Json& closing = first.all.back()["metadata"];
  EXPECT_EQ(closing["total"], 45);
  EXPECT_EQ(closing["nextOffset"], 40);
  EXPECT_EQ(closing["truncated"], false);
  // filesScanned covers the whole comparison, while fileCount covers only this page. Having more
  // pages doesn't count as truncated.
  EXPECT_EQ(*result, (Json{{"filesScanned", 45}, {"fileCount", 40}, {"truncated", false}}));
  auto rels = first.rels();
  EXPECT_EQ(rels.front(), "f00");
  EXPECT_EQ(rels.back(), "f39");
  const std::string token = closing["snapshotToken"];
  EXPECT_EQ(token.size(), 16u);

  Events second;
  result = run(request(40, token), second);
  ASSERT_TRUE(result) << result.error().message;
  // A continuation sends a single metadata event and no closing one, since the client already has
  // the total and the token.
  EXPECT_EQ(second.kinds(), (std::vector<std::string>{"metadata", "change", "change", "change", "change", "change"}));
  EXPECT_EQ(second.all.front()["metadata"]["offset"], 40);
  // The page ends at 40 + 5 = 45, the total, so there is no next offset.
  EXPECT_TRUE(second.all.front()["metadata"]["nextOffset"].is_null());
  EXPECT_EQ(second.rels(), (std::vector<std::string>{"f40", "f41", "f42", "f43", "f44"}));
  EXPECT_EQ((*result)["fileCount"], 5);

  Events end;
  // An offset equal to the total is valid and gives an empty page; 46, one past it, is refused
  // below.
  result = run(request(45, token), end);
  ASSERT_TRUE(result);
  EXPECT_EQ(end.kinds(), std::vector<std::string>{"metadata"});
  EXPECT_EQ((*result)["fileCount"], 0);

  Events bad;
  // Any offset past the start needs a token, because without one nothing shows that the pages
  // belong to the same comparison.
  EXPECT_EQ(run(request(5), bad).error(), SearchError::failed("Invalid changes continuation"));
  EXPECT_EQ(run(request(46, token), bad).error(), SearchError::failed("Invalid changes continuation"));
  // A file touched between two pages changes the comparison.
  repo_.file("f07", "three, longer\n");
  EXPECT_EQ(run(request(40, token), bad).error(),
            SearchError::failed("comparison_changed: refresh the result before continuing"));
  // A first page with a stale token streams its start before it fails.
  Events stale;
  EXPECT_EQ(run(request(0, token), stale).error(),
            SearchError::failed("comparison_changed: refresh the result before continuing"));
  EXPECT_EQ(stale.kinds().front(), "metadata");
  EXPECT_GE(stale.rels().size(), 1u);
}

TEST_F(Listing, UntrackedFilesComeLastAndRenamesKeepTheirOldPath) {
  repo_.file("b.txt", "b\n");
  repo_.file("old.txt", "o\n");
  commit_all();
  // The name would sort first, which shows that untracked files follow all tracked changes
  // whatever they are called.
  repo_.file("a_untracked.txt", "u\n");
  repo_.file("b.txt", "b2\n");
  zov::testing::git(home_.root(), repo_.root(), {"mv", "old.txt", "new.txt"});
  Events events;
  ASSERT_TRUE(run(request(), events));
  EXPECT_EQ(events.rels(), (std::vector<std::string>{"b.txt", "new.txt", "a_untracked.txt"}));
  // Index 0 is the opening metadata and 1 is b.txt, so the rename is at 2.
  EXPECT_EQ(events.all[2]["change"]["renamedFrom"], "old.txt");
}

TEST_F(Listing, RepositoryStates) {
  // No commit yet.
  repo_.file("a.txt", "a\n");
  Events unborn;
  ASSERT_TRUE(run(request(), unborn));
  // With no commit there is no hash to resolve, so the base stays the word HEAD, with mode "none"
  // and a null commit. Files are still listed, but choosing a commit fails.
  EXPECT_EQ(unborn.all.front()["metadata"]["baseHash"], "HEAD");
  EXPECT_EQ(unborn.all.front()["metadata"]["base"]["mode"], "none");
  EXPECT_TRUE(unborn.all.front()["metadata"]["base"]["commit"].is_null());
  auto other = request();
  other.base = "abc1234";
  EXPECT_EQ(run(other, unborn).error(), SearchError::failed("Selected commit is unavailable"));
  // Clean.
  commit_all();
  Events clean;
  auto result = run(request(), clean);
  ASSERT_TRUE(result);
  // A clean repository still gets both metadata events, and the total of 0 comes in the closing
  // one.
  EXPECT_EQ(clean.kinds(), (std::vector<std::string>{"metadata", "metadata"}));
  EXPECT_EQ(clean.all.back()["metadata"]["total"], 0);
  EXPECT_EQ((*result)["fileCount"], 0);
  // Not a repository, whatever the continuation.
  zov::testing::TempTree plain;
  // Offset 5 would normally need a matching token. Outside a repository the continuation isn't
  // checked, and the reply reports offset 0.
  auto outside = request(5, "0000000000000000");
  outside.root = plain.root();
  Events none;
  result = run(outside, none);
  ASSERT_TRUE(result);
  EXPECT_EQ(*result, (Json{{"filesScanned", 0}, {"filesMatched", 0}}));
  ASSERT_EQ(none.all.size(), 1u);
  EXPECT_EQ(none.all[0]["metadata"], (Json{{"mode", "changes"}, {"git", false}, {"offset", 0}, {"nextOffset", nullptr}, {"total", 0}}));
}

TEST_F(Listing, HeadViewFollowsHeadWhileTheBaseIsHeadsCommit) {
  repo_.file("a.txt", "a\n");
  commit_all();
  repo_.file("a.txt", "a2\n");
  auto r = request();
  // The base is given as a hash, so only head_view tells a view that follows HEAD from one pinned
  // to a commit that happens to be HEAD.
  r.base = head();
  r.head_view = true;
  Events events;
  ASSERT_TRUE(run(r, events));
  EXPECT_EQ(events.all.front()["metadata"]["base"]["mode"], "head");
  r.head_view = false;
  Events pinned;
  ASSERT_TRUE(run(r, pinned));
  EXPECT_EQ(pinned.all.front()["metadata"]["base"]["mode"], "detached");
  commit_all("next");
  r.head_view = true;
  // The commit above moved HEAD while the base still names the old hash. A view that follows HEAD
  // must fail here, or it would go on showing a comparison with an outdated commit.
  EXPECT_EQ(run(r, events).error(), SearchError::failed("HEAD changed: refresh results before continuing"));
}

TEST_F(Listing, ContractCancellationAndAReaderGone) {
  forty_five();
  auto r = request();
  r.dto = "Other";
  Events events;
  EXPECT_EQ(run(r, events).error(), SearchError::invalid_request("expected dto SearchChangesRequest, got Other"));
  r.dto = "ChangesRequest";  // the record's own name is not the contract's
  EXPECT_EQ(run(r, events).error(),
            SearchError::invalid_request("expected dto SearchChangesRequest, got ChangesRequest"));
  // The dto is cleared so that the request gets past the name check and reaches the version check.
  r.dto.reset();
  r.version = 2;
  EXPECT_EQ(run(r, events).error(), SearchError::invalid_request("unsupported SearchChangesRequest version 2"));
  auto cancelled = std::make_shared<std::atomic<bool>>(true);
  // A flag set before the call ends it with the cancelled error, the same one a departed reader
  // causes below.
  EXPECT_EQ(run(request(), events, cancelled).error(), SearchError::cancelled());
  // The reader stops taking events after the opening metadata and three changes.
  Events gone;
  gone.accept_left = 4;
  EXPECT_EQ(run(request(), gone).error(), SearchError::cancelled());
  EXPECT_EQ(gone.all.size(), 4u);
  // Cancelled while the page renders.
  auto flag = std::make_shared<std::atomic<bool>>(false);
  Events cut;
  ChangeEventSink sink = [&](Json event) {
    cut.all.push_back(std::move(event));
    // The flag is set from inside the sink at the tenth event, the opening metadata and nine
    // changes. The run has to look at it between events to stop short of the full 42. The exact
    // number isn't fixed.
    if (cut.all.size() == 10) flag->store(true);
    return true;
  };
  EXPECT_EQ(handle_search_changes(request(), flag, sink).error(), SearchError::cancelled());
  EXPECT_LT(cut.all.size(), 42u);
}

TEST(SnapshotToken, IsPythonsHashOfTheComparison) {
  zov::testing::TempTree t;
  t.file("a.txt", "hello\n");
  t.file("dir/b.txt", "x");
  // The three entries cover a modified, an untracked and a deleted file. "gone.txt" doesn't exist,
  // so it adds its path and code to the hash but no size or time.
  const std::vector<ChangedFile> changes{{"a.txt", "M", {}}, {"dir/b.txt", "??", {}}, {"gone.txt", "D", {}}};
  const auto token = changes_snapshot_token(t.root(), "0123456789abcdef0123456789abcdef01234567", changes, nullptr);
  ASSERT_TRUE(token);
  // The script hashes the base and a 0xff byte, then each path and code, both followed by 0xff. A
  // file that exists adds 28 little-endian bytes: size, the constant 1, and the modification time
  // as seconds and nanoseconds. For a.txt the size is 6. The mask makes a negative Python hash
  // unsigned, and the format pads it to 16 hex digits.
  const std::string script =
      "import os, struct, sys\n"
      "root, base = sys.argv[1], sys.argv[2]\n"
      "data = base.encode() + b'\\xff'\n"
      "for item in sys.argv[3:]:\n"
      "    path, code = item.split(':')\n"
      "    data += path.encode() + b'\\xff' + code.encode() + b'\\xff'\n"
      "    try: st = os.stat(os.path.join(root, path))\n"
      "    except OSError: continue\n"
      "    data += struct.pack('<Q', st.st_size) + struct.pack('<Q', 1)\n"
      "    data += struct.pack('<q', st.st_mtime_ns // 10**9) + struct.pack('<I', st.st_mtime_ns % 10**9)\n"
      "print(format(hash(data) & (2**64 - 1), '016x'))\n";
  std::vector<std::string> argv{"/usr/bin/python3", "-c", script, t.root(), "0123456789abcdef0123456789abcdef01234567",
                                "a.txt:M", "dir/b.txt:??", "gone.txt:D"};
  // Python seeds its bytes hash at random in each process unless this variable fixes it; 0 turns
  // the randomness off, so the result can be compared.
  const auto result = zov::testing::run_process(argv, std::vector<std::string>{"PYTHONHASHSEED=0"});
  EXPECT_EQ(*token + "\n", result.output);
  auto cancelled = std::make_shared<std::atomic<bool>>(true);
  // A cancelled run yields no token at all, so a hash over only part of the files can't be taken
  // for a real one.
  EXPECT_FALSE(changes_snapshot_token(t.root(), "HEAD", changes, cancelled));
}

}  // namespace
}  // namespace zov::server::changes
