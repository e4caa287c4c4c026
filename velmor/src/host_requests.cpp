#include "velmor/host_requests.hpp"

#include <algorithm>
#include <array>
#include <limits>

namespace zov::velmor {
namespace {

using records::Bool;
using records::Cursor;
using records::Decoded;
using records::Declaration;
using records::List;
using records::String;
using records::ValueType;
using records::AnyJson;
using records::defaulted;
using records::required;
using records::trailing_optional;

constexpr std::string_view kPtyModes = "`raw` or `interactive`";

std::optional<PtyMode> pty_mode_named(std::string_view name) {
  if (name == "raw") return PtyMode::raw;
  if (name == "interactive") return PtyMode::interactive;
  return std::nullopt;
}

std::unexpected<records::Failure> unknown_mode(const Cursor& cursor, std::string_view name) {
  return std::unexpected(cursor.value_failure("unknown variant `" + std::string(name) + "`, expected " +
                                              std::string(kPtyModes)));
}

}  // namespace

Decoded<EnvMap> TextMapKind::decode(Cursor& cursor) {
  if (cursor.type() != ValueType::object) return std::unexpected(cursor.invalid_type("a map"));
  cursor.enter();
  EnvMap map;
  for (;;) {
    auto key = cursor.next_key();
    if (!key) return std::unexpected(std::move(key.error()));
    if (!*key) return map;
    cursor.push(**key);
    if (auto loaded = cursor.load_value(); !loaded) return std::unexpected(std::move(loaded.error()));
    auto value = String::decode(cursor);
    if (!value) return std::unexpected(std::move(value.error()));
    cursor.pop();
    map.insert_or_assign(std::move(**key), std::move(*value));
  }
}

Decoded<PtyMode> PtyModeKind::decode(Cursor& cursor) {
  if (cursor.type() == ValueType::string) {
    const std::string name = cursor.take_string();
    if (auto mode = pty_mode_named(name)) return *mode;
    return unknown_mode(cursor, name);
  }
  if (cursor.type() != ValueType::object) {
    auto failure = cursor.value_failure("expected value");
    failure.syntax = true;  // a JSON reader's own refusal, as for any text that is no enum
    return std::unexpected(std::move(failure));
  }
  cursor.enter();
  auto key = cursor.next_key();
  if (!key) return std::unexpected(std::move(key.error()));
  if (!*key) return std::unexpected(cursor.invalid_type("enum PtyMode"));
  auto mode = pty_mode_named(**key);
  if (!mode) return unknown_mode(cursor, **key);
  if (auto loaded = cursor.load_value(); !loaded) return std::unexpected(std::move(loaded.error()));
  if (cursor.type() != ValueType::null) return std::unexpected(cursor.invalid_type("unit variant"));
  auto rest = cursor.next_key();
  if (!rest) return std::unexpected(std::move(rest.error()));
  if (*rest) return std::unexpected(cursor.record_failure("invalid length 2, expected map with a single key", false));
  return *mode;
}

Decoded<std::uint64_t> QueryU64Kind::decode(Cursor& cursor) {
  if (cursor.type() == ValueType::unsigned_integer) return cursor.unsigned_integer();
  if (cursor.type() != ValueType::string) return std::unexpected(cursor.invalid_type("u64"));
  const std::string text = cursor.take_string();
  if (text.empty()) return std::unexpected(cursor.value_failure("cannot parse integer from empty string"));
  std::string_view digits = text;
  if (digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty() || !std::ranges::all_of(digits, [](char c) { return c >= '0' && c <= '9'; }))
    return std::unexpected(cursor.value_failure("invalid digit found in string"));
  std::uint64_t value = 0;
  for (char c : digits) {
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10)
      return std::unexpected(cursor.value_failure("number too large to fit in target type"));
    value = value * 10 + digit;
  }
  return value;
}

Decoded<LogWindowAction> WindowActionKind::decode(Cursor& cursor) {
  if (cursor.type() != ValueType::string) return std::unexpected(cursor.invalid_type("a string"));
  auto action = parse_window_action(cursor.take_string());
  if (!action) return std::unexpected(cursor.value_failure(action.error().message()));
  return *action;
}

Json WindowActionKind::show(const LogWindowAction& value) {
  static constexpr std::array<std::string_view, 4> names = {"tail", "older", "newer", "current"};
  return std::string(names[static_cast<std::size_t>(value)]);
}

Decoded<std::int64_t> I64Kind::decode(Cursor& cursor) {
  switch (cursor.type()) {
    case ValueType::negative:
      return cursor.negative();
    case ValueType::unsigned_integer:
      if (cursor.unsigned_integer() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        return static_cast<std::int64_t>(cursor.unsigned_integer());
      return std::unexpected(cursor.invalid_value("i64"));
    default:
      return std::unexpected(cursor.invalid_type("i64"));
  }
}

const Declaration<CreateShellRequest>& CreateShellRequest::declaration() {
  using R = CreateShellRequest;
  static const Declaration<R> declaration{"CreateShellRequest",
                                          false,
                                          {
                                              required<List<String>>("command", &R::command),
                                              trailing_optional<String>("backend", &R::backend),
                                              trailing_optional<String>("cwd", &R::cwd),
                                              defaulted<TextMapKind>("env", &R::env, {}),
                                              trailing_optional<String>("label", &R::label),
                                              trailing_optional<String>("spec_id", &R::spec_id),
                                              defaulted<List<String>>("subgroups", &R::subgroups, {}),
                                              trailing_optional<String>("log_dir", &R::log_dir),
                                              trailing_optional<PtyModeKind>("pty_mode", &R::pty_mode),
                                          }};
  return declaration;
}

const Declaration<ShellActionRequest>& ShellActionRequest::declaration() {
  static const Declaration<ShellActionRequest> declaration{
      "ShellActionRequest", false, {required<String>("action", &ShellActionRequest::action)}};
  return declaration;
}

const Declaration<ShellInputRequest>& ShellInputRequest::declaration() {
  using R = ShellInputRequest;
  static const Declaration<R> declaration{"ShellInputRequest",
                                          false,
                                          {
                                              trailing_optional<String>("data", &R::data),
                                              defaulted<Bool>("append_newline", &R::append_newline, false),
                                              defaulted<Bool>("eof", &R::eof, false),
                                          }};
  return declaration;
}

const Declaration<ShutdownRequest>& ShutdownRequest::declaration() {
  using R = ShutdownRequest;
  static const Declaration<R> declaration{"ShutdownRequest",
                                          false,
                                          {
                                              defaulted<List<I64Kind>>("root_pids", &R::root_pids, {}),
                                              trailing_optional<String>("scope", &R::scope),
                                          }};
  return declaration;
}

const Declaration<ShellspecApplyRequest>& ShellspecApplyRequest::declaration() {
  using R = ShellspecApplyRequest;
  static const Declaration<R> declaration{"ShellspecApplyRequest",
                                          false,
                                          {
                                              required<AnyJson>("document", &R::document),
                                              defaulted<TextMapKind>("ctx", &R::ctx, {}),
                                              defaulted<TextMapKind>("env", &R::env, {}),
                                              defaulted<Bool>("prune", &R::prune, false),
                                          }};
  return declaration;
}

const Declaration<LogTailQuery>& LogTailQuery::declaration() {
  using R = LogTailQuery;
  static const Declaration<R> declaration{"LogTailQuery",
                                          false,
                                          {
                                              defaulted<String>("stream", &R::stream, "both"),
                                              defaulted<QueryU64Kind>("bytes", &R::bytes, 65536),
                                              defaulted<QueryU64Kind>("drain_timeout_ms", &R::drain_timeout_ms, 25),
                                          }};
  return declaration;
}

const Declaration<LogRawQuery>& LogRawQuery::declaration() {
  using R = LogRawQuery;
  static const Declaration<R> declaration{"LogRawQuery",
                                          false,
                                          {
                                              defaulted<String>("stream", &R::stream, "stdout"),
                                              required<String>("generation", &R::generation),
                                              required<QueryU64Kind>("byte_start", &R::byte_start),
                                              required<QueryU64Kind>("byte_end", &R::byte_end),
                                              defaulted<QueryU64Kind>("offset", &R::offset, 0),
                                              defaulted<QueryU64Kind>("limit", &R::limit, 65536),
                                          }};
  return declaration;
}

const Declaration<LogWindowQuery>& LogWindowQuery::declaration() {
  using R = LogWindowQuery;
  static const Declaration<R> declaration{"LogWindowQuery",
                                          false,
                                          {
                                              defaulted<String>("stream", &R::stream, "stdout"),
                                              defaulted<WindowActionKind>("action", &R::action, LogWindowAction::tail),
                                              defaulted<QueryU64Kind>("current", &R::current, 0),
                                              defaulted<QueryU64Kind>("count", &R::count, 200),
                                              defaulted<QueryU64Kind>("shift", &R::shift, 50),
                                              trailing_optional<String>("generation", &R::generation),
                                          }};
  return declaration;
}

}  // namespace zov::velmor
