/*
 * These tests drive the running-app table, the wait for a launched shell and the readiness checks
 * directly against a ServerState, with no server started. The fixture fills the app registry
 * before each test, because names are resolved through it and unknown ones are dropped. Tests then
 * change the table through the upsert, replace and remove functions and read it back either
 * through the lookup functions or through the raw table key. The envelope checks need no state and
 * run as a plain table of rows.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "app_roots.hpp"
#include "apps/events.hpp"
#include "apps/readiness.hpp"
#include "apps/running_apps.hpp"
#include "pipe/envelope_replies.hpp"
#include "server_state.hpp"
#include "zov/async/runtime.hpp"

namespace zov::server {
namespace {

using namespace std::chrono_literals;
using test::AppRoots;

// With the default time of 1, two records built by this helper tie, and a tie goes to the later
// upsert. Tests that care about age pass their own time.
RunningApp running(std::string app_id, std::string shell_id, double updated_at = 1) {
  RunningApp app;
  app.app_id = std::move(app_id);
  app.shell_id = std::move(shell_id);
  app.updated_at = updated_at;
  return app;
}

// The only alias is "memo" for "notes", so a test that stores under one name and reads under the
// other proves that the name was resolved. "notes" also declares no readiness support, which the
// last test relies on.
class Tables : public ::testing::Test {
 protected:
  void SetUp() override {
    roots_.app("notes", Json{{"id", "notes"}, {"id_aliases", {"memo"}}});
    roots_.app("a", Json{{"id", "a"}});
    roots_.app("b", Json{{"id", "b"}});
    roots_.app("ab", Json{{"id", "ab"}});
    roots_.app("pipe", Json{{"id", "pipe"}, {"readiness_support", "pipe"}});
    roots_.app("http", Json{{"id", "http"}, {"readiness_support", true}});
    // The registry has to be in place before the first upsert, since an app it doesn't know is not
    // stored.
    state_->registry->replace(roots_.load());
  }

  // Looks up the raw table key without resolving aliases, so it shows which id a record was really
  // stored under. The shell id is copied out, so nothing refers into the table once read returns.
  std::optional<std::string> shell_of(const std::string& id) {
    return state_->running_apps->read([&](const RunningAppTable& table) -> std::optional<std::string> {
      auto it = table.find(id);
      if (it == table.end()) return std::nullopt;
      return it->second.shell_id;
    });
  }

  AppRoots roots_;
  std::shared_ptr<ServerState> state_ = std::make_shared<ServerState>();
};

TEST_F(Tables, NamesResolveThroughTheRegistry) {
  upsert_running_app(*state_, running("memo", "s1"));
  EXPECT_EQ(shell_of("notes"), "s1");  // stored under the canonical id, app_id rewritten
  // The name is trimmed before lookup, including the no-break space U+00A0, which takes two bytes
  // in UTF-8 and so isn't caught by a trim that knows only ASCII blanks.
  EXPECT_EQ(running_app_for(*state_, "  notes \u00a0")->app_id, "notes");
  EXPECT_EQ(running_app_for(*state_, "memo")->shell_id, "s1");
  // A key equal to an unknown name is never found, and unknown apps are dropped.
  state_->running_apps->write([](RunningAppTable& table) { table["ghost"] = running("ghost", "g"); });
  EXPECT_FALSE(running_app_for(*state_, "ghost"));
  upsert_running_app(*state_, running("stranger", "x"));
  EXPECT_FALSE(shell_of("stranger"));
}

TEST_F(Tables, UpsertKeepsTheNewerRecord) {
  upsert_running_app(*state_, running("notes", "s12", 12));
  // A record is refused only when its time is strictly older: 10 against a stored 12 changes
  // nothing, while a second record with 12 replaces the first.
  upsert_running_app(*state_, running("notes", "s10", 10));
  EXPECT_EQ(shell_of("notes"), "s12");
  upsert_running_app(*state_, running("notes", "s12b", 12));
  EXPECT_EQ(shell_of("notes"), "s12b");
}

TEST_F(Tables, RemoveHonoursTheExpectedShell) {
  upsert_running_app(*state_, running("notes", "s1"));
  // With an expected shell the entry goes only if it still holds that shell, so a late clean-up
  // for an old shell can't remove its successor. The refusal returns false and leaves "s1" in
  // place.
  EXPECT_FALSE(remove_running_app(*state_, "notes", std::string("other")));
  EXPECT_EQ(shell_of("notes"), "s1");
  EXPECT_TRUE(remove_running_app(*state_, "memo", std::string("s1")));
  // The previous call removed the entry through its alias, so there is nothing left and the result
  // is false. Without an expected shell, an entry is removed whatever shell it holds.
  EXPECT_FALSE(remove_running_app(*state_, "notes", std::nullopt));
  upsert_running_app(*state_, running("notes", "s2"));
  EXPECT_TRUE(remove_running_app(*state_, "notes", std::nullopt));
  EXPECT_FALSE(remove_running_app(*state_, "stranger", std::nullopt));
}

TEST_F(Tables, ReplaceAndList) {
  // "b" appears twice with equal times, and the later one, "4", is kept. The listing comes back
  // ordered by id, not in the order given: a, ab, b.
  replace_running_apps(*state_, {running("b", "1"), running("a", "2"), running("ab", "3"), running("b", "4")});
  std::vector<std::string> order;
  for (const auto& app : list_running_apps(*state_)) order.push_back(app.app_id + ":" + app.shell_id);
  EXPECT_EQ(order, (std::vector<std::string>{"a:2", "ab:3", "b:4"}));
  EXPECT_EQ(running_app_ids(*state_), (std::set<std::string>{"a", "ab", "b"}));
  // Replacing with an empty list clears the table; the old entries are not merged with the new
  // ones.
  replace_running_apps(*state_, {});
  EXPECT_TRUE(list_running_apps(*state_).empty());
}

TEST_F(Tables, AwaitingTheLaunchedShell) {
  async::Runtime runtime(2);
  // The coroutine reaches its captures through the lambda object, so the lambda is a named local
  // that outlives block_on.
  auto main = [&]() -> asio::awaitable<void> {
    // Already there: at once.
    upsert_running_app(*state_, running("notes", "s1"));
    // One subscription serves all four waits. It is taken before the writer thread starts, so the
    // event published later can't be missed.
    auto events = state_->app_events.subscribe();
    const std::string memo = "memo", notes = "notes", s1 = "s1", s2 = "s2", s3 = "s3";
    auto found = co_await await_running_shell(*state_, memo, s1, events, std::chrono::steady_clock::now() + 10s);
    EXPECT_EQ(std::get<RunningApp>(found).shell_id, "s1");
    // Another shell stays: the deadline ends the wait.
    auto started = std::chrono::steady_clock::now();
    // The table still holds "s1", so a wait for "s2" must not settle for the entry it finds; it
    // runs out after 100 ms.
    auto timed_out = co_await await_running_shell(*state_, notes, s2, events, started + 100ms);
    EXPECT_TRUE(std::holds_alternative<ShellWaitTimedOut>(timed_out));
    // An event after the entry changed ends the wait with it.
    std::jthread writer([&] {
      // The pause gives the wait below time to begin, so that it is normally the event that wakes
      // it and not an entry found at the start.
      std::this_thread::sleep_for(50ms);
      // The table is written before the event is published, so a waiter woken by the event finds
      // the new shell. Time 2 beats the stored 1, and the event's empty body means the shell id
      // must come from the table.
      upsert_running_app(*state_, running("notes", "s2", 2));
      publish_apps_event(*state_, "catalog_snapshot", Json::object());
    });
    auto seen = co_await await_running_shell(*state_, notes, s2, events, std::chrono::steady_clock::now() + 10s);
    EXPECT_EQ(std::get<RunningApp>(seen).shell_id, "s2");
    // Joining here makes sure that the writer has published before the channel is closed below.
    writer.join();
    // The channel closing ends it with nothing.
    state_->app_events.close();
    // "s3" is never stored and the deadline is 10 s away, so the closed channel is what ends this
    // wait.
    auto closed = co_await await_running_shell(*state_, notes, s3, events, std::chrono::steady_clock::now() + 10s);
    EXPECT_TRUE(std::holds_alternative<ShellWaitClosed>(closed));
  };
  ASSERT_TRUE(runtime.block_on(main()));
}

// The text is trimmed and lower-cased, then known synonyms are merged: "  Loading " becomes
// "loading" and then "starting". An unknown word is kept in lower case, as "Fancy" gives "fancy",
// and blank text gives an empty status.
TEST(Readiness, NormalizedStatuses) {
  const std::pair<const char*, const char*> rows[] = {
      {"  Loading ", "starting"}, {"UP", "ready"},   {"ok", "ready"},     {"Serving", "ready"}, {"Stopped", "stopped"},
      {"READY", "ready"},        {"error", "error"}, {"", ""},           {"  ", ""},           {"Fancy", "fancy"},
  };
  for (const auto& [text, status] : rows) EXPECT_EQ(normalize_readiness_status(text), status) << text;
}

// Builds an envelope that passes every check, so a row below has to spoil just one thing. The
// protocol version stays at its default, which is accepted.
pipe::PipeEnvelope readiness_envelope(Json params = {{"status", "ready"}, {"phase", "serving"}}) {
  pipe::PipeEnvelope envelope;
  envelope.kind = pipe::PipeMessageKind::notification;
  envelope.method = "app.readiness";
  envelope.target_name = std::string(pipe::kServerNodeName);
  envelope.params = std::move(params);
  return envelope;
}

TEST(Readiness, PipeReadinessChecks) {
  struct Row {
    const char* name;
    pipe::PipeEnvelope envelope;
    bool pipe;
    std::optional<std::string> current;
    std::optional<std::string> error;
  };
  auto with = [](auto change) {
    auto envelope = readiness_envelope();
    change(envelope);
    return envelope;
  };
  // Each failing row has a single fault, so the rows fix the message for each fault but not which
  // message wins when there are two. The payload is matched exactly: "Ready" is refused here
  // although normalize_readiness_status would turn it into "ready", and so is a third key.
  const Row rows[] = {
      {"good", readiness_envelope(), true, "s1", std::nullopt},
      {"request", with([](auto& e) { e.kind = pipe::PipeMessageKind::request; }), true, "s1", "invalid pipe readiness envelope"},
      {"target", with([](auto& e) { e.target_name = "other"; }), true, "s1", "invalid pipe readiness envelope"},
      {"no target", with([](auto& e) { e.target_name.reset(); }), true, "s1", "invalid pipe readiness envelope"},
      {"version", with([](auto& e) { e.protocol_version = 2; }), true, "s1", "invalid pipe readiness envelope"},
      {"method", with([](auto& e) { e.method = "app.ready"; }), true, "s1", "invalid pipe readiness envelope"},
      {"not pipe", readiness_envelope(), false, "s1", "app does not declare pipe readiness"},
      {"no worker", readiness_envelope(), true, std::nullopt, "readiness came from a non-current worker"},
      {"old worker", readiness_envelope(), true, "s2", "readiness came from a non-current worker"},
      {"array", readiness_envelope(Json::array()), true, "s1", "pipe readiness params must be an object"},
      {"null", with([](auto& e) { e.params.reset(); }), true, "s1", "pipe readiness params must be an object"},
      {"Ready", readiness_envelope({{"status", "Ready"}, {"phase", "serving"}}), true, "s1", "invalid pipe readiness payload"},
      {"third", readiness_envelope({{"status", "ready"}, {"phase", "serving"}, {"x", 1}}), true, "s1",
       "invalid pipe readiness payload"},
      {"phase", readiness_envelope({{"status", "ready"}}), true, "s1", "invalid pipe readiness payload"},
  };
  // "s1" is the shell that sent the report; row.current is the one the server holds as current,
  // and the two must be equal.
  for (const auto& row : rows)
    EXPECT_EQ(validate_pipe_readiness(row.pipe, row.current, "s1", row.envelope), row.error) << row.name;
}

TEST_F(Tables, RequireReadinessApp) {
  auto registry = snapshot_app_registry(*state_);
  // Both forms of the declaration count as support: the string "pipe" and a plain true.
  EXPECT_EQ(require_readiness_app(registry, "pipe").value()->id, "pipe");
  EXPECT_EQ(require_readiness_app(registry, "http").value()->id, "http");
  // The alias is resolved to find the app, but the message repeats the name the caller used,
  // "memo" and not "notes".
  EXPECT_EQ(require_readiness_app(registry, "memo").error().body,
            R"({"error":"App 'memo' does not support readiness","ok":false})");
  EXPECT_EQ(require_readiness_app(registry, "nobody").error().status, 404u);
  EXPECT_EQ(require_readiness_app(registry, "nobody").error().body, R"({"error":"App 'nobody' not found","ok":false})");
}

}  // namespace
}  // namespace zov::server
