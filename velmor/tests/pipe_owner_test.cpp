// A shell pipe's owner: the one reader of its stdout and writer of its stdin, with real processes.

#include <gtest/gtest.h>

#include "support.hpp"
#include "velmor/output.hpp"
#include "velmor/spawn.hpp"
#include "velmor/terminate.hpp"

namespace zov::velmor {
namespace {

using test::sh;
using test::TempDir;

TEST(ShellPipeOwner, EveryOtherReaderAndWriterIsRefusedUntilTheOwnerGoes) {
  TempDir tmp;
  auto manager = test::make_manager(tmp);
  auto shell = spawn_pipe_shell(manager, sh("exec cat"), {});
  ASSERT_TRUE(shell) << shell.error().report();
  const std::string& id = shell->id;
  {
    auto owner = own_shell_pipe(manager, id);
    ASSERT_TRUE(owner) << owner.error().report();
    EXPECT_TRUE(shell_pipe_owned(manager, id).value());
    auto again = own_shell_pipe(manager, id);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message(), "native shell " + id + " stdout is owned by async reader");

    ASSERT_TRUE(owner->write(manager, "ping\n"));
    EXPECT_EQ(test::read_owned_until(manager, *owner, "ping\n"), "ping\n");

    const std::string stdout_refused = "native shell " + id + " stdout is owned by async reader";
    const std::string stdin_refused = "native shell " + id + " stdin is owned by async writer";
    ASSERT_TRUE(owner->write(manager, "kept\n"));
    struct Refusal {
      const char* call;
      Result<void> outcome;
      std::string text;
    };
    auto as_void = [](const auto& result) -> Result<void> {
      if (!result) return fail(result.error());
      return {};
    };
    const Refusal refusals[] = {
        {"read_shell_output", as_void(read_shell_output(manager, id, 0, 50000000)), stdout_refused},
        {"hold_shell_output", hold_shell_output(manager, id), stdout_refused},
        {"write_shell_input", as_void(write_shell_input(manager, id, "x")), stdin_refused},
        {"write_shell_input_now", as_void(write_shell_input_now(manager, id, "x")), stdin_refused},
        {"write_shell_stdin", write_shell_stdin(manager, id, "x"), stdin_refused},
        {"send_shell_input", as_void(send_shell_input(manager, id, "x", true)), stdin_refused},
        {"close_shell_input", as_void(close_shell_input(manager, id)), stdin_refused},
        {"close_owned_shell_input", as_void(close_owned_shell_input(manager, id)), stdin_refused},
    };
    for (const auto& refusal : refusals) {
      ASSERT_FALSE(refusal.outcome) << refusal.call;
      EXPECT_EQ(refusal.outcome.error().message(), refusal.text) << refusal.call;
    }
    // Nothing of the refused calls reached the pipe, and the owner's bytes are all still there.
    ASSERT_TRUE(owner->write(manager, "last\n"));
    EXPECT_EQ(test::read_owned_until(manager, *owner, "last\n"), "kept\nlast\n");
  }
  EXPECT_FALSE(shell_pipe_owned(manager, id).value());
  ASSERT_TRUE(write_shell_stdin(manager, id, "free\n"));
  std::string read;
  test::wait_until([&] {
    auto got = read_shell_output(manager, id, 0, 50000000);
    if (got && *got) read += **got;
    return read == "free\n";
  });
  EXPECT_EQ(read, "free\n");
  EXPECT_TRUE(terminate_shell(manager, id).value());
  test::wait_exited(manager, id);
}

}  // namespace
}  // namespace zov::velmor
