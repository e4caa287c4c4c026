#include <gtest/gtest.h>

#include "velmor/host_requests.hpp"

namespace zov::velmor {
namespace {

template <class R>
std::string failure(std::string_view body) {
  auto decoded = records::from_text<R>(body);
  if (decoded) return "decoded";
  return (decoded.error().syntax ? "syntax: " : "data: ") + decoded.error().text(true);
}

TEST(HostRequests, RefusalTexts) {
  struct Case {
    std::string (*decode)(std::string_view);
    const char* body;
    const char* expected;
  };
  const std::vector<Case> cases = {
      {failure<CreateShellRequest>, "{}", "data: missing field `command` at line 1 column 2"},
      {failure<CreateShellRequest>, R"({"command":"ls"})",
       "data: command: invalid type: string \"ls\", expected a sequence at line 1 column 15"},
      {failure<CreateShellRequest>, R"({"command":["ls",5]})",
       "data: command[1]: invalid type: integer `5`, expected a string at line 1 column 18"},
      {failure<CreateShellRequest>, R"(["ls"])", "data: [0]: invalid type: string \"ls\", expected a sequence at line 1 column 5"},
      {failure<CreateShellRequest>, R"([["ls"]])", "decoded"},
      {failure<CreateShellRequest>, "[]",
       "data: invalid length 0, expected struct CreateShellRequest with 9 elements at line 1 column 2"},
      {failure<CreateShellRequest>, R"({"command":[],"cwd":null,"cwd":"x"})", "data: duplicate field `cwd` at line 1 column 30"},
      {failure<CreateShellRequest>, R"({"command":["ls"],"extra":[{"a":[1,{}]}]})", "decoded"},
      {failure<CreateShellRequest>, R"({"command":["ls"],"env":null})",
       "data: env: invalid type: null, expected a map at line 1 column 28"},
      {failure<CreateShellRequest>, R"({"command":["ls"],"env":{"A":1}})",
       "data: env.A: invalid type: integer `1`, expected a string at line 1 column 30"},
      {failure<CreateShellRequest>, R"({"command":["ls"],"subgroups":null})",
       "data: subgroups: invalid type: null, expected a sequence at line 1 column 34"},
      {failure<CreateShellRequest>, R"({"command":["ls"],"pty_mode":"Raw"})",
       "data: pty_mode: unknown variant `Raw`, expected `raw` or `interactive` at line 1 column 34"},
      {failure<CreateShellRequest>, R"({"command":["ls"],"pty_mode":{"raw":null}})", "decoded"},
      {failure<ShellActionRequest>, "{}", "data: missing field `action` at line 1 column 2"},
      {failure<ShellspecApplyRequest>, "{}", "data: missing field `document` at line 1 column 2"},
      {failure<ShellspecApplyRequest>, R"({"document":null})", "decoded"},
      {failure<ShellInputRequest>, "{}", "decoded"},
      {failure<ShellInputRequest>, "[]", "decoded"},
      {failure<ShellInputRequest>, R"({"eof":null})", "data: eof: invalid type: null, expected a boolean at line 1 column 11"},
      {failure<ShellInputRequest>, R"({"data":5})", "data: data: invalid type: integer `5`, expected a string at line 1 column 9"},
      {failure<ShellInputRequest>, "", "syntax: EOF while parsing a value at line 1 column 1"},
      {failure<ShutdownRequest>, R"({"drain_timeout_ms":5})", "decoded"},
      {failure<ShutdownRequest>, R"({"root_pids":[1.0]})",
       "data: root_pids[0]: invalid type: floating point `1.0`, expected i64 at line 1 column 17"},
      {failure<ShutdownRequest>, R"({"root_pids":[9223372036854775808]})",
       "data: root_pids[0]: invalid value: integer `9223372036854775808`, expected i64 at line 1 column 33"},
      {failure<ShutdownRequest>, R"({"root_pids":[-1]})", "decoded"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.decode(c.body), c.expected) << c.body;
}

TEST(HostRequests, DefaultsAndValues) {
  auto create = records::from_text<CreateShellRequest>(R"({"command":["sh"],"env":{"A":"1","A":"2"},"pty_mode":"raw"})");
  ASSERT_TRUE(create);
  EXPECT_EQ(create->command, std::vector<std::string>{"sh"});
  EXPECT_EQ(create->env, (EnvMap{{"A", "2"}}));
  EXPECT_EQ(create->pty_mode, PtyMode::raw);
  EXPECT_FALSE(create->backend);
  EXPECT_TRUE(create->subgroups.empty());
  auto input = records::from_text<ShellInputRequest>(R"({"data":""})");
  ASSERT_TRUE(input);
  EXPECT_EQ(input->data, "");
  EXPECT_FALSE(input->eof);
  auto shutdown = records::from_text<ShutdownRequest>(R"({"scope":"all","root_pids":[-1,7]})");
  ASSERT_TRUE(shutdown);
  EXPECT_EQ(shutdown->root_pids, (std::vector<std::int64_t>{-1, 7}));
  EXPECT_EQ(shutdown->scope, "all");
}

}  // namespace
}  // namespace zov::velmor

namespace zov::velmor {
namespace {

template <class R>
std::string query_failure(std::string_view query) {
  auto decoded = records::from_query<R>(query);
  return decoded ? "decoded" : decoded.error().text(true);
}

TEST(HostRequests, QueryTexts) {
  struct Case {
    std::string (*decode)(std::string_view);
    const char* query;
    const char* expected;
  };
  const std::vector<Case> cases = {
      {query_failure<LogTailQuery>, "", "decoded"},
      {query_failure<LogRawQuery>, "", "missing field `generation`"},
      {query_failure<LogRawQuery>, "generation=g&byte_start=0", "missing field `byte_end`"},
      {query_failure<LogTailQuery>, "bytes=%2B10", "decoded"},
      {query_failure<LogTailQuery>, "bytes=+10", "bytes: invalid digit found in string"},
      {query_failure<LogTailQuery>, "bytes=-1", "bytes: invalid digit found in string"},
      {query_failure<LogTailQuery>, "bytes=", "bytes: cannot parse integer from empty string"},
      {query_failure<LogTailQuery>, "bytes=18446744073709551616", "bytes: number too large to fit in target type"},
      {query_failure<LogWindowQuery>, "count=5&count=6", "duplicate field `count`"},
      {query_failure<LogWindowQuery>, "foo=1&foo=2", "decoded"},
      {query_failure<LogWindowQuery>, "count=abc", "count: invalid digit found in string"},
      {query_failure<LogWindowQuery>, "action=Tail",
       "action: unknown variant `Tail`, expected one of `tail`, `older`, `newer`, `current`"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.decode(c.query), c.expected) << c.query;
  auto tail = records::from_query<LogTailQuery>("");
  ASSERT_TRUE(tail);
  EXPECT_EQ(tail->stream, "both");
  EXPECT_EQ(tail->bytes, 65536u);
  EXPECT_EQ(tail->drain_timeout_ms, 25u);
  auto window = records::from_query<LogWindowQuery>("stream=a+b&action=older&generation=g");
  ASSERT_TRUE(window);
  EXPECT_EQ(window->stream, "a b");
  EXPECT_EQ(window->action, LogWindowAction::older);
  EXPECT_EQ(window->count, 200u);
  EXPECT_EQ(window->shift, 50u);
  EXPECT_EQ(window->generation, "g");
  EXPECT_EQ(records::from_query<LogTailQuery>("bytes=%2B10")->bytes, 10u);
  EXPECT_EQ(records::from_query<LogRawQuery>("generation=g&byte_start=1&byte_end=2")->limit, 65536u);
}

}  // namespace
}  // namespace zov::velmor
