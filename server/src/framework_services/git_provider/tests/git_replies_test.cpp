/*
 * Pins down the JSON that Git replies turn into: member names, their order, and whether an absent
 * value is written as null or left out. Most checks compare the whole text, so an added or renamed
 * member fails them too. Values built as Json come out in name order, while GitSummary writes its
 * own text in declared order. One test also sends a reply through the pipe encoding and reads it
 * back with Python's msgpack, a decoder independent of this code.
 */
#include "framework_services/git_provider/git_replies.hpp"

#include <gtest/gtest.h>

#include "pipe/envelope.hpp"
#include "process.hpp"
#include "zov/core/crypto.hpp"

namespace zov::server::git {
namespace {

// The keys of the response's `result` map as python3-msgpack reads them off the wire.
std::vector<std::string> wire_keys(const Json& result) {
  pipe::PipeEnvelope envelope;
  envelope.kind = pipe::PipeMessageKind::response;
  envelope.id = "1";
  envelope.result = result;
  auto bytes = pipe::encode_pipe_envelope(envelope);
  EXPECT_TRUE(bytes);
  // Packed bytes can hold NULs, which a command-line argument cannot carry, so they travel as hex.
  const std::string hex = to_hex({reinterpret_cast<const std::uint8_t*>(bytes->data()), bytes->size()});
  // object_pairs_hook=list keeps each map as a list of pairs in wire order, so a repeated key
  // would show as well.
  return zov::testing::run_python(
      "import msgpack, sys\n"
      "env = msgpack.unpackb(bytes.fromhex(sys.argv[1]), object_pairs_hook=list, raw=False)\n"
      "result = dict(env)['result']\n"
      "for key, value in result: print(key)\n",
      {hex});
}

TEST(GitReplies, ASnapshotOutsideARepositoryHasEveryMemberInNameOrder) {
  GitSnapshot snapshot;
  snapshot.root = snapshot.project_path = "/x";
  const Json value = snapshot.to_json();
  EXPECT_EQ(value.dump(),
            R"({"ahead":0,"behind":0,"branch":null,"detached":false,"dto":"GitSnapshot","hasHead":false,"head":null,)"
            R"("isRepository":false,"projectGeneration":null,"projectPath":"/x","root":"/x","staged":[],"statuses":{},)"
            R"("unstaged":[],"untracked":[],"version":1})");
  const std::vector<std::string> expected = {"ahead",  "behind",       "branch",            "detached",
                                             "dto",    "hasHead",      "head",              "isRepository",
                                             "projectGeneration", "projectPath", "root", "staged",
                                             "statuses", "unstaged",   "untracked",         "version"};
  // The dump shows the order in memory; this shows that the encoder keeps it on the wire.
  EXPECT_EQ(wire_keys(value), expected);
}

TEST(GitReplies, SuppressionMembersAppearOnlyWithASuppression) {
  GitDiffFile shown{"a", "modified", {"@@"}, std::nullopt};
  EXPECT_EQ(shown.to_json().dump(),
            R"({"patch":{"encoding":"utf-8","payloadKind":"string","value":"@@"},"relativePath":"a","status":"modified"})");
  // A suppression without a byte limit: the other members appear, but lineByteLimit is left out
  // and not written as null.
  GitDiffFile whole{"b", "untracked", {""}, DiffSuppression{"wholeFileStatusOnly", "Untracked file", std::nullopt}};
  auto written = whole.to_json();
  EXPECT_EQ(written["contentSuppressed"], true);
  EXPECT_EQ(written["displayText"], "Untracked file");
  EXPECT_FALSE(written.contains("lineByteLimit"));
  GitDiffHunksSummary summary;
  summary.suppression = DiffSuppression{"oversizedDiffLine", "Diff omitted: contains a line over 8 KB", 8192};
  EXPECT_EQ(summary.to_json().dump(),
            R"({"added":0,"contentSuppressed":true,"deleted":0,"displayText":"Diff omitted: contains a line over 8 KB",)"
            R"("lineByteLimit":8192,"suppressedReason":"oversizedDiffLine","tracked":false})");
}

TEST(GitReplies, NullVersusLeftOut) {
  // A path that was not renamed still has originalPath, as null.
  EXPECT_EQ((GitWorktreeChange{"a", "M", std::nullopt}).to_json().dump(), R"({"code":"M","originalPath":null,"path":"a"})");
  GitJobProgress progress;
  progress.status = "running";
  auto value = progress.to_json();
  // A running job has neither outcome yet, so both members are absent, while projectGeneration is
  // present as null.
  EXPECT_FALSE(value.contains("result"));
  EXPECT_FALSE(value.contains("error"));
  EXPECT_TRUE(value["projectGeneration"].is_null());
  // The two flags differ so that swapping staged and delete would show.
  EXPECT_EQ((GitRestorePreview{"p", "c", "s", true, false}).to_json().dump(),
            R"({"commit":"c","delete":false,"path":"p","staged":true,"state":"s"})");
  EXPECT_EQ((GitMutationResult{"/r", "stage", {"a"}}).to_json().dump(),
            R"({"changedPaths":["a"],"dto":"GitMutationResult","ok":true,"operation":"stage","root":"/r",)"
            R"("statusInvalidated":true,"version":1})");
}

TEST(GitReplies, TheSummaryIsWrittenInDeclaredOrderWithAbsentMembersLeftOut) {
  std::string body;
  // Outside a repository only is_repo is written.
  GitSummary{}.write_json(body);
  EXPECT_EQ(body, R"({"is_repo":false})");
  body.clear();
  // The last member is left empty, so even a full summary ends at "summary" with no null after it.
  GitSummary full{true, "main", std::string(40, 'a'), "aaaaaaa", "first", std::nullopt};
  full.write_json(body);
  EXPECT_EQ(body, R"({"is_repo":true,"branch":"main","head_hash":")" + std::string(40, 'a') +
                      R"(","head_short":"aaaaaaa","summary":"first"})");
}

}  // namespace
}  // namespace zov::server::git
