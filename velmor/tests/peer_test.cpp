// The peer client against the npm socket.io server playing the parent hub (peer_hub.js), and the
// peer's records, requests and notifications.

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support.hpp"
#include "velmor/api_token.hpp"
#include "velmor/native_peer.hpp"
#include "velmor/output.hpp"
#include "velmor/peer_commands.hpp"
#include "velmor/peer_requests.hpp"
#include "velmor/spawn.hpp"
#include "velmor/terminate.hpp"
#include "zov/core/json_text.hpp"
#include "checkout.hpp"

extern char** environ;

namespace zov::velmor {
namespace {

using namespace std::chrono_literals;
using test::TempDir;
using test::wait_until;

const std::filesystem::path kTests = zov::testing::checkout_file("velmor/tests");

// peer_hub.js run by node: commands go to its stdin, its JSON lines are collected.
class Hub {
 public:
  Hub(const NativeManager& manager, unsigned port = 0, const Json& shell_ids = Json::array()) {
    int in[2];
    int out[2];
    EXPECT_EQ(pipe(in), 0);
    EXPECT_EQ(pipe(out), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, in[1]);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    std::vector<std::string> argv = {"node", (kTests / "peer_hub.js").string(), std::to_string(port),
                                     manager.settings.peer_token, manager.config.runtime_id,
                                     shell_ids.dump()};
    std::vector<char*> raw;
    for (auto& arg : argv) raw.push_back(arg.data());
    raw.push_back(nullptr);
    EXPECT_EQ(posix_spawnp(&pid_, "node", &actions, nullptr, raw.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    close(out[1]);
    input_ = fdopen(in[1], "w");
    output_ = fdopen(out[0], "r");
    reader_ = std::thread([this] {
      char line[1 << 16];
      while (std::fgets(line, sizeof line, output_)) {
        auto parsed = json_text::parse(line);
        if (!parsed) continue;
        std::lock_guard lock(mutex_);
        lines_.push_back(std::move(*parsed));
      }
    });
    EXPECT_TRUE(wait_for([](const Json& line) { return line["event"] == "listening"; }));
    port_ = first([](const Json& line) { return line["event"] == "listening"; }).value("port", 0u);
  }
  ~Hub() { stop(); }

  void stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
    std::fclose(input_);
    reader_.join();
    std::fclose(output_);
  }

  unsigned port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  void send(const Json& command) {
    std::fputs((command.dump() + "\n").c_str(), input_);
    std::fflush(input_);
  }

  std::vector<Json> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }

  template <class Match>
  std::vector<Json> all(Match match) {
    std::vector<Json> out;
    for (auto& line : lines())
      if (match(line)) out.push_back(line);
    return out;
  }
  template <class Match>
  Json first(Match match) {
    auto found = all(match);
    return found.empty() ? Json() : found.front();
  }
  template <class Match>
  bool wait_for(Match match, std::size_t count = 1) {
    return wait_until([&] { return all(match).size() >= count; }, 20s);
  }

  // The params of every notification with `method`.
  std::vector<Json> notifications(const std::string& method) {
    std::vector<Json> out;
    for (auto& line : all([&](const Json& l) { return l["event"] == "notification"; }))
      if (line["args"][0]["method"] == method) out.push_back(line["args"][0]["params"]);
    return out;
  }
  // Every chunk text of (shell, stream), joined.
  std::string chunks(const std::string& shell_id, const std::string& stream) {
    std::string out;
    for (auto& params : notifications("zez.logs.chunk"))
      if (params["shell_id"] == shell_id && params["stream"] == stream) out += params["chunk"].get<std::string>();
    return out;
  }
  Json request(const Json& payload) {
    const std::size_t before = all(is_ack).size();
    send({{"op", "request"}, {"payload", payload}, {"ack", true}});
    if (!wait_for(is_ack, before + 1)) return Json();
    return all(is_ack).at(before);
  }

 private:
  static bool is_ack(const Json& line) { return line["event"] == "ack"; }

  pid_t pid_ = -1;
  FILE* input_ = nullptr;
  FILE* output_ = nullptr;
  std::thread reader_;
  std::mutex mutex_;
  std::vector<Json> lines_;
  unsigned port_ = 0;
};

NativeShellRecord spawn_shell(const NativeManager& manager, std::vector<std::string> command, bool pipe = true) {
  NativeSpawnRequest request;
  request.command = std::move(command);
  request.label = "peer-test";
  request.spec_id = "peer-test";
  auto record = pipe ? spawn_pipe_shell(manager, request, {}) : spawn_proc_shell(manager, request, {});
  EXPECT_TRUE(record.has_value()) << (record ? "" : record.error().report());
  return *record;
}

bool is_connect(const Json& line) { return line["event"] == "connect"; }

TEST(PeerClient, authenticates_forwards_events_and_answers_input_requests) {
  TempDir dir;
  auto manager = test::make_manager(dir);
  Hub hub(manager);
  auto client = start_peer_client(manager, hub.url() + "//", PeerConnectOptions{});
  ASSERT_TRUE(client.has_value()) << client.error().report();
  ASSERT_TRUE(hub.wait_for(is_connect));

  const Json auth = hub.first(is_connect)["auth"];
  EXPECT_EQ(auth["role"], "peer");
  EXPECT_EQ(auth["api_token"], manager.settings.peer_token);
  EXPECT_EQ(auth["runtime_id"], manager.config.runtime_id);
  EXPECT_EQ(auth["pid"], std::to_string(::getpid()));  // text, not a number

  // A shell that echoes its input lines to stderr.
  auto shell = spawn_shell(manager, {"/bin/sh", "-c", "while read -r line; do echo \"got $line\" >&2; done"});
  ASSERT_TRUE(hub.wait_for([&](const Json& line) {
    return line["event"] == "notification" && line["args"][0]["method"] == "zez.shell.spawned";
  }));
  const Json spawned = hub.notifications("zez.shell.spawned").at(0);
  EXPECT_EQ(spawned["shell"]["id"], shell.id);
  EXPECT_EQ(spawned["shell"].size(), 31u);
  EXPECT_EQ(hub.first([](const Json& l) { return l["event"] == "notification"; })["args"][0]["jsonrpc"], "2.0");

  hub.send({{"op", "subscriptions"}, {"payload", {{"shell_ids", {"  " + shell.id + " ", shell.id, ""}}}}});
  const Json input = {{"method", "zez.shell.input"}, {"params", {{"shell_id", shell.id}, {"data", "héllo"},
                                                                 {"append_newline", true}, {"eof", false}}}};
  // The forwarders start after the subscriptions message; input goes on until output shows up.
  ASSERT_TRUE(wait_until([&] {
    hub.request(input);
    return hub.chunks(shell.id, "stderr").find("got héllo\n") != std::string::npos;
  }, 20s));
  const Json ack = hub.request(input);
  EXPECT_EQ(ack["reply"], Json::array({{{"ok", true},
                                        {"data", {{"shell_id", shell.id}, {"backend", "pipe"}, {"accepted", true},
                                                  {"bytes_written", 7}, {"newline_appended", true},
                                                  {"eof_sent", false}}}}}));
  for (auto& params : hub.notifications("zez.logs.chunk")) EXPECT_EQ(params["dropped_before"], 0);

  // Without an ack id the input still happens.
  hub.send({{"op", "request"}, {"payload", {{"method", "zez.shell.input"}, {"params", {{"shell_id", shell.id}, {"data", "quiet\n"}}}}}, {"ack", false}});
  EXPECT_TRUE(wait_until([&] { return hub.chunks(shell.id, "stderr").find("got quiet\n") != std::string::npos; }, 10s));

  // End of input ends the shell: Updated then Exited.
  const Json eof = hub.request({{"method", "zez.shell.input"}, {"params", {{"shell_id", shell.id}, {"data", "x"}, {"eof", true}}}});
  EXPECT_EQ(eof["reply"][0]["data"]["eof_sent"], true);
  EXPECT_EQ(eof["reply"][0]["data"]["bytes_written"], 0);
  EXPECT_TRUE(wait_until([&] { return !hub.notifications("zez.shell.exited").empty(); }, 10s));
  EXPECT_FALSE(hub.notifications("zez.shell.updated").empty());
  EXPECT_EQ(hub.notifications("zez.shell.exited").at(0)["shell"]["status"], "exited");

  client->reset();
  EXPECT_TRUE(hub.wait_for([](const Json& l) { return l["event"] == "disconnect"; }));
}

TEST(PeerClient, notification_methods_and_params_by_event_kind) {
  NativeShellRecord record;
  record.id = "vlm_1_2_3_4";
  record.label = "l";
  const std::vector<std::pair<NativeShellEventKind, std::string>> kinds = {
      {NativeShellEventKind::Spawned, "zez.shell.spawned"},
      {NativeShellEventKind::Updated, "zez.shell.updated"},
      {NativeShellEventKind::Exited, "zez.shell.exited"},
      {NativeShellEventKind::Removed, "zez.shell.removed"},
  };
  for (const auto& [kind, method] : kinds) {
    const auto notification = peer_notification_from_event(NativeShellEvent{record, record.id, kind});
    EXPECT_EQ(notification.jsonrpc, "2.0");
    EXPECT_EQ(notification.method, method);
    if (kind == NativeShellEventKind::Removed) {
      // The id alone, never the record.
      EXPECT_EQ(notification.params, Json({{"shell_id", record.id}}));
    } else {
      EXPECT_EQ(notification.params["shell"]["id"], record.id);
      EXPECT_EQ(notification.params.size(), 1u);
    }
  }
}

TEST(PeerClient, request_answers_for_bad_and_unknown_requests) {
  TempDir dir;
  auto manager = test::make_manager(dir);
  Hub hub(manager);
  auto client = start_peer_client(manager, hub.url(), PeerConnectOptions{});
  ASSERT_TRUE(client.has_value()) << client.error().report();
  ASSERT_TRUE(hub.wait_for(is_connect));

  // A record that this process did not start.
  const std::string foreign = "vlm_1_1_1_1";
  std::filesystem::create_directories(manager.config.metadata_dir / foreign);
  NativeShellRecord record;
  record.id = foreign;
  record.backend = "pipe";
  record.pid = 999999;
  ASSERT_TRUE(write_shell_record(record, manager.config.metadata_dir / foreign / "meta.json").has_value());

  auto error = [](std::string code, std::string text) {
    return Json::array({{{"ok", false}, {"code", std::move(code)}, {"error", std::move(text)}}});
  };
  struct Case {
    Json payload;
    Json reply;
  };
  const std::vector<Case> cases = {
      {{{"method", "zez.shell.kill"}}, error("method_not_found", "Unsupported peer request: zez.shell.kill")},
      {42, error("method_not_found", "Unsupported peer request: ")},
      {{{"method", 7}}, error("method_not_found", "Unsupported peer request: ")},
      {{{"method", "zez.shell.input"}}, error("invalid_request", "Invalid peer request")},
      {{{"method", "zez.shell.input"}, {"params", Json::object()}}, error("invalid_request", "Invalid peer request")},
      {{{"method", "zez.shell.input"}, {"params", {{"shell_id", "a"}, {"eof", "yes"}}}},
       error("invalid_request", "Invalid peer request")},
      {{{"method", "zez.shell.input"}, {"params", {"a", "", false, false, "", "extra"}}},
       error("invalid_request", "Invalid peer request")},
      {{{"method", "zez.shell.input"}, {"params", {{"shell_id", "vlm_never"}}}},
       error("not_found", "native shell vlm_never not found or not live")},
      {{{"method", "zez.shell.input"}, {"params", {{"shell_id", foreign}}}},
       error("not_owner", "native shell " + foreign + " not found or not live")},
  };
  for (const auto& c : cases) EXPECT_EQ(hub.request(c.payload)["reply"], c.reply) << c.payload.dump();

  // Shells of this process that cannot take the input.
  auto exited = spawn_shell(manager, {"/bin/sh", "-c", "exit 0"});
  test::wait_exited(manager, exited.id);
  auto no_stdin = spawn_shell(manager, {"/bin/sleep", "30"}, false);
  auto input = [](const std::string& id, bool eof) {
    return Json{{"method", "zez.shell.input"}, {"params", {{"shell_id", id}, {"data", "x"}, {"eof", eof}}}};
  };
  const std::vector<Case> owned = {
      {input(exited.id, false), error("write_failed", "native shell " + exited.id + " is not running")},
      {input(exited.id, true), error("write_failed", "native shell " + exited.id + " is not running")},
      {input(no_stdin.id, false), error("not_owner", "native shell " + no_stdin.id + " does not expose stdin")},
      {input(no_stdin.id, true), error("not_owner", "native shell " + no_stdin.id + " does not expose stdin EOF")},
  };
  for (const auto& c : owned) EXPECT_EQ(hub.request(c.payload)["reply"], c.reply) << c.payload.dump();
  ASSERT_TRUE(shutdown_all(manager));

  // When the shell cannot even be looked up, the hub is told of a peer error.
  std::thread([&] {
    try {
      auto held = manager.shells->lock(kManagerLockPoisoned);
      throw std::runtime_error("poison");
    } catch (const std::runtime_error&) {
    }
  }).join();
  EXPECT_EQ(hub.request(input(no_stdin.id, false))["reply"], error("peer_error", "native manager lock poisoned"));
}

// Sends "ping" lines until the hub sees the shell's answer on stderr: its output is followed.
void wait_followed(Hub& hub, const std::string& shell_id) {
  const Json ping = {{"method", "zez.shell.input"}, {"params", {{"shell_id", shell_id}, {"data", "ping\n"}}}};
  ASSERT_TRUE(wait_until([&] {
    hub.send({{"op", "request"}, {"payload", ping}, {"ack", false}});
    std::this_thread::sleep_for(100ms);
    return hub.chunks(shell_id, "stderr").find("pong\n") != std::string::npos;
  }, 20s));
}

// Answers "ping" with "pong" on stderr until "go", then runs `then`.
NativeShellRecord ping_shell(const NativeManager& manager, const std::string& then) {
  return spawn_shell(manager, {"/bin/sh", "-c",
                               "while read -r line; do [ \"$line\" = go ] && break; echo pong >&2; done; " + then});
}

TEST(PeerClient, follows_output_by_subscriptions_and_carries_split_characters) {
  TempDir dir;
  auto manager = test::make_manager(dir);
  Hub hub(manager);
  auto client = start_peer_client(manager, hub.url(), PeerConnectOptions{});
  ASSERT_TRUE(client.has_value()) << client.error().report();
  ASSERT_TRUE(hub.wait_for(is_connect));

  // "é" written by two separate writes, an invalid byte, then "ü" split the same way.
  auto shell = ping_shell(manager,
                          "printf 'a\\303' >&2; sleep 0.3; printf '\\251b\\377' >&2; sleep 0.3; printf '\\303' >&2; "
                          "sleep 0.3; printf '\\274|' >&2; while read -r line; do echo \"more $line\" >&2; done");
  // The positional form: an array holding the list of ids.
  hub.send({{"op", "subscriptions"}, {"payload", Json::array({Json::array({shell.id})})}});
  wait_followed(hub, shell.id);
  ASSERT_TRUE(hub.request({{"method", "zez.shell.input"}, {"params", {{"shell_id", shell.id}, {"data", "go\n"}}}})["reply"][0]["ok"] == true);
  ASSERT_TRUE(wait_until([&] { return hub.chunks(shell.id, "stderr").ends_with("|"); }, 10s));
  const std::string text = hub.chunks(shell.id, "stderr");
  EXPECT_TRUE(text.ends_with("a\u00e9b\ufffd\u00fc|")) << text;
  EXPECT_EQ(hub.notifications("zez.logs.chunk").back()["dropped_before"], 0);

  // Each unusable list stops the following of the shell that the list before it asked for.
  const std::vector<Json> clearing = {Json{{"shell_ids", Json::array()}}, Json::object(), Json{{"shell_ids", shell.id}},
                                      Json::array()};
  for (const auto& payload : clearing) {
    hub.send({{"op", "subscriptions"}, {"payload", {{"shell_ids", {shell.id}}}}});
    const Json more = {{"method", "zez.shell.input"}, {"params", {{"shell_id", shell.id}, {"data", "x\n"}}}};
    hub.send({{"op", "subscriptions"}, {"payload", payload}});
    std::this_thread::sleep_for(300ms);
    const std::size_t before = hub.notifications("zez.logs.chunk").size();
    hub.request(more);
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(hub.notifications("zez.logs.chunk").size(), before) << payload.dump();
  }
}

TEST(PeerClient, a_stream_let_go_for_falling_behind_is_followed_again) {
  TempDir dir;
  auto manager = test::make_manager(dir);
  Hub hub(manager);
  auto client = start_peer_client(manager, hub.url(), PeerConnectOptions{});
  ASSERT_TRUE(client.has_value()) << client.error().report();
  ASSERT_TRUE(hub.wait_for(is_connect));
  auto shell = ping_shell(manager, "while read -r line; do echo \"after $line\" >&2; done");
  hub.send({{"op", "subscriptions"}, {"payload", {{"shell_ids", {shell.id}}}}});
  wait_followed(hub, shell.id);
  ASSERT_TRUE(hub.request({{"method", "zez.shell.input"}, {"params", {{"shell_id", shell.id}, {"data", "go\n"}}}})["reply"][0]["ok"] == true);

  // More chunks at once than the forwarder's queue holds, until it falls behind and the manager lets
  // it go, which the chunks lost tell; its shell's later output reaches the hub again.
  const auto received = [&] { return std::ranges::count(hub.chunks(shell.id, "stderr"), 'x'); };
  std::ptrdiff_t published = 0;
  for (int batch = 0; batch < 20 && received() == published; ++batch) {
    publish_output_chunks(manager.subscriptions, manager.subscriber_count, shell.id, OutputStream::stderr_stream,
                          std::vector<std::string>(4 * kPeerSubscriptionCapacity, "x"));
    published += 4 * kPeerSubscriptionCapacity;
    wait_until([&] { return received() == published; }, 1s);
  }
  ASSERT_LT(received(), published);
  const Json more = {{"method", "zez.shell.input"}, {"params", {{"shell_id", shell.id}, {"data", "more\n"}}}};
  EXPECT_TRUE(wait_until([&] {
    hub.send({{"op", "request"}, {"payload", more}, {"ack", false}});
    std::this_thread::sleep_for(100ms);
    return hub.chunks(shell.id, "stderr").ends_with("after more\n");
  }, 20s));
}

TEST(PeerClient, reconnects_and_follows_again_after_the_hub_restarts) {
  TempDir dir;
  auto manager = test::make_manager(dir);
  auto hub = std::make_unique<Hub>(manager);
  const unsigned port = hub->port();
  auto client = start_peer_client(manager, hub->url(), PeerConnectOptions{});
  ASSERT_TRUE(client.has_value()) << client.error().report();
  ASSERT_TRUE(hub->wait_for(is_connect));
  auto shell = ping_shell(manager, "");

  // A new hub on the same port that follows the shell from the start: the list it sends on the
  // reconnect is what the peer follows.
  hub->stop();
  hub = std::make_unique<Hub>(manager, port, Json::array({shell.id}));
  ASSERT_TRUE(hub->wait_for(is_connect));
  wait_followed(*hub, shell.id);
  const Json auth = hub->first(is_connect)["auth"];
  EXPECT_EQ(auth["api_token"], manager.settings.peer_token);

  // The hub disconnecting the peer is followed by a reconnect too.
  hub->send({{"op", "kick"}});
  ASSERT_TRUE(hub->wait_for(is_connect, 2));
  auto second = spawn_shell(manager, {"/bin/sleep", "30"});
  EXPECT_TRUE(wait_until([&] {
    for (auto& params : hub->notifications("zez.shell.spawned"))
      if (params["shell"]["id"] == second.id) return true;
    return false;
  }, 10s));
}

// A listed shell that was not live at the pass is not followed once it is, until the next
// subscriptions message.
TEST(PeerClient, a_shell_live_only_after_the_pass_is_followed_after_the_next_list) {
  TempDir dir;
  auto manager = test::make_manager(dir);
  Hub hub(manager);
  auto client = start_peer_client(manager, hub.url(), PeerConnectOptions{});
  ASSERT_TRUE(client.has_value()) << client.error().report();
  ASSERT_TRUE(hub.wait_for(is_connect));
  // "pong" for "ping", as wait_followed expects; "pong <line>" for the rest.
  const std::string echo =
      "while read -r line; do if [ \"$line\" = ping ]; then echo pong >&2; else echo \"pong $line\" >&2; fi; done";
  auto a = spawn_shell(manager, {"/bin/sh", "-c", echo});
  auto b = spawn_shell(manager, {"/bin/sh", "-c", echo});
  // The pass visits the ids in order: once the later one is followed, the earlier one was tried.
  const std::string late = std::min(a.id, b.id);
  const std::string followed = std::max(a.id, b.id);

  // Out of the shell table the shell is not live, as before its spawn.
  auto entry = [&] {
    auto table = manager.shells->lock(kManagerLockPoisoned);
    return (*table)->shells.extract(late);
  }();
  ASSERT_FALSE(entry.empty());
  const Json both = {{"shell_ids", {late, followed}}};
  hub.send({{"op", "subscriptions"}, {"payload", both}});
  wait_followed(hub, followed);
  {
    auto table = manager.shells->lock(kManagerLockPoisoned);
    (*table)->shells.insert(std::move(entry));
  }

  // Live now, but its output goes nowhere.
  auto say = [&](const std::string& line) {
    return hub.request({{"method", "zez.shell.input"}, {"params", {{"shell_id", late}, {"data", line + "\n"}}}});
  };
  ASSERT_EQ(say("early")["reply"][0]["ok"], true);
  const auto late_log = (late == a.id ? a : b).stderr_log;
  ASSERT_TRUE(wait_until([&] { return test::read_text(late_log).find("pong early") != std::string::npos; }));

  // The next list makes the reconciler try again.
  hub.send({{"op", "subscriptions"}, {"payload", both}});
  ASSERT_TRUE(wait_until([&] {
    say("late");
    std::this_thread::sleep_for(100ms);
    return hub.chunks(late, "stderr").find("pong late\n") != std::string::npos;
  }, 20s));
  // Output of one forwarder arrives in order, so "early" would have come first.
  EXPECT_EQ(hub.chunks(late, "stderr").find("pong early"), std::string::npos) << hub.chunks(late, "stderr");
}

// The notification of a shell spawned while the hub is gone is lost; the next one is sent.
TEST(PeerClient, a_notification_while_the_connection_is_down_is_lost) {
  TempDir dir;
  auto manager = test::make_manager(dir);
  auto hub = std::make_unique<Hub>(manager);
  const unsigned port = hub->port();
  auto client = start_peer_client(manager, hub->url(), PeerConnectOptions{});
  ASSERT_TRUE(client.has_value()) << client.error().report();
  ASSERT_TRUE(hub->wait_for(is_connect));

  hub->stop();
  auto lost = spawn_shell(manager, {"/bin/sleep", "30"});
  hub = std::make_unique<Hub>(manager, port);
  ASSERT_TRUE(hub->wait_for(is_connect));
  auto sent = spawn_shell(manager, {"/bin/sleep", "30"});
  auto spawned_ids = [&] {
    std::set<std::string> ids;
    for (auto& params : hub->notifications("zez.shell.spawned")) ids.insert(params["shell"]["id"].get<std::string>());
    return ids;
  };
  ASSERT_TRUE(wait_until([&] { return spawned_ids().contains(sent.id); }, 10s));
  // The pump emits in event order: the lost one was tried before the one that arrived.
  EXPECT_FALSE(spawned_ids().contains(lost.id));
  ASSERT_TRUE(shutdown_all(manager));
}

TEST(PeerClient, manager_of_a_velmor_child_connects_to_its_parent) {
  TempDir parent_dir;
  auto parent = test::make_manager(parent_dir);
  Hub hub(parent);

  TempDir dir;
  EnvMap env{{"FRAMEWORK_SHELLS_BASE_DIR", (dir.path() / "base").string()},
             {"FRAMEWORK_SHELLS_REPO_FINGERPRINT", "testfingerprint"},
             {"FRAMEWORK_SHELLS_SECRET", parent.config.secret},
             {"FRAMEWORK_SHELLS_RUN_ID", "run-test"},
             {"FRAMEWORK_SHELLS_ZEZ_CHILD", "1"},
             {"ZV_FRAMEWORK_URL", hub.url() + "/"}};
  {
    auto child = init_native_manager(env);
    ASSERT_TRUE(child.has_value());
    ASSERT_TRUE(hub.wait_for(is_connect));
    EXPECT_EQ(hub.first(is_connect)["auth"]["runtime_id"], parent.config.runtime_id);
  }
  // The last copy of the manager takes its peer client down.
  EXPECT_TRUE(hub.wait_for([](const Json& l) { return l["event"] == "disconnect"; }));
}

TEST(PeerClient, a_child_given_the_runtime_and_a_token_presents_that_token) {
  TempDir parent_dir;
  auto parent = test::make_manager(parent_dir);
  NativeManager expecting = parent;
  expecting.settings.peer_token = compute_scoped_token(parent.config.secret, "app-worker:demo");
  Hub hub(expecting);

  TempDir dir;
  EnvMap env{{"FRAMEWORK_SHELLS_BASE_DIR", (dir.path() / "base").string()},
             {"FRAMEWORK_SHELLS_REPO_FINGERPRINT", "testfingerprint"},
             {"FRAMEWORK_SHELLS_RUNTIME_ID", parent.config.runtime_id},
             {"FRAMEWORK_SHELLS_ZEZ_CHILD", "1"},
             {"ZV_FRAMEWORK_URL", hub.url() + "/"}};
  NativeManagerOptions options;
  options.peer_token = expecting.settings.peer_token;
  {
    auto child = init_native_manager(env, options);
    ASSERT_TRUE(child.has_value()) << child.error().report();
    EXPECT_EQ(child->config.secret, "");
    ASSERT_TRUE(hub.wait_for(is_connect));
    const Json connect = hub.first(is_connect);
    EXPECT_EQ(connect["auth"]["api_token"], expecting.settings.peer_token);
    EXPECT_EQ(connect["auth"]["runtime_id"], parent.config.runtime_id);
    // The same token as a bearer, for a server in front of the hub.
    EXPECT_EQ(connect["authorization"], "Bearer " + expecting.settings.peer_token);
  }
  EXPECT_TRUE(hub.wait_for([](const Json& l) { return l["event"] == "disconnect"; }));
}

TEST(PeerClient, start_failures_name_the_configured_url) {
  TempDir dir;
  auto manager = test::make_manager(dir);
  auto none = start_parent_peer(manager);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().message(), "Velmor peer requires FRAMEWORK_SHELLS_ZEZ_SOCKETIO_URL or ZV_FRAMEWORK_URL");

  // Refused credentials: another runtime's secret.
  TempDir other_dir;
  auto other = test::make_manager(other_dir);
  Hub hub(other);
  auto refused = start_peer_client(manager, hub.url() + "/", PeerConnectOptions{});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "failed to connect ZEZ peer to " + hub.url() + "/: unauthorized");

  manager.settings.framework_url = "http://127.0.0.1:1";
  manager.settings.zez_socketio_url = "";
  auto unreachable = start_parent_peer(manager);
  ASSERT_FALSE(unreachable.has_value());
  EXPECT_TRUE(unreachable.error().message().starts_with("failed to connect ZEZ peer to http://127.0.0.1:1: "))
      << unreachable.error().message();

  // With both set the socket.io URL wins.
  manager.settings.zez_socketio_url = hub.url();
  auto wins = start_parent_peer(manager);
  ASSERT_FALSE(wins.has_value());
  EXPECT_TRUE(wins.error().message().ends_with(": unauthorized")) << wins.error().message();
}

TEST(PeerRequests, payload_forms_and_newline_only_input) {
  TempDir dir;
  auto manager = test::make_manager(dir);
  const auto seen = dir.path() / "seen";
  auto shell = spawn_shell(manager, {"/bin/sh", "-c", "read -r line; echo \"[$line]\" > '" + seen.string() + "'; sleep 5"});
  const Json newline = {{"method", "zez.shell.input"}, {"params", {{"shell_id", shell.id}, {"append_newline", true}}}};
  const Json invalid = {{"ok", false}, {"code", "invalid_request"}, {"error", "Invalid peer request"}};
  struct Case {
    Json args;
    Json answer;
  };
  const std::vector<Case> cases = {
      {Json::array(), invalid},
      {Json::array({Json::binary({1})}), invalid},
      {Json::array({{{"method", "zez.other"}}, newline}),
       {{"ok", false}, {"code", "method_not_found"}, {"error", "Unsupported peer request: zez.other"}}},
      {Json::array({Json::array({"zez.shell.input", {{"shell_id", shell.id}}})}),
       {{"ok", false}, {"code", "method_not_found"}, {"error", "Unsupported peer request: "}}},
      {Json::array({newline, 1}),
       {{"ok", true},
        {"data", {{"shell_id", shell.id}, {"backend", "pipe"}, {"accepted", true}, {"bytes_written", 1},
                  {"newline_appended", true}, {"eof_sent", false}}}}},
  };
  for (const auto& c : cases) EXPECT_EQ(answer_peer_request(manager, c.args), c.answer) << c.args.dump();
  EXPECT_TRUE(wait_until([&] { return test::read_text(seen) == "[]\n"; }));
}

// The connection thread serves commands one at a time: what was queued behind a served Disconnect
// is never served, and nothing can be queued once the thread is gone.
TEST(PeerCommands, commands_behind_a_served_disconnect) {
  auto [commands, receiver] = peer::make_channel<peer::PeerCommand>();
  std::optional<Result<void>> disconnected, queued_emit, queued_disconnect;
  const ZezJsonRpcNotification notification{"2.0", "zez.test", Json::object()};
  std::thread first([&] { disconnected = peer::peer_disconnect(commands); });
  ASSERT_TRUE(wait_until([&] { return receiver.queued() == 1; }));
  std::thread second([&] { queued_emit = peer::peer_emit(commands, notification); });
  ASSERT_TRUE(wait_until([&] { return receiver.queued() == 2; }));
  std::thread third([&] { queued_disconnect = peer::peer_disconnect(commands); });
  ASSERT_TRUE(wait_until([&] { return receiver.queued() == 3; }));

  std::vector<Json> emitted;
  int disconnects = 0;
  const peer::PeerLink link{[&](const Json& n) -> Result<void> {
                              emitted.push_back(n);
                              return {};
                            },
                            [&] { ++disconnects; }};
  peer::serve_peer_commands(receiver, link);
  first.join();
  ASSERT_TRUE(disconnected.has_value());
  EXPECT_TRUE(disconnected->has_value());
  EXPECT_EQ(receiver.queued(), 2u);
  { auto ended = std::move(receiver); }  // the connection thread ends
  second.join();
  third.join();
  EXPECT_EQ(queued_emit->error().message(), "ZEZ peer client thread closed before emit completed");
  EXPECT_EQ(queued_disconnect->error().message(), "ZEZ peer client thread closed before disconnect completed");
  EXPECT_EQ(peer::peer_emit(commands, notification).error().message(), "ZEZ peer client thread is closed");
  EXPECT_EQ(peer::peer_disconnect(commands).error().message(), "ZEZ peer client thread is closed");
  EXPECT_TRUE(emitted.empty());
  EXPECT_EQ(disconnects, 1);
}

TEST(PeerCommands, emits_in_order_and_their_failures) {
  auto [commands, receiver] = peer::make_channel<peer::PeerCommand>();
  std::vector<std::string> emitted;
  const peer::PeerLink link{[&](const Json& n) -> Result<void> {
                              emitted.push_back(n["method"].get<std::string>());
                              if (n["method"] == "m1") return fail("not connected");
                              return {};
                            },
                            [] {}};
  std::thread serving([&, receiver = std::move(receiver)]() mutable { peer::serve_peer_commands(receiver, link); });
  EXPECT_TRUE(peer::peer_emit(commands, {"2.0", "m0", 1}).has_value());
  EXPECT_EQ(peer::peer_emit(commands, {"2.0", "m1", 1}).error().message(),
            "failed to emit ZEZ peer notification: not connected");
  EXPECT_TRUE(peer::peer_emit(commands, {"2.0", "m2", 1}).has_value());
  EXPECT_TRUE(peer::peer_disconnect(commands).has_value());
  serving.join();
  EXPECT_EQ(emitted, (std::vector<std::string>{"m0", "m1", "m2"}));
}

TEST(PeerWire, hub_socketio_url) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"http://h:1", "http://h:1/zez_ws/socket.io"},
      {"http://h:1///", "http://h:1/zez_ws/socket.io"},
      {"http://h:1/zez_ws/socket.io", "http://h:1/zez_ws/socket.io"},
      {"http://h:1/zez_ws/socket.io//", "http://h:1/zez_ws/socket.io"},
      {"http://h:1/base/", "http://h:1/base/zez_ws/socket.io"},
      {"http://h:1/?q=1", "http://h:1/?q=1/zez_ws/socket.io"},
      {"", "/zez_ws/socket.io"},
      {"///", "/zez_ws/socket.io"},
      {"zez_ws/socket.io", "zez_ws/socket.io/zez_ws/socket.io"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(hub_socketio_url(in), out) << in;
}

TEST(PeerWire, api_token_matches_python_hmac) {
  const std::string long_key(100, 'k');
  for (const std::string& secret : {std::string("s3cret"), long_key, std::string("")}) {
    const std::string expected = test::run_capture(
        "/usr/bin/python3 -c 'import hmac,hashlib,sys; print(hmac.new(sys.argv[1].encode(), b\"zez\", "
        "hashlib.sha256).hexdigest(), end=\"\")' '" + secret + "'");
    EXPECT_EQ(compute_api_token(secret), expected) << secret;
    EXPECT_EQ(expected.size(), 64u);
  }
  EXPECT_NE(compute_api_token("a"), compute_api_token("b"));
}

TEST(PeerWire, subscriptions_payloads) {
  struct Case {
    Json args;
    std::set<std::string> ids;
  };
  const std::vector<Case> cases = {
      {Json::array({{{"shell_ids", {" a ", "a", "", "b"}}, {"extra", 1}}}), {"a", "b"}},
      {Json::array({Json::array({Json::array({"a"})})}), {"a"}},
      {Json::array({{{"shell_ids", {"a"}}}, {{"shell_ids", {"b"}}}}), {"a"}},
      {Json::array({Json::array()}), {}},
      {Json::array({Json::array({Json::array({"a"}), 1})}), {}},
      {Json::array({{{"shell_ids", Json::array()}}}), {}},
      {Json::array({Json::object()}), {}},
      {Json::array({{{"shell_ids", "a"}}}), {}},
      {Json::array({{{"shell_ids", {"a", 1}}}}), {}},
      {Json::array({Json::binary({1, 2})}), {}},
      {Json::array(), {}},
  };
  for (const auto& c : cases) {
    DesiredShellIds desired(std::set<std::string>{"old"});
    apply_peer_subscriptions(desired, c.args);
    auto locked = desired.lock("poisoned");
    EXPECT_EQ(**locked, c.ids) << c.args.dump();
  }
}

TEST(PeerWire, shell_payload_and_notifications) {
  NativeShellRecord record;
  record.id = "vlm_1";
  record.backend = "proc";
  record.command = {"sleep", "1"};
  record.created_at_ms = 1500;
  record.updated_at_ms = 2250;
  record.status = VelmorNativeShellStatus::exited;
  record.exit_code = -1;
  record.stdout_log = std::string("/tmp/a\xff.log");
  record.env_overrides = {{"A", "1"}};
  const auto notification = peer_notification_from_event({record, record.id, NativeShellEventKind::Exited});
  EXPECT_EQ(notification.method, "zez.shell.exited");
  EXPECT_EQ(notification.jsonrpc, "2.0");
  const Json& shell = notification.params["shell"];
  EXPECT_EQ(shell.size(), 31u);
  EXPECT_EQ(shell["created_at"], 1.5);
  EXPECT_EQ(shell["updated_at"], 2.25);
  EXPECT_EQ(shell["exit_code"], -1);
  EXPECT_EQ(shell["status"], "exited");
  EXPECT_EQ(shell["stdout_log"], "/tmp/a\ufffd.log");
  EXPECT_EQ(shell["cwd"], nullptr);
  EXPECT_EQ(shell["pid"], 0);  // a number, even without a process
  EXPECT_EQ(shell["env_overrides"], (Json{{"A", "1"}}));
  EXPECT_EQ(shell["capabilities"].size(), 9u);
  EXPECT_EQ(peer_notification_from_event({record, record.id, NativeShellEventKind::Spawned}).method,
            "zez.shell.spawned");
  EXPECT_EQ(peer_notification_from_event({record, record.id, NativeShellEventKind::Updated}).method,
            "zez.shell.updated");
  record.pid = 4294967295u;
  EXPECT_EQ(peer_shell_payload(record)["pid"], 4294967295u);

  const auto request = build_peer_input_request("vlm_1", "ls", "http", true, false);
  EXPECT_EQ(request.method, "zez.shell.input");
  EXPECT_EQ(request.params.shell_id, "vlm_1");
  EXPECT_EQ(request.params.data, "ls");
  EXPECT_EQ(request.params.source, "http");
  EXPECT_TRUE(request.params.append_newline);
  EXPECT_FALSE(request.params.eof);
}

}  // namespace
}  // namespace zov::velmor
