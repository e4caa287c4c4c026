/*
 * Checks the readers for git and history requests by feeding them literal JSON and comparing the
 * decoded fields or the full refusal text, so rewording a message breaks a row here. A provider
 * request passes two stages: decoding, where an envelope can supply the root and generation, then
 * a check of what the given method requires. Restore guarding and list limits are questions put to
 * the decoded record afterwards. History requests take a single step instead, in which one reader
 * decodes, applies the rules of the operation and returns the page to serve.
 */
#include <gtest/gtest.h>

#include "outcome.hpp"
#include "request_types/git_records.hpp"
#include "request_types/history_records.hpp"

namespace zov::server::records {
namespace {

using namespace testing;

// The optional returned here is engaged even for broken text, because `json` turns a parse failure
// into a JSON string describing it. A case for absent params therefore has to pass std::nullopt
// itself.
std::optional<Json> params(std::string_view text) { return json(text); }

// Joins decoding and the per-method check into one comparable string. A decoding refusal comes
// back as its bare message, a requirement refusal as code and message. The default envelope
// supplies the root "/w", so a row sees a missing root only if its own params override that with a
// blank one.
std::string requirement(std::string_view method, std::string_view text, const EnvelopeContext& envelope = {"/w", 1, {}}) {
  auto request = read_git_provider(false, params(text), envelope);
  if (!request) return request.error().message;
  auto checked = check_git_requirements(method, *request);
  return checked ? "ok" : checked.error().code + " " + checked.error().message;
}

TEST(GitRecords, MethodsAndDecoding) {
  // Method names match exactly, including case: "git.branchList" is known while "git.BranchList"
  // is not. A bare prefix such as "git.status" has no kind either.
  EXPECT_EQ(git_record_kind("git.branchList"), GitRecordKind::provider);
  EXPECT_EQ(git_record_kind("git.pull.start"), GitRecordKind::provider_job);
  EXPECT_EQ(git_record_kind("git.snapshot.get"), GitRecordKind::snapshot);
  EXPECT_EQ(git_record_kind("git.job.cancel"), GitRecordKind::job_cancel);
  EXPECT_EQ(git_record_kind("git.historyGraph.blob"), GitRecordKind::history);
  EXPECT_EQ(git_record_kind("git.BranchList"), std::nullopt);
  EXPECT_EQ(git_record_kind("git.status"), std::nullopt);
  // Exactly the service's methods: these are some other handler's.
  for (const char* other : {"git.identity.get", "git.fetch.start", "git.status.start"}) {
    EXPECT_EQ(git_record_kind(other), std::nullopt) << other;
  }

  // Absent params decode as an empty record that takes its root and generation from the envelope.
  // An explicit null is different and is refused in the loop below.
  auto empty = read_git_provider(false, std::nullopt, {"/w", 4, {}});
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->root, "/w");
  EXPECT_EQ(empty->project_generation, 4u);
  for (const char* bad : {"null", "5", "\"x\"", "[]", R"({"force":"yes"})", "[null,null,null,null,null,null,null,null,null,"
                          "null,null,null,null,null,null,null,null,null,null,null,null,null,null,null,null,null]"}) {
    // The provider reader hides which field or shape was wrong: a bad type, an empty array and an
    // overlong array share one message. The first argument only switches the wording between
    // provider and job.
    EXPECT_EQ(read_git_provider(false, params(bad), {}).error(), invalid_params("invalid git provider params")) << bad;
    EXPECT_EQ(read_git_provider(true, params(bad), {}).error(), invalid_params("invalid git job params")) << bad;
  }
  // 24 fields: the array form holds at most 24 elements, and a key of no field is skipped.
  std::string nulls = "[null";
  // The string starts with one null and the loop adds 23, which gives exactly 24 elements. The
  // next two checks sit on either side of that limit, the second by appending a 25th element.
  for (int i = 1; i < 24; ++i) nulls += ",null";
  EXPECT_TRUE(read_git_provider(false, params(nulls + "]"), {}));
  EXPECT_EQ(read_git_provider(false, params(nulls + ",\"c0ffee\"]"), {}).error(),
            invalid_params("invalid git provider params"));
  // The unknown key "after" does not stop the read, so the limit behind it still arrives as 3.
  auto unknown = read_git_provider(false, params(R"({"after":"c0ffee","limit":3})"), {});
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->limit, 3u);
  // A short array is enough for the record, although an empty one was refused above. The envelope
  // has no root here, so the field stays unset instead of becoming an empty string.
  auto one = read_git_provider(false, params("[null]"), {});
  ASSERT_TRUE(one);
  EXPECT_FALSE(one->root);
  // The envelope fills in a root only where the params have none. An explicit "" is kept over
  // "/w", which is what lets the later requirement check report a missing root.
  auto ignored = read_git_provider(false, params(R"({"dto":"x","version":9,"root":""})"), {"/w", 1, {}});
  ASSERT_TRUE(ignored);
  EXPECT_EQ(ignored->root, "");

  // Unlike the provider reader, the snapshot reader passes the decoder's detail on in its message,
  // so these texts also depend on the record's name and its field count of 5.
  EXPECT_EQ(read_git_snapshot(params("null"), {}).error(),
            invalid_params("invalid git.snapshot.get params: invalid type: null, expected struct GitSnapshotRequest"));
  EXPECT_EQ(read_git_snapshot(params("[]"), {}).error(),
            invalid_params("invalid git.snapshot.get params: invalid length 0, expected struct GitSnapshotRequest with 5 elements"));
  // The value of untracked is compared with case: "NONE" does not switch the listing off, "none"
  // below does. Listing untracked files does not by itself cause a status walk, since walks_status
  // is false here while lists_untracked is true.
  auto snapshot = read_git_snapshot(params(R"({"untracked":"NONE","includeStatus":false,"includeDecorations":false})"), {});
  ASSERT_TRUE(snapshot);
  EXPECT_TRUE(snapshot->lists_untracked());
  EXPECT_FALSE(snapshot->walks_status());
  // With includeStatus left out, status is still wanted, so a client has to send false to opt out.
  snapshot = read_git_snapshot(params(R"({"untracked":"none"})"), {});
  EXPECT_FALSE(snapshot->lists_untracked());
  EXPECT_TRUE(snapshot->wants_status());

  // A jobId that is present decides alone, even when blank: " " with a usable opId is refused and
  // does not fall back. A null counts as absent, so [null,"o"] gives "o". When both are filled in,
  // jobId wins.
  const std::vector<Row> keys = {
      {"[]", "git.job.cancel requires jobId or opId"},
      {"{}", "git.job.cancel requires jobId or opId"},
      {R"({"jobId":" ","opId":"o"})", "git.job.cancel requires jobId or opId"},
      {R"({"jobId":null,"opId":""})", "git.job.cancel requires jobId or opId"},
      {R"({"opId":"o","reason":"r"})", "key o"},
      {R"({"jobId":"j","opId":"o"})", "key j"},
      {R"([null,"o"])", "key o"},
  };
  for (const auto& row : keys) {
    auto key = read_git_job_cancel(params(row.input))->key();
    // The "key " prefix keeps a returned key apart from a refusal text, so one expected column can
    // serve both outcomes.
    EXPECT_EQ(key ? "key " + *key : key.error(), row.expected) << row.input;
  }
  EXPECT_EQ(read_git_job_cancel(params("[1]")).error(),
            invalid_params("invalid git.job.cancel params: invalid type: integer `1`, expected a string"));
  // Four elements are too many for this record even when each is null. The length is judged as
  // well as the values.
  EXPECT_EQ(read_git_job_cancel(params("[null,null,null,null]")).error(),
            invalid_params("invalid git.job.cancel params: invalid length 4, expected fewer elements in array"));
}

TEST(GitRecords, Requirements) {
  // Where a value has several spellings, the preferred one hides the others even if it is blank:
  // relativePath " " is not rescued by path "a", an empty paths list not by path, and an empty
  // remote not by name. The clone rows also fix the order of checks, since {"root":" "} lacks a
  // url too but reports the destination. With only a url, clone passes because the envelope's "/w"
  // serves as its destination.
  const std::vector<std::tuple<std::string, std::string, std::string>> rows = {
      {"git.branchList", "{}", "ok"},
      {"git.branchList", R"({"root":""})", "git.missingRoot git request requires root or workspaceRoot"},
      {"git.headBlob", "{}", "git.missingPath git request requires path or relativePath"},
      {"git.headBlob", R"({"relativePath":" ","path":"a"})", "git.missingPath git request requires path or relativePath"},
      {"git.diff.hunks", R"({"path":"a"})", "ok"},
      {"git.stage", R"({"paths":[],"path":"a"})", "git.missingPaths git mutation requires at least one path"},
      {"git.stage", R"({"paths":[" ",""]})", "git.missingPaths git mutation requires at least one path"},
      {"git.unstage", R"({"path":"a"})", "ok"},
      {"git.commit", R"({"message":"  "})", "git.missingMessage git.commit requires message"},
      {"git.branchCreate", R"({"name":" ","branch":"b"})", "git.missingName git request requires name or branch"},
      {"git.branchCheckout", R"({"branch":"b"})", "ok"},
      {"git.remoteAdd", R"({"name":"n"})", "git.missingUrl git request requires url or fetchUrl"},
      {"git.remoteAdd", R"({"remote":"","name":"n","url":"u"})", "git.missingName git request requires name or branch"},
      {"git.clone", R"({"url":"u"})", "ok"},
      {"git.clone", R"({"root":"","url":"u"})", "git.missingDestination git.clone requires destination, path, or root"},
      {"git.clone", R"({"destination":" ","root":"/w","url":"u"})",
       "git.missingDestination git.clone requires destination, path, or root"},
      {"git.clone", R"({"destination":"d"})", "git.missingUrl git request requires url or fetchUrl"},
      {"git.clone.start", R"({"root":" "})", "git.missingDestination git.clone requires destination, path, or root"},
      {"git.pull.start", R"({"root":" "})", "git.missingRoot git request requires root or workspaceRoot"},
  };
  for (const auto& [method, text, expected] : rows) EXPECT_EQ(requirement(method, text), expected) << method << " " << text;
  // With an empty envelope nothing supplies a root, so even {} is refused. The same params with
  // the default envelope would have "/w".
  EXPECT_EQ(requirement("git.fetch", "{}", {}), "git.missingRoot git request requires root or workspaceRoot");

  // Both the default and the ceiling depend on the method. An unset limit gives 20000 for worktree
  // changes; 1000000 is cut to 250000 for the path index, and 900 to 500 for history.
  GitProviderRequest request;
  EXPECT_EQ(request.limit_for("git.worktreeChanges.get"), 20000u);
  request.limit = 1000000;
  EXPECT_EQ(request.limit_for("git.pathIndex.list"), 250000u);
  request.limit = 900;
  EXPECT_EQ(request.limit_for("git.history"), 500u);
}

// For git.restore the guard is switched on by either a rev or an expected state, and an empty rev
// is enough. For git.unstage only the expected state counts, so a rev alone leaves it off. Null is
// the same as absent, and the preview method stays unguarded even with a token.
TEST(GitRecords, RestoreGuard) {
  // Method, params, whether the guard applies, and the guard's answer for the fresh
  // preview token "t1".
  const std::vector<std::tuple<std::string, std::string, bool, std::string>> rows = {
      {"git.restore", R"({"path":"a"})", false, "git.unsupported Restore state changed; confirm again"},
      {"git.restore", R"({"path":"a","rev":"HEAD"})", true, "git.unsupported Restore state changed; confirm again"},
      {"git.restore", R"({"path":"a","rev":""})", true, "git.unsupported Restore state changed; confirm again"},
      {"git.restore", R"({"path":"a","expectedRestoreState":"t1"})", true, "ok"},
      {"git.restore", R"({"path":"a","rev":"HEAD~1","expectedRestoreState":"t1"})", true, "ok"},
      {"git.restore", R"({"path":"a","expectedRestoreState":"T1"})", true, "git.unsupported Restore state changed; confirm again"},
      {"git.restore", R"({"path":"a","expectedRestoreState":"t1 "})", true, "git.unsupported Restore state changed; confirm again"},
      {"git.restore", R"({"path":"a","rev":null,"expectedRestoreState":null})", false,
       "git.unsupported Restore state changed; confirm again"},
      {"git.unstage", R"({"path":"a","rev":"HEAD"})", false, "git.unsupported Restore state changed; confirm again"},
      {"git.unstage", R"({"path":"a","expectedRestoreState":"t1"})", true, "ok"},
      {"git.unstage", R"({"path":"a","expectedRestoreState":"t2"})", true, "git.unsupported Restore state changed; confirm again"},
      {"git.restore.preview", R"({"path":"a","expectedRestoreState":"t1"})", false, "ok"},
  };
  for (const auto& [method, text, guarded, answer] : rows) {
    auto request = read_git_provider(false, params(text), {"/w", 1, {}});
    ASSERT_TRUE(request) << text;
    EXPECT_EQ(request->restore_guarded(method), guarded) << method << " " << text;
    // The comparison does not look at the method or at whether the guard applies: a plain restore
    // without a token is unguarded yet gets a refusal here. A caller therefore has to ask
    // restore_guarded first. Tokens must match exactly, as "T1" and "t1 " both fail.
    auto checked = request->check_restore_state("t1");
    EXPECT_EQ(checked ? "ok" : checked.error().code + " " + checked.error().message, answer) << method << " " << text;
  }
}

// Keeps the first seven code points and returns shorter ids whole. In the last row those seven
// take 1+3+1+4+1+1+1 = 12 bytes, so a cut after seven bytes would split the four-byte character.
TEST(GitRecords, ShortCommitIds) {
  // Characters, not bytes.
  const std::vector<Row> rows = {
      {"0123456789abcdef0123456789abcdef01234567", "0123456"},
      {"0123456", "0123456"},
      {"abc", "abc"},
      {"", ""},
      {"\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9", "\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9"},
      {"a\u20acb\U0001F600cdefg", "a\u20acb\U0001F600cde"},
  };
  for (const auto& row : rows) EXPECT_EQ(short_commit_id(row.input), row.expected) << row.input;
}

TEST(HistoryRecords, ContractAndPages) {
  // Shows the page as limit and offset, with "-" for an unset value, so that "no paging" cannot be
  // mistaken for an offset of 0. Absent text reaches the reader as absent params, which then fail
  // on the first missing field.
  const auto read = [](std::string_view method, std::optional<std::string_view> text, bool sink = true) {
    auto page = read_history_request(method, text ? params(*text) : std::nullopt, sink);
    if (!page) return page.error().code + " " + page.error().message;
    return "ok limit " + (page->limit ? std::to_string(*page->limit) : "-") + " offset " +
           (page->offset ? std::to_string(*page->offset) : "-");
  };
  const std::string e = "git.historyGraph.error ";
  // An object body without its braces, so that a row can append fields and close it.
  const std::string id = R"("version":1,"sessionId":"s-1")";
  // Fields of another operation are refused before missing ones are reported: next with an index
  // but no offset complains about the index. Close is the exception and accepts even limit 0.
  // Defaults differ, with 100 for next and 40 from offset 0 for files, and limits of 501 and 101
  // are refused. A session id may have 128 characters but not 129. Version 2 decodes and then
  // breaks the contract, while 70000 already fails as a u16, whose maximum is 65535.
  const std::vector<std::tuple<std::string, std::optional<std::string>, std::string>> rows = {
      {"git.historyGraph.open", std::nullopt, e + "Invalid history params: missing field `version`"},
      {"git.historyGraph.open", "{" + id + R"(,"dto":"x"})",
       e + "Invalid history params: unknown field `dto`, expected one of `version`, `sessionId`, `limit`, `offset`, "
           "`commitId`, `index`"},
      {"git.historyGraph.open", R"({"version":2,"sessionId":"s"})", e + "Invalid history session contract"},
      {"git.historyGraph.open", R"({"version":1,"sessionId":""})", e + "Invalid history session contract"},
      {"git.historyGraph.open", R"({"version":1,"sessionId":"a_b"})", e + "Invalid history session contract"},
      {"git.historyGraph.open", R"({"version":1,"sessionId":")" + std::string(129, 'a') + "\"}",
       e + "Invalid history session contract"},
      {"git.historyGraph.open", R"({"version":1,"sessionId":")" + std::string(128, 'a') + "\"}", "ok limit - offset -"},
      {"git.historyGraph.open", "{" + id + R"(,"limit":null})", "ok limit - offset -"},
      {"git.historyGraph.open", "{" + id + R"(,"offset":0})", e + "Open takes no page fields"},
      {"git.historyGraph.next", "{" + id + R"(,"offset":5})", "ok limit 100 offset 5"},
      {"git.historyGraph.next", "{" + id + R"(,"offset":5,"limit":501})", e + "Invalid history page size"},
      {"git.historyGraph.next", "{" + id + R"(,"offset":5,"limit":0})", e + "Invalid history page size"},
      {"git.historyGraph.next", "{" + id + "}", e + "History next requires offset"},
      {"git.historyGraph.next", "{" + id + R"(,"index":0})", e + "Graph next takes no file fields"},
      {"git.historyGraph.files", "{" + id + R"(,"commitId":"c"})", "ok limit 40 offset 0"},
      {"git.historyGraph.files", "{" + id + R"(,"commitId":"c","limit":101})", e + "Invalid history files request"},
      {"git.historyGraph.files", "{" + id + "}", e + "History detail requires commitId"},
      {"git.historyGraph.blob", "{" + id + R"(,"commitId":"c","index":0,"offset":0})", e + "Blob request takes no page fields"},
      {"git.historyGraph.blob", "{" + id + R"(,"commitId":"c"})", e + "Blob request requires index"},
      {"git.historyGraph.blob", "{" + id + R"(,"commitId":"c","index":2})", "ok limit - offset -"},
      {"git.historyGraph.close", "{" + id + R"(,"commitId":"c","index":2,"limit":0,"offset":1})", "ok limit - offset -"},
      {"git.historyGraph.other", "{" + id + "}", e + "Unknown history operation"},
      {"git.historyGraph.open", R"([1,"s",null,null,null])",
       e + "Invalid history params: invalid length 5, expected struct Request with 6 elements"},
      {"git.historyGraph.open", R"({"version":70000,"sessionId":"s"})",
       e + "Invalid history params: invalid value: integer `70000`, expected u16"},
  };
  for (const auto& [method, text, expected] : rows) EXPECT_EQ(read(method, text), expected) << method << " " << text.value_or("-");
  // A request that is otherwise valid still fails when there is no sink to deliver events to.
  EXPECT_EQ(read("git.historyGraph.open", "{" + id + "}", false), e + "History requires a pipe event sink");
}

}  // namespace
}  // namespace zov::server::records
