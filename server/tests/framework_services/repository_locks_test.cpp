// The repository lock of git mutations, network work and jobs, and of fs.textEdits.apply: one key
// per folder however a request spells it, a clone's destination for a clone job.

#include <gtest/gtest.h>

#include <filesystem>

#include "framework_services/pipe/git_pipe_handler.hpp"
#include "framework_services/pipe/text_edit_pipe_ops.hpp"
#include "git_test_support.hpp"
#include "support.hpp"
#include "zov/async/runtime.hpp"
#include "zov/core/crypto.hpp"

namespace zov::server::framework {
namespace {

namespace fs = std::filesystem;
namespace gt = git::testing;

asio::awaitable<void> yield() { co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable); }

const pipe::PipeNode kLocal{"service.git", 2200};

pipe::PipeEnvelope request(std::string method, Json params) {
  pipe::PipeEnvelope envelope;
  envelope.kind = pipe::PipeMessageKind::request;
  envelope.id = "r";
  envelope.method = std::move(method);
  envelope.origin_nid = 5;
  envelope.origin_name = "N";
  envelope.params = std::move(params);
  return envelope;
}

Json disk_edit(const fs::path& root, const std::string& text) {
  return {{"dto", "DiskEditsRequest"},
          {"version", 1},
          {"root", root.string()},
          {"path", "a.txt"},
          {"expectedSha256", sha256_hex(text)},
          {"edits", {{{"startByte", 0}, {"endByte", 5}, {"expectedText", "hello"}, {"replacement", "howdy"}}}}};
}

struct Sent {
  std::string name;
  pipe::PipeEnvelope request;
};

using Replies = std::map<std::string, pipe::PipeEnvelope>;

asio::awaitable<void> answer(const FrameworkScheduler& scheduler, test::TestSink& sink, Sent sent, Replies& replies) {
  std::optional<pipe::PipeEnvelope> reply;
  if (sent.request.method->starts_with("fs.")) {
    auto answered = co_await handle_text_edit_method(sent.request, kLocal, scheduler);
    reply = std::move(answered);
  } else {
    auto answered = co_await handle_git_method(sent.request, kLocal, scheduler, sink.shared());
    reply = std::move(answered);
  }
  replies[sent.name] = reply.value_or(pipe::PipeEnvelope{});
}

// Holds `key` while every request is sent, each as a task of its own. Once each has either
// answered or queued behind the key, gives the key back and waits for the answers. One runtime
// thread: the tasks share `replies`.
asio::awaitable<void> send_while_held(const FrameworkScheduler& scheduler, test::TestSink& sink, std::string key,
                                      const std::vector<Sent>& sent, std::size_t& answered_while_held,
                                      Replies& replies) {
  auto executor = co_await asio::this_coro::executor;
  std::optional<async::KeyedLocks::Guard> held(co_await scheduler.key_locks().lock(key));
  for (const auto& one : sent) asio::co_spawn(executor, answer(scheduler, sink, one, replies), asio::detached);
  while (scheduler.key_locks().users(key) + replies.size() < 1 + sent.size()) co_await yield();
  answered_while_held = replies.size();
  held.reset();
  while (replies.size() < sent.size()) co_await yield();
}

// A restore and an apply of one repository, each naming it its own way (a trailing "/", a link,
// a "sub/.." detour), share its one key: none of them runs while another holds it.
TEST(RepositoryLocks, EverySpellingOfOneRepositoryWaitsForItsOneKey) {
  gt::TempDir dir;
  const auto repo = fs::canonical(dir.path()) / "repo";
  gt::init_repo(repo);
  gt::write_file(repo / "a.txt", "hello world\n");
  gt::write_file(repo / "b.txt", "b\n");
  gt::write_file(repo / "c.txt", "c\n");
  gt::write_file(repo / "sub/keep", "");
  gt::commit_all(repo, "base");
  gt::write_file(repo / "b.txt", "changed\n");
  gt::write_file(repo / "c.txt", "changed\n");
  const auto link = repo.parent_path() / "link";
  fs::create_directory_symlink(repo, link);

  const std::vector<Sent> sent = {
      {"restore with a trailing slash", request("git.restore", {{"root", repo.string() + "/"}, {"paths", {"b.txt"}}})},
      {"restore through a link", request("git.restore", {{"root", link.string()}, {"paths", {"c.txt"}}})},
      {"apply through a detour", request("fs.textEdits.apply", disk_edit(repo / "sub/..", "hello world\n"))},
  };
  async::Runtime rt(1);
  auto scheduler = start_framework_scheduler();
  test::TestSink sink;
  std::size_t answered_while_held = 0;
  Replies replies;
  ASSERT_TRUE(rt.block_on(send_while_held(scheduler, sink, repo.string(), sent, answered_while_held, replies)));
  EXPECT_EQ(answered_while_held, 0u);
  for (const auto& one : sent) {
    const auto& reply = replies.at(one.name);
    EXPECT_EQ(reply.kind, pipe::PipeMessageKind::response) << one.name << ": " << reply.error.value_or(pipe::PipeError{}).message;
  }
  EXPECT_EQ(gt::read_file(repo / "a.txt"), "howdy world\n");
  EXPECT_EQ(gt::read_file(repo / "b.txt"), "b\n");
  EXPECT_EQ(gt::read_file(repo / "c.txt"), "c\n");
  EXPECT_EQ(scheduler.key_locks().size(), 0u);
}

// A clone job started from a worker whose workspace is a repository locks where it clones to,
// spelled through a link, and never the workspace.
TEST(RepositoryLocks, ACloneJobLocksItsDestination) {
  gt::TempDir dir;
  const auto base = fs::canonical(dir.path());
  const auto origin = base / "origin";
  gt::init_repo(origin);
  gt::write_file(origin / "a.txt", "a\n");
  gt::commit_all(origin, "base");
  const auto workspace = base / "workspace";
  gt::init_repo(workspace);
  fs::create_directory(base / "clones");
  fs::create_directory_symlink(base / "clones", base / "link");

  auto start = request("git.clone.start",
                       {{"url", "file://" + origin.string()}, {"destination", (base / "link/copy/").string()}});
  start.workspace_root = workspace.string();
  const auto destination = base / "clones/copy";
  async::Runtime rt(2);
  auto scheduler = start_framework_scheduler();
  test::TestSink sink;
  auto clone_while_both_held = [&]() -> asio::awaitable<void> {
    std::optional<async::KeyedLocks::Guard> workspace_key(co_await scheduler.key_locks().lock(workspace.string()));
    std::optional<async::KeyedLocks::Guard> destination_key(
        co_await scheduler.key_locks().lock(destination.string()));
    auto started = co_await handle_git_method(start, kLocal, scheduler, sink.shared());
    EXPECT_EQ(started->kind, pipe::PipeMessageKind::response);
    auto& keys = scheduler.key_locks();
    while (keys.users(workspace.string()) + keys.users(destination.string()) < 3) co_await yield();
    EXPECT_EQ(keys.users(destination.string()), 2u);
    EXPECT_EQ(keys.users(workspace.string()), 1u);
    destination_key.reset();
    workspace_key.reset();
    while (scheduler.git_jobs().job_count() > 0) co_await yield();
  };
  ASSERT_TRUE(rt.block_on(clone_while_both_held()));
  auto notices = sink.take();
  ASSERT_FALSE(notices.empty());
  EXPECT_EQ((*notices.back().params)["status"], "succeeded") << notices.back().params->dump();
  EXPECT_EQ(gt::rev_parse(destination, "HEAD"), gt::rev_parse(origin, "main"));
}

}  // namespace
}  // namespace zov::server::framework
