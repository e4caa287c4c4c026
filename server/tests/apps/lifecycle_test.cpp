// The lifecycle pieces that meet real processes: quit through a real velmor hub (and hubs that
// refuse or cannot be reached), pipe readiness read by a real pipe bridge from the test worker, and
// the relay of the manager's shell events.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <fstream>
#include <future>
#include <thread>

#include "app_roots.hpp"
#include "apps/events.hpp"
#include "apps/lifecycle_task.hpp"
#include "apps/routes.hpp"
#include "apps/running_apps.hpp"
#include "apps/start.hpp"
#include "pipe/app_worker_pipe_bridge.hpp"
#include "scoped_env.hpp"
#include "server_state.hpp"
#include "support.hpp"
#include "velmor/native_host.hpp"
#include "velmor/output.hpp"
#include "velmor/process.hpp"
#include "velmor/shellspec_spawn.hpp"
#include "velmor/spawn.hpp"
#include "velmor/terminate.hpp"
#include "zov/async/event.hpp"
#include "zov/core/log.hpp"
#include "zov/http/server.hpp"
#include "checkout.hpp"

namespace zov::server {
namespace {

using namespace std::chrono_literals;

// Test bodies block on futures and polls in their own thread, so io_ is run by threads of its own.
// Handlers, the relay and the pipe bridges work on the shared state_, which the tests then
// inspect.
class Lifecycle : public ::testing::Test {
 protected:
  void SetUp() override {
    // "pair" is also known as "p". "piped" reports readiness over its pipe, while "plain" has the
    // flag true, which does not count as pipe readiness.
    roots_.app("pair", Json{{"id", "pair"}, {"id_aliases", {"p"}}});
    roots_.app("piped", Json{{"id", "piped"}, {"readiness_support", "pipe"}, {"entrypoints", {{"backend_blueprint", "m.py"}}}});
    roots_.app("plain", Json{{"id", "plain"}, {"readiness_support", true}});
    state_->registry->replace(roots_.load());
    state_->velmor_manager = manager_;
    state_->http_client = *http::HttpClient::create();
    state_->app_turns = std::make_shared<AppTurns>();
    // Started last, once the state that coroutines will use is filled in.
    for (int i = 0; i < 2; ++i) io_threads_.emplace_back([this] { io_.run(); });
  }
  void TearDown() override {
    (void)velmor::shutdown_all(manager_);
    // Bridges use io_, so they must end while its threads still run. The shutdown just before ends
    // the workers they read from.
    EXPECT_TRUE(wait_for_pipe_bridges(std::chrono::steady_clock::now() + 10s));
    work_.reset();
    // Dropping the guard is not enough when a coroutine such as the relay is still waiting, so the
    // context is stopped as well. The threads must then be joined, since destroying a joinable
    // std::thread terminates the process.
    io_.stop();
    for (auto& thread : io_threads_) thread.join();
  }

  asio::any_io_executor executor() { return io_.get_executor(); }

  std::string spawn_sleeper(const std::string& label) {
    velmor::NativeSpawnRequest request;
    // Sleeps far longer than a test takes, so if the process is gone, something ended it.
    request.command = {"/bin/sleep", "600"};
    request.label = label;
    auto record = velmor::spawn_proc_shell(manager_, request, {});
    EXPECT_TRUE(record) << record.error().report();
    return record->id;
  }

  // The test worker on pipes, reporting readiness as `sequence` says, recorded as the app's worker.
  velmor::NativeShellRecord spawn_worker(const std::string& app, const Json& sequence) {
    velmor::ShellspecEntry entry;
    entry.id = "app-worker";
    entry.backend = "pipe";
    entry.command = {"/usr/bin/python3", zov::testing::checkout_file("tests/e2e/app_worker.py")};
    // The environment holds only strings, so the sequence travels as JSON text.
    entry.env = {{"TEST_READINESS", "pipe"}, {"TEST_READINESS_SEQUENCE", sequence.dump()}, {"TEST_READINESS_DELAY", "0.2"}};
    velmor::ShellspecSpawnOptions options;
    // The label has the same form the launcher gives a worker, so the relay sees a launched app's
    // worker without the launcher being run.
    options.label = "app-worker:" + app;
    options.subgroups = std::vector<std::string>{app, "app-worker"};
    auto record = velmor::spawn_shell_from_spec(manager_, entry, options);
    EXPECT_TRUE(record) << record.error().report();
    return *record;
  }

  // Only the two ids are set. The shell id need not exist, which one test uses to stand in for a
  // newer worker.
  void set_running(const std::string& app, const std::string& shell) {
    RunningApp entry;
    entry.app_id = app;
    entry.shell_id = shell;
    upsert_running_app(*state_, entry);
  }

  // Returns a copy, so the caller keeps no reference into the table. An empty optional means no
  // record at all, which is how the tests see that one was removed.
  std::optional<Json> readiness(const std::string& app) {
    return state_->app_readiness->read([&](const ReadinessTable& table) -> std::optional<Json> {
      auto it = table.find(app);
      if (it == table.end()) return std::nullopt;
      return it->second;
    });
  }

  // Calls the route's handler directly, with neither a server nor a router between. It blocks
  // until the io threads finish the coroutine, and the handler object stays in scope until then.
  http::Response quit(const std::string& name) {
    http::Request request;
    request.method = "POST";
    request.params["app_id"] = name;
    auto handler = quit_app(state_);
    return asio::co_spawn(io_, handler(request), asio::use_future).get();
  }

  velmor::test::TempDir tmp_;
  velmor::NativeManager manager_ = velmor::test::make_manager(tmp_);
  testing::ScopedEnv env_{{"FRAMEWORK_SHELLS_"}, {}};  // the records are found through the manager
  test::AppRoots roots_;
  std::shared_ptr<ServerState> state_ = std::make_shared<ServerState>();
  // Declared after state_, so it is destroyed first, along with any coroutine still suspended in
  // it.
  asio::io_context io_;
  // Without this guard run() would return as soon as no work was queued, and later coroutines
  // would never run.
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
  std::vector<std::thread> io_threads_;
};

TEST_F(Lifecycle, QuitThroughTheHubEndsEveryWorker) {
  const auto first = spawn_sleeper("app-worker:pair");
  // Both sleepers carry the app's worker label, but only this one is recorded as running. Quitting
  // must end the other too.
  const auto second = spawn_sleeper("app-worker:pair");
  set_running("pair", second);
  state_->app_readiness->write([](ReadinessTable& table) { table["pair"] = Json{{"app_id", "pair"}, {"status", "ready"}}; });
  // The hub shares manager_, so it acts on the sleepers started above.
  auto host = velmor::start_native_host(velmor::NativeHostConfig{}, manager_);
  ASSERT_TRUE(host) << host.error().report();
  state_->zez_bridge.upstream_base_url = velmor::host_base_url(**host);
  std::vector<std::int64_t> pids;
  for (const auto& id : {first, second}) pids.push_back((*velmor::get_shell_record(manager_, id))->pid);
  // The answer lists the pids in ascending order, which need not be the order of starting.
  std::ranges::sort(pids);
  // Subscribed before the first quit: the refused one must leave no event in front of the snapshot
  // checked below.
  auto events = state_->app_events.subscribe();

  auto answer = quit(" p");
  ASSERT_EQ(answer.status, 404u);  // names are not trimmed here
  // The alias resolves to the id: the message, the table entries and the event all say "pair".
  answer = quit("p");
  ASSERT_EQ(answer.status, 200u) << answer.body;
  EXPECT_EQ(answer.body, R"({"ok":true,"data":{"message":"App pair terminated.","root_pids":[)" + std::to_string(pids[0]) +
                             "," + std::to_string(pids[1]) + R"(],"stats":{}}})");
  // A process may take a moment to go after the answer, so this polls instead of checking once.
  for (auto pid : pids) EXPECT_TRUE(velmor::test::wait_until([&] { return !velmor::is_pid_alive(pid); })) << pid;
  EXPECT_FALSE(readiness("pair"));
  EXPECT_FALSE(running_app_for(*state_, "pair"));
  auto snapshot = events.try_recv();
  ASSERT_TRUE(snapshot);
  EXPECT_EQ(std::get<AppsEvent>(*snapshot).type, "catalog_snapshot");
  auto changed = events.try_recv();
  ASSERT_TRUE(changed);
  EXPECT_EQ(std::get<AppsEvent>(*changed).payload,
            (Json{{"app_id", "pair"}, {"event_type", "quit"}, {"running", false}, {"shell_id", nullptr}}));
  // The recorded app and its shells are gone by now, so quitting again is an error and not a
  // second success.
  EXPECT_EQ(quit("pair").body, R"({"error":"App is not running or already terminated.","ok":false})");
  (void)velmor::shutdown_native_host(std::move(*host));
}

TEST_F(Lifecycle, AHubThatRefusesOrCannotBeReachedChangesNothing) {
  const auto shell = spawn_sleeper("app-worker:pair");
  set_running("pair", shell);
  state_->app_readiness->write([](ReadinessTable& table) { table["pair"] = Json{{"app_id", "pair"}, {"status", "ready"}}; });

  // A hub that answers 404 to everything.
  auto stop = std::make_shared<async::Event>();
  // Port 0 lets the system choose a free port, which is then read back.
  asio::ip::tcp::acceptor acceptor(io_, {asio::ip::make_address("127.0.0.1"), 0});
  const auto port = acceptor.local_endpoint().port();
  auto handler = std::move(http::Router()).finish();
  auto served = asio::co_spawn(io_, http::serve(acceptor, *handler, *stop), asio::use_future);
  // A port nobody listens on.
  asio::ip::tcp::acceptor closed(io_, {asio::ip::make_address("127.0.0.1"), 0});
  // Read before closing, since a closed acceptor has no local endpoint. Binding and closing gives
  // a port number that was free a moment ago.
  const auto closed_port = closed.local_endpoint().port();
  closed.close();

  struct Row {
    std::string base;
    unsigned status;
    // Searched for within the captured output. The empty text of the last row is found in any
    // output, so that row checks only the answer and the state.
    std::string log;
  };
  const Row rows[] = {
      {"http://127.0.0.1:" + std::to_string(port), 502, "ZEZ app shutdown action returned non-success status=404"},
      {"http://127.0.0.1:" + std::to_string(closed_port), 502, "failed to reach ZEZ app shutdown action"},
      {"not a url", 503, ""},
  };
  for (const auto& row : rows) {
    // All rows share one worker and one pair of records, so each refused quit must leave them
    // intact for the next.
    state_->zez_bridge.upstream_base_url = row.base;
    ::testing::internal::CaptureStdout();
    auto answer = quit("pair");
    // Without the flush, a line still queued would miss the capture and the search below would
    // fail.
    EXPECT_TRUE(log::flush(std::chrono::seconds(60)));
    const std::string logged = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(answer.status, row.status) << row.base;
    EXPECT_EQ(answer.body, row.status == 502 ? R"({"error":"Failed to terminate app group for 'pair'.","ok":false})"
                                             : R"({"error":"ZEZ bridge runtime is not available.","ok":false})");
    EXPECT_NE(logged.find(row.log), std::string::npos) << logged;
    EXPECT_TRUE(readiness("pair"));
    EXPECT_EQ(running_app_for(*state_, "pair")->shell_id, shell);
    EXPECT_TRUE(velmor::is_pid_alive((*velmor::get_shell_record(manager_, shell))->pid));
  }
  // The served coroutine ends only after this, so waiting on its future first would block.
  stop->set();
  EXPECT_TRUE(served.get());
}

TEST_F(Lifecycle, PipeReadinessFromTheWorkerThroughItsBridge) {
  struct Row {
    const char* name;
    std::string app;
    Json sequence;
    // False records another shell id as the app's current worker; the bridge must then refuse this
    // worker's report.
    bool current;
    std::optional<std::string> status;  // the table's status afterwards; none: no record
  };
  // The empty object leaves the worker's report at its defaults, which the first row expects as
  // status "ready" and phase "serving".
  const Json good = Json::object();
  // Most refused rows break one thing: the case of the status, an extra parameter, or the kind of
  // message. Each is followed by a good report that must go unread. The last two send only a good
  // report and are refused for the app's setting or the recorded worker.
  const Row rows[] = {
      {"good", "piped", Json::array({good}), true, "ready"},
      {"capital", "piped", Json::array({{{"params", {{"status", "Ready"}, {"phase", "serving"}}}}, good}), true, std::nullopt},
      {"third member", "piped", Json::array({{{"params", {{"status", "ready"}, {"phase", "serving"}, {"x", 1}}}}, good}), true,
       std::nullopt},
      {"request", "piped", Json::array({{{"kind", "request"}, {"id", "r"}}, good}), true, std::nullopt},
      {"readiness true", "plain", Json::array({good}), true, std::nullopt},
      {"older worker", "piped", Json::array({good}), false, std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Empties the table, so a record found later comes from this row.
    state_->app_readiness->replace({});
    auto worker = spawn_worker(row.app, row.sequence);
    set_running(row.app, row.current ? worker.id : "a-newer-worker");
    auto events = state_->app_events.subscribe();
    PipeBridgeStart start{executor(), manager_, worker.id, row.app, state_};
    // The call returns only when the bridge ends, so it gets its own thread. Its result is true
    // when the worker was ended from here and false when a report was refused.
    auto ended = std::async(std::launch::async, run_pipe_bridge, start);
    if (row.status) {
      ASSERT_TRUE(velmor::test::wait_until([&] { return readiness(row.app).has_value(); }));
      EXPECT_EQ(*readiness(row.app), (Json{{"app_id", row.app}, {"phase", "serving"}, {"shell_id", worker.id},
                                           {"source", "worker_pipe"}, {"status", *row.status}}));
      // The change must also be announced, not only written to the table.
      ASSERT_TRUE(velmor::test::wait_until([&] { return events.try_recv().has_value(); }));
      (void)velmor::terminate_shell(manager_, worker.id);
      EXPECT_TRUE(ended.get());
    } else {
      // The refusal ends the bridge; the good report after it is never read.
      ASSERT_EQ(ended.wait_for(10s), std::future_status::ready);
      EXPECT_FALSE(ended.get());
      // An absence cannot be waited for, so the pause gives a wrongly accepted second report time
      // to show up.
      std::this_thread::sleep_for(500ms);
      EXPECT_FALSE(readiness(row.app));
      EXPECT_FALSE(events.try_recv());
      (void)velmor::terminate_shell(manager_, worker.id);
    }
  }
}

TEST_F(Lifecycle, RelayOfShellEvents) {
  // Subscribed before the worker starts, so its first events are not missed even if the relay
  // begins late.
  auto received = velmor::subscribe_manager_events(manager_);
  auto events = state_->app_events.subscribe();
  // Detached, and it does not end by itself within the test; TearDown stops io_ under it.
  asio::co_spawn(io_, run_apps_lifecycle_task(state_, std::move(received)), asio::detached);

  // A running pipe worker of a known app: announced, and its bridge started.
  auto worker = spawn_worker("piped", Json::array());
  const auto& id = worker.id;
  ASSERT_TRUE(velmor::test::wait_until([&] {
    auto item = events.try_recv();
    return item && std::holds_alternative<AppsEvent>(*item) && std::get<AppsEvent>(*item).type == "app_running_changed";
  }));
  EXPECT_FALSE(start_pipe_bridge(manager_, id, "piped", state_, executor()));  // one runs

  // Repeated updates of that worker rewrite no record that names it and start no second bridge.
  set_running("piped", id);
  // Names the same worker, which is the case where the relay must leave the record alone. Losing
  // "ready" here would undo a report that already arrived.
  state_->app_readiness->write([&](ReadinessTable& table) {
    table["piped"] = Json{{"app_id", "piped"}, {"shell_id", id}, {"status", "ready"}};
  });
  for (int i = 0; i < 2; ++i) velmor::publish_shell_event(manager_, velmor::NativeShellEventKind::Updated, worker);
  // Each poll drains the queue and counts afresh. One announcement is enough, since the two
  // updates may arrive in different polls.
  ASSERT_TRUE(velmor::test::wait_until([&] {
    int seen = 0;
    while (auto item = events.try_recv())
      if (std::holds_alternative<AppsEvent>(*item) && std::get<AppsEvent>(*item).type == "app_running_changed") ++seen;
    return seen > 0;
  }));
  EXPECT_EQ((*readiness("piped"))["status"], "ready");
  EXPECT_FALSE(start_pipe_bridge(manager_, id, "piped", state_, executor()));

  // Shells that are not app workers produce nothing (once the worker's own events have passed).
  auto quiet = [&] {
    for (;;) {
      std::this_thread::sleep_for(300ms);
      if (!events.try_recv()) return;
      while (events.try_recv()) {
      }
    }
  };
  quiet();
  // The label lacks the app-worker prefix, so the relay must pass over it.
  spawn_sleeper("helper");
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(events.try_recv());
}

TEST_F(Lifecycle, AWorkerThatEndsBeforeItIsReadySaysWhyInItsReadiness) {
  auto received = velmor::subscribe_manager_events(manager_);
  auto events = state_->app_events.subscribe();
  asio::co_spawn(io_, run_apps_lifecycle_task(state_, std::move(received)), asio::detached);
  // Three times the 1000 characters that an error may keep.
  const std::string long_line(3000, 'x');
  struct Row {
    const char* name;
    std::string script;  // the worker's, run by /bin/sh after its readiness record was written
    std::string status;  // of that record
    std::optional<std::string> error;  // the readiness error afterwards; none: the record is gone
    bool named = true;  // whether the record names the worker (a start names none until it runs)
  };
  // The error is the last line that is not blank, without its "[...]" tag. In the first row
  // "noise" and the trailing blank lines are skipped, leaving "native Python import: ImportError:
  // boom". With no output the exit status is reported. Exit 0, or a worker that was already ready,
  // removes the record.
  const Row rows[] = {
      {"its last line", "echo noise >&2; echo '[code-zov-worker] native Python import: ImportError: boom' >&2; "
                        "printf '\\r\\n  \\n' >&2; exit 1",
       "starting", "native Python import: ImportError: boom"},
      {"an untagged line", "echo 'Fatal: no codec' >&2; exit 1", "starting", "Fatal: no codec"},
      {"silent", "exit 3", "starting", "the worker exited with status 3 before it was ready"},
      {"a long line", "printf '[w] %s\\n' " + long_line + " >&2; exit 1", "starting", long_line.substr(0, 1000)},
      {"before it was seen running", "echo 'Fatal: no root' >&2; exit 1", "starting", "Fatal: no root", false},
      {"a clean end", "echo bye >&2; exit 0", "starting", std::nullopt},
      {"after it was ready", "echo gone >&2; exit 1", "ready", std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // The worker's pipe is its bridge's alone: the worker goes on once this file is there.
    const auto go = tmp_.path() / "go";
    // Left over from the previous row, the file would let the new worker run its script at once.
    std::filesystem::remove(go);
    velmor::ShellspecEntry entry;
    entry.id = "app-worker";
    entry.backend = "pipe";
    // The worker polls for the file, so it cannot end before its readiness record is written and
    // earlier events are drained.
    entry.command = {"/bin/sh", "-c", "while [ ! -e '" + go.string() + "' ]; do sleep 0.02; done; " + row.script};
    velmor::ShellspecSpawnOptions options;
    options.label = "app-worker:piped";
    options.subgroups = std::vector<std::string>{"piped", "app-worker"};
    auto worker = velmor::spawn_shell_from_spec(manager_, entry, options);
    ASSERT_TRUE(worker) << worker.error().report();
    state_->app_readiness->write([&](ReadinessTable& table) {
      table["piped"] = Json{{"app_id", "piped"}, {"status", row.status}};
      // Left out, the record is like that of a start whose worker has not been seen running. The
      // error record must name the worker all the same.
      if (row.named) table["piped"]["shell_id"] = worker->id;
    });
    // Drops the events of the start, and those of the previous row, so that what follows belongs
    // to this exit.
    while (events.try_recv()) {
    }
    std::ofstream(go).close();
    // Kept outside the lambda because the two events may arrive in different polls.
    std::vector<std::string> seen;
    ASSERT_TRUE(velmor::test::wait_until([&] {
      while (auto item = events.try_recv()) {
        if (!std::holds_alternative<AppsEvent>(*item)) continue;
        const auto& event = std::get<AppsEvent>(*item);
        if (event.type == "app_running_changed" && event.payload.value("event_type", "") == "zez_shell_exited")
          seen.push_back(event.type);
        if (event.type == "app_readiness_changed") {
          seen.push_back(event.type);
          // The table must already hold the error when the event is sent, since the payload is
          // compared with a fresh read.
          EXPECT_EQ(event.payload, (Json{{"app_id", "piped"}, {"readiness", *readiness("piped")}}));
        }
      }
      // Rows with an error wait for both events; the others are done at the exit.
      return !seen.empty() && (!row.error || seen.size() == 2);
    }));
    if (row.error) {
      // The exit is announced before the readiness change, and each just once.
      EXPECT_EQ(seen, (std::vector<std::string>{"app_running_changed", "app_readiness_changed"}));
      // The status turns from "starting" to "error", and the record is otherwise just the two ids
      // and the reason.
      EXPECT_EQ(readiness("piped"), (Json{{"app_id", "piped"}, {"error", *row.error}, {"shell_id", worker->id},
                                          {"status", "error"}}));
    } else {
      EXPECT_EQ(seen, (std::vector<std::string>{"app_running_changed"}));
      EXPECT_FALSE(readiness("piped"));
    }
  }
}

}  // namespace
}  // namespace zov::server
