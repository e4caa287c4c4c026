/*
 * Writes worker shell records as meta.json files under a temporary base directory and checks which
 * of them are reported as running apps. Child supplies real processes, because a record counts
 * only while its pid is alive and its start time matches. The fixture's worker() builds a valid
 * record, a test spoils or changes single members, record() stores it, and dirs() tells the
 * readers where to look. The tests go from listing the files, through reading and ordering the
 * records, to matching them with a registry and writing the JSON form.
 */
#include <gtest/gtest.h>

#include "velmor/process.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <fstream>
#include <limits>
#include <map>
#include <thread>

#include "apps/registry.hpp"
#include "apps/running_app_records.hpp"
#include "apps/running_apps.hpp"
#include "scoped_env.hpp"
#include "zov/core/json.hpp"

namespace zov::server {
namespace {

namespace fs = std::filesystem;

// Wall-clock seconds since the epoch with a fraction, the same unit as created_at and updated_at
// in the records.
double now() { return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count(); }

// A child process that lives until the test ends; a zombie when `exit_at_once`.
class Child {
 public:
  // The time is taken before the fork, so started() is never later than the real start.
  explicit Child(bool exit_at_once = false) : started_(now()) {
    pid_ = ::fork();
    if (pid_ == 0) {
      // _exit skips the exit handlers and stream buffers copied from the test process, which would
      // otherwise run or be written twice.
      if (exit_at_once) ::_exit(0);
      ::pause();
      ::_exit(0);
    }
    // The child is left unreaped, so its pid stays in /proc as a zombie. Without the wait a test
    // could still see it running.
    if (exit_at_once) wait_for_state('Z');
  }
  ~Child() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  pid_t pid() const { return pid_; }
  double started() const { return started_; }

 private:
  // Polls up to 500 times at 10 ms, about five seconds, and then returns without an error.
  void wait_for_state(char state) {
    for (int i = 0; i < 500; ++i) {
      std::ifstream stat("/proc/" + std::to_string(pid_) + "/stat");
      std::string text((std::istreambuf_iterator<char>(stat)), {});
      // The command name in the stat line is in parentheses and may hold spaces and parentheses
      // itself, so the search starts from the end. In "42 (a) b) Z 1" the last ") " is the right
      // one, and the state letter is two characters on.
      auto end = text.rfind(") ");
      if (end != std::string::npos && text[end + 2] == state) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  pid_t pid_;
  double started_;
};

class RunningAppRecords : public ::testing::Test {
 protected:
  void SetUp() override {
    // The pid and the test name keep test processes that run at the same time apart; the removal
    // below clears what an earlier run with the same pid may have left.
    base_ = fs::temp_directory_path() / ("zov-records-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(base_);
  }
  void TearDown() override { fs::remove_all(base_); }

  // Stores a record as runtimes/<fingerprint>/<runtime>/meta/<shell>/meta.json. The stream is a
  // temporary, so the file is closed and complete when this returns.
  void record(const std::string& shell, const Json& value, const std::string& fingerprint = "fp",
              const std::string& runtime = "rt") {
    auto dir = base_ / "runtimes" / fingerprint / runtime / "meta" / shell;
    fs::create_directories(dir);
    std::ofstream(dir / "meta.json") << value.dump();
  }

  // A record that passes every check as long as the pid is alive: the start time is read from the
  // process itself, and is 0 if it cannot be read. The same time goes into created_at and
  // updated_at, so tests about order overwrite them separately.
  Json worker(const std::string& id, const std::string& app, pid_t pid, double created) {
    return Json{{"id", id},
                {"status", "running"},
                {"label", "app-worker:" + app},
                {"pid", pid},
                {"created_at", created},
                {"pid_start_time", velmor::read_proc_stat(pid) ? velmor::read_proc_stat(pid)->start_time : 0},
                {"updated_at", created},
                {"env_overrides", {{"ZV_APP_WORKER_PORT", "8100"}}}};
  }

  // Without a fingerprint the readers look through all of them.
  VelmorShellsDirs dirs(std::optional<std::string> fingerprint = std::nullopt) { return {base_, fingerprint}; }

  fs::path base_;
};

TEST_F(RunningAppRecords, ListsRecordFilesSorted) {
  record("b", Json::object(), "fp2", "r1");
  record("a", Json::object(), "fp1", "r2");
  record("c", Json::object(), "fp1", "r1");
  // A shell folder without a meta.json must not be listed.
  fs::create_directories(base_ / "runtimes" / "fp1" / "r1" / "meta" / "empty");
  // The files come back in path order, so fingerprint counts before runtime and runtime before
  // shell; they were written in another order.
  auto files = list_shell_record_files(dirs());
  ASSERT_EQ(files.size(), 3u);
  EXPECT_EQ(files[0], base_ / "runtimes/fp1/r1/meta/c/meta.json");
  EXPECT_EQ(files[1], base_ / "runtimes/fp1/r2/meta/a/meta.json");
  EXPECT_EQ(files[2], base_ / "runtimes/fp2/r1/meta/b/meta.json");
  EXPECT_EQ(list_shell_record_files(dirs("fp2")).size(), 1u);
  EXPECT_TRUE(list_shell_record_files({base_ / "missing", std::nullopt}).empty());
  // One runtime: what another server of the user keeps beside it is not read.
  EXPECT_EQ(list_shell_record_files({base_, "fp1", "r2"}), std::vector<fs::path>{files[1]});
  EXPECT_TRUE(list_shell_record_files({base_, "fp1", "r3"}).empty());
}

TEST_F(RunningAppRecords, ReadsLiveWorkersOnly) {
  Child live;
  // Its pid can still be found, yet a zombie must not count as a live worker.
  Child zombie(true);
  const double t = live.started();
  Json spaced = worker("s1", "spaced", live.pid(), t);
  spaced["status"] = "  running ";
  Json dead = worker("s2", "dead", zombie.pid(), zombie.started());
  Json reused = worker("s3", "reused", live.pid(), t);  // the pid now belongs to another process
  // The pid is alive, but a start time that is off by one means that the record describes an
  // earlier process.
  reused["pid_start_time"] = reused["pid_start_time"].get<std::uint64_t>() + 1;
  Json exited = worker("s4", "exited", live.pid(), t);
  exited["status"] = "exited";
  Json plain = worker("s5", "plain", live.pid(), t);
  plain.erase("label");
  Json by_member = worker("s6", "x", live.pid(), t);
  // With nothing after the prefix the name has to come from elsewhere, here from app_id.
  by_member["label"] = "app-worker:";
  by_member["app_id"] = "member";
  by_member["is_app_worker"] = true;
  Json by_subgroup = worker("s7", "x", live.pid(), t);
  by_subgroup["label"] = "app-worker:  ";
  // The marker subgroup makes it a worker and the remaining entry, trimmed, names the app "sub".
  by_subgroup["subgroups"] = {" sub ", " app-worker "};
  Json plus_port = worker("s8", "plus", live.pid(), t);
  plus_port["env_overrides"]["ZV_APP_WORKER_PORT"] = " +8200 ";
  Json big_port = worker("s9", "big", live.pid(), t);
  // Above 65535, so the whole record is dropped instead of being reported with a bad port.
  big_port["env_overrides"]["ZV_APP_WORKER_PORT"] = 70000;
  Json word_port = worker("s10", "word", live.pid(), t);
  word_port["env_overrides"]["ZV_APP_WORKER_PORT"] = "abc";
  Json string_pid = worker("s11", "strpid", live.pid(), t);
  string_pid["pid"] = " " + std::to_string(live.pid()) + " ";
  Json bare_label = worker("s12", "x", live.pid(), t);  // the label alone marks the worker
  bare_label["label"] = " app-worker: ";
  bare_label["app_id"] = "lonely";
  Json short_label = worker("s13", "x", live.pid(), t);
  // Without the colon the label is no marker, so the app_id alone does not make this a worker.
  short_label["label"] = "app-worker";
  short_label["app_id"] = "unmarked";

  for (const auto& [name, value] : std::vector<std::pair<std::string, Json>>{
           {"s1", spaced}, {"s2", dead}, {"s3", reused}, {"s4", exited}, {"s5", plain}, {"s6", by_member},
           {"s7", by_subgroup}, {"s8", plus_port}, {"s9", big_port}, {"s10", word_port}, {"s11", string_pid},
           {"s12", bare_label}, {"s13", short_label}})
    record(name, value);
  // The path resolves to meta/broken.json, a file beside the shell folders, which must not disturb
  // the read.
  std::ofstream(base_ / "runtimes/fp/rt/meta/s1/../s2/../../meta/broken.json") << "{";

  std::vector<std::string> ids;
  for (const auto& app : read_running_app_records(dirs())) ids.push_back(app.app_id + ":" + std::to_string(app.port));
  // Sorted here because this test is about which records survive, not about their order.
  std::ranges::sort(ids);
  EXPECT_EQ(ids, (std::vector<std::string>{"lonely:8100", "member:8100", "plus:8200", "spaced:8100", "strpid:8100",
                                           "sub:8100"}));
}

TEST_F(RunningAppRecords, NewestRecordWinsAndOrder) {
  Child live;
  const double t = live.started();
  Json a1 = worker("a1", "app", live.pid(), t + 0.0001);
  Json a2 = worker("a2", "app", live.pid(), t + 0.0004);  // same millisecond of update, later creation
  // These values replace the times given to worker(). a2 is newer by 0.0003 seconds of update and
  // by 0.2 seconds of creation.
  a1["updated_at"] = std::floor(t) + 0.5001;
  a2["updated_at"] = std::floor(t) + 0.5004;
  a1["created_at"] = t;
  a2["created_at"] = t + 0.2;
  Json b1 = worker("b1", "tie", live.pid(), t);
  Json b2 = worker("b2", "tie", live.pid(), t);
  Json early = worker("z", "zeta", live.pid(), t - 1);
  record("a1", a1);
  record("a2", a2);
  // b1 and b2 have equal times. b2 is written first and still wins below, so the order of writing
  // does not decide.
  record("b2", b2);
  record("b1", b1);
  record("z", early);

  // One entry is left per app, ordered by creation: zeta at t - 1, tie at t, app at t + 0.2.
  auto apps = read_running_app_records(dirs());
  ASSERT_EQ(apps.size(), 3u);
  EXPECT_EQ(apps[0].app_id, "zeta");
  EXPECT_EQ(apps[1].app_id, "tie");
  EXPECT_EQ(apps[1].shell_id, "b2");
  EXPECT_EQ(apps[2].app_id, "app");
  EXPECT_EQ(apps[2].shell_id, "a2");
  EXPECT_EQ(apps[2].source, "framework_shells");
  EXPECT_EQ(apps[2].label, "app-worker:app");
  // The kept record's creation time may still lie ahead of the clock here, and the uptime must not
  // turn negative.
  EXPECT_GE(apps[2].uptime, 0);
}

TEST_F(RunningAppRecords, TimestampTextsAndTheirOrder) {
  Child live;
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    std::string app;
    std::string text;  // created_at as a string
    double created;    // 0: absent or unparsable
  };
  // Plain decimal text is accepted, with sign, exponent and outer blanks. Hex, a decimal comma, an
  // exponent without digits and "nan(1)" are refused and give 0. Values out of range go to the
  // limit: 1e-400 to 0 and 1e400 to infinity.
  const std::vector<Case> cases = {
      {"neg", " -2.5 ", -2.5},     {"exp", "1.5e3", 1500},      {"point", ".5", 0.5},
      {"trail", "7.", 7},          {"plus", "+8", 8},           {"hex", "0x1p3", 0},
      {"hexf", "1p3", 0},          {"comma", "1,5", 0},         {"dot", ".", 0},
      {"twosign", "+-1", 0},       {"exp_only", "1e", 0},       {"tiny", "1e-400", 0},
      {"big", "1e400", inf},       {"inf", "+inf", inf},        {"word", "Infinity", inf},
      {"ninf", "-INF", -inf},      {"nan", "NaN", nan},         {"nan2", "-nan", nan},
      {"nanp", "nan(1)", 0},       {"space", "1 5", 0},
  };
  for (const auto& c : cases) {
    // All records share one live pid, which is allowed as long as the app names differ.
    Json value = worker("s-" + c.app, c.app, live.pid(), 0);
    value["created_at"] = c.text;
    // Leaves created_at as the only time in the record.
    value.erase("updated_at");
    record("s-" + c.app, value);
  }
  auto apps = read_running_app_records(dirs());
  ASSERT_EQ(apps.size(), cases.size());
  std::map<std::string, double> created;
  for (const auto& app : apps) created[app.app_id] = app.created_at;
  for (const auto& c : cases) {
    // NaN is not equal to itself, so it needs its own check.
    if (std::isnan(c.created)) {
      EXPECT_TRUE(std::isnan(created[c.app])) << c.text;
    } else {
      EXPECT_EQ(created[c.app], c.created) << c.text;
    }
  }
  // By creation time, then app id; times that are not numbers come last, among themselves by app id.
  std::vector<std::string> order;
  for (const auto& app : apps) order.push_back(app.app_id);
  // Nine records have the time 0 and follow each other by app id, as do the three infinities. NaN
  // needs a fixed place at the end because a plain < on it is no valid sort order.
  EXPECT_EQ(order, (std::vector<std::string>{"ninf", "neg", "comma", "dot", "exp_only", "hex", "hexf", "nanp",
                                             "space", "tiny", "twosign", "point", "trail", "plus", "exp", "big",
                                             "inf", "word", "nan", "nan2"}));
}

TEST_F(RunningAppRecords, WorkerPids) {
  Child one, two;
  record("w1", worker("w1", "app", two.pid(), two.started()));
  record("w2", worker("w2", "app", one.pid(), one.started()));
  // A second record for the same pid; the result must list that pid once.
  record("w3", worker("w3", "app", one.pid(), one.started()));
  record("w4", worker("w4", "other", one.pid(), one.started()));
  // The system does not promise that the second child gets the higher pid, so the ascending order
  // is worked out here.
  std::vector<std::int64_t> expected = {std::min(one.pid(), two.pid()), std::max(one.pid(), two.pid())};
  EXPECT_EQ(running_worker_pids(dirs(), " app "), expected);
  // A blank app name matches nothing, not everything.
  EXPECT_TRUE(running_worker_pids(dirs(), "   ").empty());
  EXPECT_EQ(app_worker_pid(worker("x", "app", one.pid(), one.started()), "app"), one.pid());
  Json reused = worker("x", "app", one.pid(), one.started());
  reused["pid_start_time"] = reused["pid_start_time"].get<std::uint64_t>() + 1;
  // The start time is checked for a single record too, so a reused pid is not handed out.
  EXPECT_EQ(app_worker_pid(reused, "app"), std::nullopt);
}

TEST_F(RunningAppRecords, ScanKeepsAppsTheRegistryKnows) {
  Child live;
  record("k", worker("k", "known", live.pid(), live.started()));
  record("u", worker("u", "unknown", live.pid(), live.started()));
  // One app named by its id and by an alias: the newer record wins, under the canonical id.
  record("old", worker("old", "notes", live.pid(), 100));
  // Times of 100 and 200 are enough: they only rank the two records, while liveness depends on the
  // pid and its start time.
  record("new", worker("new", "memo", live.pid(), 200));
  // Built by hand, so the numbers in by_id and by_alias must be valid positions in apps.
  AppRegistry registry;
  registry.apps.resize(2);
  registry.apps[0].id = "known";
  registry.apps[1].id = "notes";
  registry.apps[1].id_aliases = {"memo"};
  registry.by_id = {{"known", 0}, {"notes", 1}};
  registry.by_alias = {{"memo", 1}};
  auto apps = scan_running_apps(registry, dirs());
  ASSERT_EQ(apps.size(), 2u);
  // The notes record is far older, with a creation time of 200, yet comes second: this list is not
  // ordered by creation.
  EXPECT_EQ(apps[0].app_id, "known");
  EXPECT_EQ(apps[1].app_id, "notes");
  EXPECT_EQ(apps[1].shell_id, "new");
  RunningAppTable table;
  insert_running_apps(apps, table);
  EXPECT_EQ(table.at("known").shell_id, "k");
  // An empty registry knows no app, so live records alone give nothing.
  EXPECT_TRUE(scan_running_apps(AppRegistry{}, dirs()).empty());
}

TEST(RunningAppJson, MembersSortedAndNonFiniteAsNull) {
  RunningApp app{.app_id = "a", .port = 1, .shell_id = "s", .source = "framework_shells", .created_at = 1.5,
                 .updated_at = std::numeric_limits<double>::infinity()};
  // The whole text is compared, so member order and number form count too: cpu prints as 0.0 and
  // ram as 0. The unset label is left out, and infinity becomes null because JSON has no such
  // number.
  EXPECT_EQ(running_app_json(app).dump(),
            R"({"app_id":"a","cpu":0.0,"created_at":1.5,"locked":false,"port":1,"ram":0,"readiness":{},)"
            R"("shell_id":"s","source":"framework_shells","updated_at":null,"uptime":0.0})");
  app.label = "l";
  EXPECT_EQ(running_app_json(app)["label"], "l");
}

}  // namespace
}  // namespace zov::server
