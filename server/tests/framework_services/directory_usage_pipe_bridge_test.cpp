// Directory-usage scans through the real bridge and dispatcher, from a Python worker run as a
// velmor pipe shell, with du as the oracle for the totals.

#include <gtest/gtest.h>

#include <fstream>

#include "framework_services/fs/fs_usage_requests.hpp"
#include "git_test_support.hpp"
#include "pipe/pipe_bridge_fixture.hpp"

namespace zov::server {
namespace {

namespace gt = git::testing;

class DirectoryUsagePipeTest : public PipeBridgeTest {
 protected:
  DirectoryUsagePipeTest() {
    root_ = dir_ / "tree";
    gt::write_file(root_ / "src/a.txt", std::string(10000, 'a'));
    gt::write_file(root_ / "src/deep/b.txt", std::string(70000, 'b'));
    gt::write_file(root_ / "notes.md", "notes\n");
  }

  static Json start(std::string id, Json params, Json fields = Json::object()) {
    fields["params"] = std::move(params);
    return send(request(std::move(id), "fs.directoryUsage.start", std::move(fields)));
  }
  static Json cancel(std::string id, std::string scan_id, Json fields = Json::object()) {
    fields["params"] = {{"scanId", std::move(scan_id)}};
    return send(request(std::move(id), "fs.directoryUsage.cancel", std::move(fields)));
  }

  // Reads until the `count`-th result notification and the reply to every request sent.
  std::vector<Json> until_results(Json sends, int count) {
    const auto name = "usage-log-" + std::to_string(++runs_);
    Json ids = Json::array();
    for (const auto& item : sends) {
      if (item.contains("envelope") && item["envelope"]["kind"] == "request") ids.push_back(item["envelope"]["id"]);
    }
    Json scenario = {{"send", std::move(sends)},
                     {"send_while_reading", true},
                     {"log", file(name).string()},
                     {"exit_on", {{"method", "fs.directoryUsage.result"}}},
                     {"exit_on_count", count},
                     {"exit_on_ids", std::move(ids)}};
    auto shell = spawn_worker(std::move(scenario));
    auto running = bridge(shell, "code_zov");
    EXPECT_TRUE(outcome(running));
    return log(name);
  }

  std::uint64_t du(const fs::path& path) { return std::stoull(gt::sh(dir_.path(), "du -sB1 " + path.string())); }

  gt::TempDir dir_;
  fs::path root_;
  int runs_ = 0;
};

TEST_F(DirectoryUsagePipeTest, AStartIsAcceptedAndItsResultMatchesDu) {
  auto seen = until_results({start("s", {{"scanId", "scan-a"}},
                                   {{"workspaceRoot", root_.string()}, {"opId", "op-3"}, {"correlationId", "c-9"}})},
                            1);
  auto replies = by_id(seen);
  EXPECT_EQ(replies.at("s")["result"], (Json{{"scanId", "scan-a"}, {"accepted", true}})) << replies.at("s").dump();
  auto results = notifications(seen, "fs.directoryUsage.result");
  ASSERT_EQ(results.size(), 1u);
  const auto& result = results[0];
  EXPECT_EQ(result["targetName"], "worker");
  EXPECT_EQ(result["targetNid"], 300);
  EXPECT_EQ(result["opId"], "op-3");
  EXPECT_EQ(result["correlationId"], "c-9");
  EXPECT_EQ(result["workspaceRoot"], root_.string());
  EXPECT_FALSE(result.contains("id"));
  EXPECT_EQ(result["sequence"], 1);
  const auto& record = result["params"];
  EXPECT_EQ(record["scanId"], "scan-a");
  EXPECT_EQ(record["path"], root_.string());
  EXPECT_EQ(record["status"], "complete");
  EXPECT_EQ(record["totalBytes"].get<std::uint64_t>(), du(root_));
  ASSERT_EQ(record["entries"].size(), 2u);
  EXPECT_EQ(record["entries"][0]["name"], "notes.md");
  EXPECT_EQ(record["entries"][1]["name"], "src");
  EXPECT_EQ(record["entries"][1]["bytes"].get<std::uint64_t>(), du(root_ / "src"));
}

// Requests are served concurrently, so each start has its own scanId.
TEST_F(DirectoryUsagePipeTest, RequestsAreCheckedBeforeAdmission) {
  const std::string root = root_.string();
  auto seen = exchange(
      {start("empty", {{"scanId", ""}}),
       start("long-id", {{"scanId", std::string(129, 'x')}}),
       send(request("no-params", "fs.directoryUsage.start")),
       start("long-root", {{"scanId", "long"}, {"root", std::string(65537, 'r')}}),
       cancel("unknown", "nothing-here"),
       start("max-id", {{"scanId", std::string(128, 'x')}, {"root", root}, {"path", "src"}}),
       start("max-root", {{"scanId", "r"}, {"root", "/" + std::string(65535, 'r')}})},
      // Requests run side by side: a refusal may be answered after both scans have ended.
      1000, Json::array({Json{{"id", "empty"}}, Json{{"id", "long-id"}}, Json{{"id", "no-params"}},
                         Json{{"id", "long-root"}}, Json{{"id", "unknown"}}, Json{{"id", "max-id"}},
                         Json{{"id", "max-root"}},
                         Json{{"method", "fs.directoryUsage.result"}, {"status", {"complete"}}},
                         Json{{"method", "fs.directoryUsage.result"}, {"status", {"error"}}}}));
  auto replies = by_id(seen);
  const auto refused = [&](const std::string& id) { return replies.at(id)["error"]; };
  EXPECT_EQ(refused("empty")["code"], "protocol.invalidParams");
  EXPECT_EQ(refused("empty")["message"], "scanId must contain 1..128 bytes");
  EXPECT_EQ(refused("long-id")["message"], "scanId must contain 1..128 bytes");
  EXPECT_EQ(refused("no-params")["code"], "protocol.invalidParams");
  EXPECT_EQ(refused("no-params")["message"], "Expected scanId, root and path");
  EXPECT_EQ(refused("long-root")["message"], "Directory usage path is too long");
  EXPECT_EQ(refused("long-root")["retryable"], false);
  EXPECT_EQ(replies.at("unknown")["result"], (Json{{"scanId", "nothing-here"}, {"cancelled", false}}));
  EXPECT_EQ(replies.at("max-id")["result"]["accepted"], true);
  EXPECT_EQ(replies.at("max-root")["result"]["accepted"], true);
  std::map<std::string, Json> results;
  for (const auto& e : notifications(seen, "fs.directoryUsage.result")) results[e["params"]["scanId"]] = e["params"];
  EXPECT_EQ(results.at(std::string(128, 'x'))["status"], "complete");
  EXPECT_EQ(results.at(std::string(128, 'x'))["path"], (root_ / "src").string());
  EXPECT_EQ(results.at("r")["status"], "error");
}

// Scans of a large tree outlast the requests: 16 are accepted (the same scanId once more from
// another origin is another scan), the 17th is refused, and all end cancelled; those cancelled
// while waiting for one of the two run permits never walked.
TEST_F(DirectoryUsagePipeTest, AdmissionAllowsSixteenScansAndCancelsEndThem) {
  Json sends = Json::array();
  const Json big = {{"root", "/"}, {"path", "/usr"}};
  for (int i = 0; i < 15; ++i) {
    Json params = big;
    params["scanId"] = "s" + std::to_string(i);
    sends.push_back(start("start-" + std::to_string(i), params));
  }
  Json again = big;
  again["scanId"] = "s0";
  sends.push_back(start("other-origin", again, {{"originName", "worker-b"}, {"originNid", 301}}));
  // Requests are served concurrently: the refusals and cancels wait until all 16 are accepted.
  Json accepted = Json::array({"other-origin"});
  for (int i = 0; i < 15; ++i) accepted.push_back("start-" + std::to_string(i));
  sends.push_back({{"await_ids", accepted}});
  sends.push_back(start("again", again));
  Json extra = big;
  extra["scanId"] = "s16";
  sends.push_back(start("seventeenth", extra));
  sends.push_back({{"await_ids", {"again", "seventeenth"}}});
  for (int i = 0; i < 15; ++i) sends.push_back(cancel("cancel-" + std::to_string(i), "s" + std::to_string(i)));
  sends.push_back(cancel("cancel-other", "s0", {{"originName", "worker-b"}, {"originNid", 301}}));

  auto seen = until_results(sends, 16);
  auto replies = by_id(seen);
  for (int i = 0; i < 15; ++i) EXPECT_EQ(replies.at("start-" + std::to_string(i))["result"]["accepted"], true);
  EXPECT_EQ(replies.at("again")["error"]["code"], "fs.scanExists");
  EXPECT_EQ(replies.at("again")["error"]["message"], "scanId is already active for this owner");
  EXPECT_EQ(replies.at("other-origin")["result"]["accepted"], true);
  EXPECT_EQ(replies.at("seventeenth")["error"]["code"], "fs.busy");
  EXPECT_EQ(replies.at("seventeenth")["error"]["message"], "Directory usage admission limit reached");
  for (int i = 0; i < 15; ++i) EXPECT_EQ(replies.at("cancel-" + std::to_string(i))["result"]["cancelled"], true);
  EXPECT_EQ(replies.at("cancel-other")["result"]["cancelled"], true);

  auto results = notifications(seen, "fs.directoryUsage.result");
  ASSERT_EQ(results.size(), 16u);
  int never_walked = 0;
  for (const auto& e : results) {
    const auto& record = e["params"];
    EXPECT_EQ(record["status"], "cancelled") << record.dump();
    EXPECT_EQ(record["reason"], "cancelled");
    EXPECT_EQ(record["complete"], false);
    if (record["entriesVisited"] == 0) ++never_walked;
  }
  EXPECT_GE(never_walked, 12);
}

// A worker that stops reading: the replies it leaves unread fill the pipe and then its writer
// queue, the scan's next progress is refused, and that cancels the scan while it walks. Its
// "cancelled" result meets the same full queue and is dropped, so the cancel is watched on the
// scan's own flag; once the worker reads again, the scanId is free for a new scan.
TEST_F(DirectoryUsagePipeTest, AWorkerThatStopsReadingHasItsScanCancelled) {
  const auto reading = file("read-now");
  Json sends = Json::array();
  // More replies than the pipe (64 KiB) and the writer queue (256 frames) hold.
  for (int i = 0; i < 700; ++i) sends.push_back(cancel("unread-" + std::to_string(i), std::string(128, 'u')));
  // A whole file system: far more than one progress interval of walking.
  sends.push_back(start("held", {{"scanId", "held"}, {"root", "/"}, {"path", "/"}}));
  sends.push_back({{"wait_for", reading.string()}});
  sends.push_back(start("again", {{"scanId", "held"}, {"root", root_.string()}}));
  Json scenario = {{"send", std::move(sends)},
                   {"send_while_reading", true},
                   {"read_after", reading.string()},
                   {"log", file("unread-log").string()},
                   {"exit_on", {{"method", "fs.directoryUsage.result"}, {"status", {"complete"}}}}};
  auto shell = spawn_worker(std::move(scenario));
  auto running = bridge(shell, "code_zov");

  auto& scanner = *state_->scheduler.directory_usage_scanner();
  const auto held = [&]() -> framework::CancelFlag {
    std::lock_guard lock(scanner.mu);
    for (const auto& [key, flag] : scanner.table)
      if (std::get<3>(key) == "held") return flag;
    return nullptr;
  };
  framework::CancelFlag flag;
  ASSERT_TRUE(velmor::test::wait_until([&] { return (flag = held()) != nullptr; }, 60s));
  {
    // While the table is held the key stays in it: the task removes it after the walk, and only
    // then might a refused result raise the flag. Raised now means cancelled while walking.
    std::lock_guard lock(scanner.mu);
    EXPECT_TRUE(velmor::test::wait_until([&] { return framework::is_raised(flag); }, 120s));
  }
  ASSERT_TRUE(velmor::test::wait_until([&] { return held() == nullptr; }, 120s));

  std::ofstream(reading).close();
  EXPECT_TRUE(outcome(running));
  auto seen = log("unread-log");
  // The reply to the new start may still meet a full queue; its complete result proves it was
  // accepted, since that result waits for room.
  if (auto replies = by_id(seen); replies.contains("again")) {
    EXPECT_EQ(replies.at("again")["result"], (Json{{"scanId", "held"}, {"accepted", true}}));
  }
  auto results = notifications(seen, "fs.directoryUsage.result");
  ASSERT_FALSE(results.empty());
  EXPECT_EQ(results.back()["params"]["path"], root_.string());
  EXPECT_EQ(results.back()["params"]["status"], "complete");
  // Should the first result have found room after all, it says "cancelled".
  for (std::size_t i = 0; i + 1 < results.size(); ++i) EXPECT_EQ(results[i]["params"]["status"], "cancelled");
}

}  // namespace
}  // namespace zov::server
