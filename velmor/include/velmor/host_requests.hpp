#pragma once
// The records the hub's POST routes take from their JSON bodies.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "velmor/log_window.hpp"
#include "velmor/record.hpp"
#include "zov/core/env.hpp"
#include "zov/records/decode.hpp"

namespace zov::velmor {

// Value kinds of these records.
struct TextMapKind {  // an object of strings; a repeated key keeps its last value
  using type = EnvMap;
  static records::Decoded<type> decode(records::Cursor& cursor);
  static Json show(const type& value) { return Json(value); }
};
struct PtyModeKind {  // "raw", "interactive", or an object with one of them as its only key, valued null
  using type = PtyMode;
  static records::Decoded<type> decode(records::Cursor& cursor);
  static Json show(const type& value) { return std::string(pty_mode_name(value)); }
};
struct WindowActionKind {  // tail, older, newer, current
  using type = LogWindowAction;
  static records::Decoded<type> decode(records::Cursor& cursor);
  static Json show(const type& value);
};
struct QueryU64Kind {  // a query value: decimal digits with an optional leading "+"
  using type = std::uint64_t;
  static records::Decoded<type> decode(records::Cursor& cursor);
  static Json show(const type& value) { return value; }
};
struct I64Kind {
  using type = std::int64_t;
  static records::Decoded<type> decode(records::Cursor& cursor);
  static Json show(const type& value) { return value; }
};

// POST /api/framework_shells
struct CreateShellRequest {
  std::vector<std::string> command;
  std::optional<std::string> backend;
  std::optional<std::string> cwd;
  EnvMap env;
  std::optional<std::string> label;
  std::optional<std::string> spec_id;
  std::vector<std::string> subgroups;
  std::optional<std::string> log_dir;
  std::optional<PtyMode> pty_mode;
  static const records::Declaration<CreateShellRequest>& declaration();
};

// POST /api/framework_shells/{shell_id}/action
struct ShellActionRequest {
  std::string action;
  static const records::Declaration<ShellActionRequest>& declaration();
};

// POST /api/framework_shells/{shell_id}/input
struct ShellInputRequest {
  std::optional<std::string> data;
  bool append_newline = false;
  bool eof = false;
  static const records::Declaration<ShellInputRequest>& declaration();
};

// POST /api/framework_shells/shutdown
struct ShutdownRequest {
  std::vector<std::int64_t> root_pids;
  std::optional<std::string> scope;
  static const records::Declaration<ShutdownRequest>& declaration();
};

// POST /api/framework_shells/shellspec/apply
struct ShellspecApplyRequest {
  Json document;
  EnvMap ctx;
  EnvMap env;
  bool prune = false;
  static const records::Declaration<ShellspecApplyRequest>& declaration();
};

// GET /api/framework_shells/logs/{shell_id}/tail
struct LogTailQuery {
  std::string stream = "both";
  std::uint64_t bytes = 65536;
  std::uint64_t drain_timeout_ms = 25;
  static const records::Declaration<LogTailQuery>& declaration();
};

// GET /api/framework_shells/logs/{shell_id}/raw
struct LogRawQuery {
  std::string stream = "stdout";
  std::string generation;
  std::uint64_t byte_start = 0;
  std::uint64_t byte_end = 0;
  std::uint64_t offset = 0;
  std::uint64_t limit = 65536;
  static const records::Declaration<LogRawQuery>& declaration();
};

// GET /api/framework_shells/logs/{shell_id}/window
struct LogWindowQuery {
  std::string stream = "stdout";
  LogWindowAction action = LogWindowAction::tail;
  std::uint64_t current = 0;
  std::uint64_t count = 200;
  std::uint64_t shift = 50;
  std::optional<std::string> generation;
  static const records::Declaration<LogWindowQuery>& declaration();
};

}  // namespace zov::velmor
