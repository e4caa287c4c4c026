// A content search's result page trimmed to the rows the page reads, and which frames the relay
// takes off the pipe (its sending: tests/e2e/test_explorer_search_requests.py).

#include "code_zov/pipe/search_event_relay.hpp"

#include <gtest/gtest.h>

#include "web/native_socket_registry.hpp"

namespace zov::worker {
namespace {

ServiceValue range(std::uint64_t start, std::uint64_t end) { return ServiceValue(ValueMap{{"start", start}, {"end", end}}); }

// Fields go in by position: lineRanges is the sixth entry (index 5), and the refusal test below
// reaches it by that index. A new field placed before it would make that test change some other
// field.
ServiceValue match(std::uint64_t line, std::uint64_t column, std::string snippet, ServiceValue line_range,
                   ServiceValue mark, ServiceValue target) {
  ValueMap fields{{"lineNumber", line},          {"columnNumber", column},
                  {"lineText", ""},              {"snippet", std::move(snippet)},
                  {"matchText", "needle"},       {"lineRanges", ValueArray{std::move(line_range)}},
                  {"snippetRanges", ValueArray{std::move(mark)}}};
  // A nil target leaves the editTarget key out altogether, so the trimmer meets a match without
  // the key, not one with a nil under it.
  if (!target.is_nil()) fields.emplace_back("editTarget", std::move(target));
  return ServiceValue(std::move(fields));
}

// One trimmed match as a plain array whose cells are told apart by place alone: line, column,
// match length, snippet, start and end of the mark within the snippet, and the first byte in the
// file or nil. The length is the line range's end minus its start.
ValueArray row(std::uint64_t line, std::uint64_t column, std::int64_t length, std::string snippet, std::uint64_t from,
               std::uint64_t to, ServiceValue start_byte) {
  return ValueArray{line, column, length, std::move(snippet), from, to, std::move(start_byte)};
}

TEST(SearchEventRelay, APageBecomesRowsWithItsFilesHash) {
  const std::string sha(64, 'a');
  // In this match's row the range 2 to 8 becomes the length 6 and startByte 12 the last cell.
  // endByte has no place in the row.
  ServiceValue near = match(2, 3, "a needle", range(2, 8), range(2, 8),
                            ServiceValue(ValueMap{{"sourceSha256", sha}, {"startByte", 12}, {"endByte", 18}}));
  // A long match shows its start; its length is the whole match's. No edit target: no first byte.
  ServiceValue cut = match(2, 1, std::string(500, 'x'), range(0, 900), range(0, 500), ServiceValue());
  // File "a" lists the match without a target first, so its hash has to come from the second
  // match; "b" has no target at all and must get a nil hash. The dto and fileMatchCount keys are
  // there to be dropped.
  ServiceValue page(ValueMap{
      {"dto", "SearchContentResult"},
      {"files", ValueArray{ServiceValue(ValueMap{{"relativePath", "a"}, {"fileMatchCount", 2},
                                                 {"matches", ValueArray{cut, near}}}),
                           ServiceValue(ValueMap{{"relativePath", "b"}, {"matches", ValueArray{cut}}})}}});
  auto trimmed = trim_result_page(page);
  ASSERT_TRUE(trimmed) << trimmed.error().message();
  const ServiceValue expected(ValueMap{
      {"files", ValueArray{ServiceValue(ValueMap{{"relativePath", "a"},
                                                 {"sourceSha256", sha},
                                                 {"matches", ValueArray{row(2, 1, 900, std::string(500, 'x'), 0, 500, {}),
                                                                        row(2, 3, 6, "a needle", 2, 8, 12)}}}),
                           ServiceValue(ValueMap{{"relativePath", "b"},
                                                 {"sourceSha256", ServiceValue()},
                                                 {"matches", ValueArray{row(2, 1, 900, std::string(500, 'x'), 0,
                                                                            500, {})}}})}}});
  EXPECT_EQ(*trimmed, expected);

  // A page with an empty file list and a nil page both trim to the same map with an empty files
  // array, so a reader of the result finds the key in either case.
  ServiceValue empty(ValueMap{{"dto", "SearchContentResult"}, {"files", ValueArray{}}});
  ServiceValue none;
  const ServiceValue no_files(ValueMap{{"files", ValueArray{}}});
  EXPECT_EQ(trim_result_page(empty).value(), no_files);
  EXPECT_EQ(trim_result_page(none).value(), no_files);
}

TEST(SearchEventRelay, AMatchWithoutItsOneRangeIsRefused) {
  ServiceValue two(ValueMap{{"files", ValueArray{ServiceValue(ValueMap{
                                          {"relativePath", "a"},
                                          {"matches", ValueArray{match(1, 1, "x", range(0, 1), range(0, 1), {})}}})}}});
  // The path down is by position: files is the map's first entry, then its first file, whose
  // second entry is matches.
  auto& matches = two.get_if<ValueMap>()->at(0).second.get_if<ValueArray>()->at(0).get_if<ValueMap>()->at(1).second;
  // The match was built with one line range. This second one is its only flaw, so the refusal
  // can't come from anything else.
  matches.get_if<ValueArray>()->at(0).get_if<ValueMap>()->at(5).second.get_if<ValueArray>()->push_back(range(1, 2));  // lineRanges
  EXPECT_FALSE(trim_result_page(two));
}

TEST(SearchEventRelay, TakesOnlyTheNotificationsOfAnOpenRoute) {
  // The registry is new and gets no socket in this test, so the route's frames have nowhere to go.
  // The test looks only at what the relay accepts, holds back and hands over.
  SearchEventRelay relay(std::make_shared<NativeSocketRegistry>());
  relay.open("op-1", RelayRoute{"/rpc/explorer", "sid", "rpc.notify", "explorer.search.events"});
  auto header = [](std::string kind, std::string method, std::string op_id) {
    return ValueMap{{"jsonrpc", "2.0"}, {"kind", std::move(kind)}, {"method", std::move(method)}, {"opId", std::move(op_id)}};
  };
  // Only this header fits. The ones after it fail for an operation without a route, for being a
  // response, and for a method outside the search jobs.
  EXPECT_TRUE(relay.wants(header("notification", "search.job.result", "op-1")));
  EXPECT_FALSE(relay.wants(header("notification", "search.job.result", "op-2")));
  EXPECT_FALSE(relay.wants(header("response", "search.job.cancel", "op-1")));
  EXPECT_FALSE(relay.wants(header("notification", "git.job.progress", "op-1")));

  // A page error goes on; the job's done ends the route and is the app's too.
  auto notification = [](std::string method, ValueMap params) {
    return ServiceValue(ValueMap{{"kind", "notification"}, {"method", std::move(method)}, {"opId", "op-1"},
                                 {"params", ServiceValue(std::move(params))}});
  };
  // What take returns is the part left for the app. A page error gives nothing back and waits in
  // the relay, which has_pending then shows.
  EXPECT_FALSE(relay.take(notification("search.job.error", {{"code", "protocol.encodeFailed"}}), 10));
  EXPECT_TRUE(relay.has_pending());
  const ServiceValue done = notification("search.job.done", {{"cancelled", true}});
  // The done frame comes back whole and unchanged, and taking it closes the route: the header
  // accepted above for op-1 is refused from here on.
  EXPECT_EQ(relay.take(done, 10), done);
  EXPECT_FALSE(relay.wants(header("notification", "search.job.result", "op-1")));
  // Frames held before the route ended are still the relay's to send, so pending work outlives the
  // route until this flush. It is cleared although no socket was ever registered.
  relay.flush();
  EXPECT_FALSE(relay.has_pending());
}

}  // namespace
}  // namespace zov::worker
