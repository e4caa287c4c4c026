#include "velmor/record.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <system_error>

#include "velmor/config.hpp"
#include "velmor/log_index.hpp"
#include "velmor/process.hpp"
#include "zov/core/durable_file.hpp"
#include "zov/core/json_text.hpp"
#include "zov/core/os_error.hpp"
#include "zov/core/paths.hpp"
#include "zov/core/private_files.hpp"
#include "zov/core/text.hpp"

namespace zov::velmor {
namespace {

namespace fs = std::filesystem;
using json_text::Reader;
using json_text::TextError;
using json_text::Token;

constexpr std::size_t kRecordDepth = 128;
constexpr std::size_t kRecordFileLimit = 64 << 20;

template <class T>
using Decoded = std::expected<T, TextError>;

// This process replaces its record files one at a time, so a sweep never takes a temporary file
// that a write of this process is about to install.
std::mutex& record_write_mutex() {
  static std::mutex mutex;
  return mutex;
}

fs::path record_temp_path(const fs::path& path) {
  fs::path temp = path;
  temp.replace_extension("record.json.tmp");
  return temp;
}

// What a writer that is gone left of a record it never installed: its temporary file, and the
// shell's folder when that holds nothing else (a spawn that ended before its first record).
void remove_orphaned_temp(const fs::path& folder, bool recorded) {
  const fs::path temp = record_temp_path(folder / "meta.json");
  struct stat st {};
  const bool has_temp = ::lstat(temp.c_str(), &st) == 0;
  if (!has_temp && recorded) return;
  if (shell_launcher_may_run(path_to_lossy_string(folder.filename()))) return;
  std::lock_guard lock(record_write_mutex());
  if (has_temp) ::unlink(temp.c_str());
  if (!recorded) ::rmdir(folder.c_str());
}

OrderedJson nullable(const std::optional<std::string>& value) {
  return value ? OrderedJson(*value) : OrderedJson(nullptr);
}

OrderedJson string_array(const std::vector<std::string>& values) {
  OrderedJson out = OrderedJson::array();
  for (const auto& value : values) out.push_back(value);
  return out;
}


std::string describe_token(const Reader& reader, Token token) {
  switch (token) {
    case Token::null: return "null";
    case Token::boolean: return std::string("boolean `") + (reader.boolean() ? "true" : "false") + "`";
    case Token::integer: return "integer `" + std::to_string(reader.integer()) + "`";
    case Token::unsigned_integer: return "integer `" + std::to_string(reader.unsigned_integer()) + "`";
    case Token::floating: return "floating point `" + std::to_string(reader.floating()) + "`";
    case Token::string: return "string \"" + std::string(reader.text()) + "\"";
    case Token::begin_array: return "sequence";
    case Token::begin_object: return "map";
    default: return "value";
  }
}

// Decodes one member value of meta.json from a pull reader.
class RecordDecoder {
 public:
  explicit RecordDecoder(std::string_view text) : reader_(text, kRecordDepth) {}

  Decoded<PersistedNativeShellRecord> decode() {
    auto first = next();
    if (!first) return std::unexpected(first.error());
    if (*first != Token::begin_object) return invalid(*first, "struct PersistedNativeShellRecord");
    PersistedNativeShellRecord record;
    std::set<std::string, std::less<>> seen;
    bool have_id = false;
    for (;;) {
      auto token = next();
      if (!token) return std::unexpected(token.error());
      if (*token == Token::end_object) break;
      const std::string key(reader_.text());
      if (!seen.insert(key).second) return std::unexpected(reader_.error_here("duplicate field `" + key + "`"));
      auto value = next();
      if (!value) return std::unexpected(value.error());
      if (key == "id") {
        auto id = string_value(*value);
        if (!id) return std::unexpected(id.error());
        record.id = std::move(*id);
        have_id = true;
      } else if (auto done = member(record, key, *value); !done) {
        return std::unexpected(done.error());
      }
    }
    if (!have_id) return std::unexpected(reader_.error_here("missing field `id`"));
    return record;
  }

 private:
  Decoded<Token> next() { return reader_.next(); }

  std::unexpected<TextError> invalid(Token token, std::string_view expected) {
    return std::unexpected(reader_.error_here("invalid type: " + describe_token(reader_, token) + ", expected " +
                                              std::string(expected)));
  }

  Decoded<std::string> string_value(Token token) {
    if (token != Token::string) return invalid(token, "a string");
    return std::string(reader_.text());
  }

  Decoded<std::optional<std::string>> optional_string(Token token) {
    if (token == Token::null) return std::optional<std::string>{};
    auto text = string_value(token);
    if (!text) return std::unexpected(text.error());
    return std::optional<std::string>(std::move(*text));
  }

  Decoded<bool> boolean(Token token) {
    if (token != Token::boolean) return invalid(token, "a boolean");
    return reader_.boolean();
  }

  Decoded<std::vector<std::string>> strings(Token token) {
    if (token != Token::begin_array) return invalid(token, "a sequence");
    std::vector<std::string> out;
    for (;;) {
      auto item = next();
      if (!item) return std::unexpected(item.error());
      if (*item == Token::end_array) return out;
      auto text = string_value(*item);
      if (!text) return std::unexpected(text.error());
      out.push_back(std::move(*text));
    }
  }

  Decoded<std::optional<std::uint64_t>> optional_unsigned(Token token, std::uint64_t max) {
    if (token == Token::null) return std::optional<std::uint64_t>{};
    if (token != Token::unsigned_integer || reader_.unsigned_integer() > max)
      return invalid(token, "an unsigned integer in range");
    return std::optional<std::uint64_t>(reader_.unsigned_integer());
  }

  Decoded<std::optional<double>> optional_number(Token token) {
    switch (token) {
      case Token::null: return std::optional<double>{};
      case Token::integer: return std::optional<double>(static_cast<double>(reader_.integer()));
      case Token::unsigned_integer: return std::optional<double>(static_cast<double>(reader_.unsigned_integer()));
      case Token::floating: return std::optional<double>(reader_.floating());
      default: return invalid(token, "a number");
    }
  }

  // The bare variant name, or the one-member object form {"name": null}.
  template <class E>
  Decoded<std::optional<E>> variant(Token token, const std::vector<std::pair<std::string_view, E>>& names,
                                    std::string_view expected) {
    if (token == Token::null) return std::optional<E>{};
    auto pick = [&]() -> Decoded<std::optional<E>> {
      for (const auto& [name, value] : names)
        if (reader_.text() == name) return std::optional<E>(value);
      return std::unexpected(reader_.error_here("unknown variant `" + std::string(reader_.text()) + "`, expected " +
                                                std::string(expected)));
    };
    if (token == Token::string) return pick();
    if (token != Token::begin_object) return invalid(token, "variant identifier");
    auto key = next();
    if (!key) return std::unexpected(key.error());
    if (*key != Token::key) return invalid(*key, "a variant name");
    auto chosen = pick();
    if (!chosen) return chosen;
    auto unit = next();
    if (!unit) return std::unexpected(unit.error());
    if (*unit != Token::null) return invalid(*unit, "unit variant");
    auto end = next();
    if (!end) return std::unexpected(end.error());
    if (*end != Token::end_object) return std::unexpected(reader_.error_here("expected one variant"));
    return chosen;
  }

  Decoded<Json> value(Token token) {
    switch (token) {
      case Token::null: return Json(nullptr);
      case Token::boolean: return Json(reader_.boolean());
      case Token::integer: return Json(reader_.integer());
      case Token::unsigned_integer: return Json(reader_.unsigned_integer());
      case Token::floating: return Json(reader_.floating());
      case Token::string: return Json(std::string(reader_.text()));
      case Token::begin_array: {
        Json out = Json::array();
        for (;;) {
          auto item = next();
          if (!item) return std::unexpected(item.error());
          if (*item == Token::end_array) return out;
          auto element = value(*item);
          if (!element) return element;
          out.push_back(std::move(*element));
        }
      }
      case Token::begin_object: {
        Json out = Json::object();
        for (;;) {
          auto key = next();
          if (!key) return std::unexpected(key.error());
          if (*key == Token::end_object) return out;
          std::string name(reader_.text());
          auto member = next();
          if (!member) return std::unexpected(member.error());
          auto element = value(*member);
          if (!element) return element;
          out[name] = std::move(*element);
        }
      }
      default: return invalid(token, "a value");
    }
  }

  Decoded<Json> object(Token token) {
    if (token != Token::begin_object) return invalid(token, "a map");
    return value(token);
  }

  Decoded<VelmorNativeShellCapabilities> capabilities(Token token) {
    if (token != Token::begin_object) return invalid(token, "struct VelmorNativeShellCapabilities");
    VelmorNativeShellCapabilities caps;
    const std::map<std::string_view, bool VelmorNativeShellCapabilities::*> flags = {
        {"stdin_write", &VelmorNativeShellCapabilities::stdin_write},
        {"stdin_eof", &VelmorNativeShellCapabilities::stdin_eof},
        {"stdout_log", &VelmorNativeShellCapabilities::stdout_log},
        {"stderr_log", &VelmorNativeShellCapabilities::stderr_log},
        {"stdout_subscribe", &VelmorNativeShellCapabilities::stdout_subscribe},
        {"stderr_subscribe", &VelmorNativeShellCapabilities::stderr_subscribe},
        {"output_read", &VelmorNativeShellCapabilities::output_read},
        {"terminate", &VelmorNativeShellCapabilities::terminate},
        {"resize", &VelmorNativeShellCapabilities::resize}};
    std::set<std::string, std::less<>> seen;
    for (;;) {
      auto key = next();
      if (!key) return std::unexpected(key.error());
      if (*key == Token::end_object) return caps;
      const std::string name(reader_.text());
      if (!seen.insert(name).second) return std::unexpected(reader_.error_here("duplicate field `" + name + "`"));
      auto member = next();
      if (!member) return std::unexpected(member.error());
      auto flag = flags.find(name);
      if (flag == flags.end()) {
        if (auto skipped = skip(*member); !skipped) return std::unexpected(skipped.error());
        continue;
      }
      auto on = boolean(*member);
      if (!on) return std::unexpected(on.error());
      caps.*(flag->second) = *on;
    }
  }

  Decoded<void> skip(Token token) {
    auto skipped = value(token);
    if (!skipped) return std::unexpected(skipped.error());
    return {};
  }

  template <class T, class F>
  Decoded<void> assign(T& field, Decoded<F> decoded) {
    if (!decoded) return std::unexpected(decoded.error());
    field = std::move(*decoded);
    return {};
  }

  Decoded<void> member(PersistedNativeShellRecord& r, const std::string& key, Token token) {
    constexpr std::uint64_t u32max = 4294967295ULL;
    if (key == "spec_id") return assign(r.spec_id, optional_string(token));
    if (key == "backend") return assign(r.backend, optional_string(token));
    if (key == "command") return assign(r.command, strings(token));
    if (key == "cwd") return assign(r.cwd, optional_string(token));
    if (key == "pid" || key == "launcher_pid") {
      auto number = optional_unsigned(token, u32max);
      if (!number) return std::unexpected(number.error());
      auto& field = key == "pid" ? r.pid : r.launcher_pid;
      field = *number ? std::optional<std::uint32_t>(static_cast<std::uint32_t>(**number)) : std::nullopt;
      return {};
    }
    if (key == "status") {
      return assign(r.status, variant<VelmorNativeShellStatus>(
                                  token,
                                  {{"running", VelmorNativeShellStatus::running},
                                   {"exited", VelmorNativeShellStatus::exited}},
                                  "`running` or `exited`"));
    }
    if (key == "exit_code") {
      if (token == Token::null) return {};
      const bool fits = (token == Token::integer && reader_.integer() >= INT32_MIN) ||
                        (token == Token::unsigned_integer && reader_.unsigned_integer() <= INT32_MAX);
      if (!fits) return invalid(token, "i32");
      r.exit_code = static_cast<std::int32_t>(token == Token::integer ? reader_.integer()
                                                                       : static_cast<std::int64_t>(reader_.unsigned_integer()));
      return {};
    }
    if (key == "label") return assign(r.label, optional_string(token));
    if (key == "subgroups") return assign(r.subgroups, strings(token));
    if (key == "record_path") return assign(r.record_path, optional_string(token));
    if (key == "stdout_log") return assign(r.stdout_log, optional_string(token));
    if (key == "stderr_log") return assign(r.stderr_log, optional_string(token));
    if (key == "io_metadata_log") return assign(r.io_metadata_log, optional_string(token));
    if (key == "pty_mode") {
      return assign(r.pty_mode,
                    variant<PtyMode>(token, {{"raw", PtyMode::raw}, {"interactive", PtyMode::interactive}},
                                     "`raw` or `interactive`"));
    }
    if (key == "autostart") return assign(r.autostart, boolean(token));
    if (key == "ui") return assign(r.ui, object(token));
    if (key == "debug") return assign(r.debug, object(token));
    if (key == "log_codecs") return assign(r.log_codecs, object(token));
    if (key == "created_at_ms" || key == "updated_at_ms") {
      if (token != Token::unsigned_integer) return invalid(token, "u128");
      (key == "created_at_ms" ? r.created_at_ms : r.updated_at_ms) = reader_.unsigned_integer();
      return {};
    }
    if (key == "created_at") return assign(r.created_at, optional_number(token));
    if (key == "updated_at") return assign(r.updated_at, optional_number(token));
    if (key == "run_id") return assign(r.run_id, optional_string(token));
    if (key == "env_keys") return assign(r.env_keys, strings(token));
    if (key == "env_overrides") return assign(r.env_overrides, object(token));
    if (key == "uses_pty") return assign(r.uses_pty, boolean(token));
    if (key == "uses_pipes") return assign(r.uses_pipes, boolean(token));
    if (key == "uses_dtach") return assign(r.uses_dtach, boolean(token));
    if (key == "runtime_id") return assign(r.runtime_id, optional_string(token));
    if (key == "signature") return assign(r.signature, optional_string(token));
    if (key == "app_id") return assign(r.app_id, optional_string(token));
    if (key == "parent_shell_id") return assign(r.parent_shell_id, optional_string(token));
    if (key == "is_app_worker") return assign(r.is_app_worker, boolean(token));
    if (key == "capabilities") return assign(r.capabilities, capabilities(token));
    if (key == "pid_start_time") return assign(r.pid_start_time, optional_unsigned(token, UINT64_MAX));
    return skip(token);
  }

  Reader reader_;
};

bool json_blank(std::string_view bytes) {
  return std::all_of(bytes.begin(), bytes.end(), [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; });
}

// Seconds as stored by older writers, back to milliseconds (fraction dropped, saturating).
std::uint64_t millis_from_seconds(std::uint64_t stored, const std::optional<double>& seconds) {
  if (stored != 0 || !seconds || !std::isfinite(*seconds) || *seconds <= 0) return stored;
  const double ms = *seconds * 1000.0;
  if (ms >= 18446744073709551615.0) return UINT64_MAX;
  return static_cast<std::uint64_t>(ms);
}

std::string env_value_text(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_null()) return "";
  return to_compact(value);
}

}  // namespace

OrderedJson capabilities_json(const VelmorNativeShellCapabilities& c) {
  OrderedJson out = OrderedJson::object();
  out["stdin_write"] = c.stdin_write;
  out["stdin_eof"] = c.stdin_eof;
  out["stdout_log"] = c.stdout_log;
  out["stderr_log"] = c.stderr_log;
  out["stdout_subscribe"] = c.stdout_subscribe;
  out["stderr_subscribe"] = c.stderr_subscribe;
  out["output_read"] = c.output_read;
  out["terminate"] = c.terminate;
  out["resize"] = c.resize;
  return out;
}

std::string_view status_name(VelmorNativeShellStatus status) {
  return status == VelmorNativeShellStatus::running ? "running" : "exited";
}
std::string_view pty_mode_name(PtyMode mode) { return mode == PtyMode::raw ? "raw" : "interactive"; }
std::string_view stream_name(OutputStream stream) {
  return stream == OutputStream::stdout_stream ? "stdout" : "stderr";
}
std::string_view stream_title(OutputStream stream) {
  return stream == OutputStream::stdout_stream ? "Stdout" : "Stderr";
}

std::optional<std::string> shell_app_id(std::string_view label, const std::vector<std::string>& subgroups) {
  constexpr std::string_view prefix = "app-worker:";
  if (label.starts_with(prefix)) {
    auto rest = trim(label.substr(prefix.size()));
    if (!rest.empty()) return std::string(rest);
  }
  if (!subgroups.empty()) {
    auto first = trim(subgroups.front());
    if (!first.empty()) return std::string(first);
  }
  return std::nullopt;
}

bool is_app_worker_shell(std::string_view label, const std::vector<std::string>& subgroups) {
  return label.starts_with("app-worker:") || (subgroups.size() >= 2 && trim(subgroups[1]) == "app-worker");
}

std::string render_persisted_record(const NativeShellRecord& r) {
  OrderedJson out = OrderedJson::object();
  out["id"] = r.id;
  out["spec_id"] = r.spec_id;
  out["backend"] = r.backend;
  out["command"] = string_array(r.command);
  out["cwd"] = nullable(r.cwd);
  out["pid"] = r.pid;
  out["status"] = status_name(r.status);
  out["exit_code"] = r.exit_code ? OrderedJson(*r.exit_code) : OrderedJson(nullptr);
  out["label"] = r.label;
  out["subgroups"] = string_array(r.subgroups);
  out["record_path"] = path_to_lossy_string(r.record_path);
  out["stdout_log"] = path_to_lossy_string(r.stdout_log);
  out["stderr_log"] = path_to_lossy_string(r.stderr_log);
  out["io_metadata_log"] = r.io_metadata_log ? OrderedJson(path_to_lossy_string(*r.io_metadata_log)) : OrderedJson(nullptr);
  out["pty_mode"] = r.pty_mode ? OrderedJson(pty_mode_name(*r.pty_mode)) : OrderedJson(nullptr);
  out["autostart"] = r.autostart;
  out["ui"] = OrderedJson(r.ui);
  out["debug"] = OrderedJson(r.debug);
  out["log_codecs"] = OrderedJson(r.log_codecs);
  out["created_at_ms"] = r.created_at_ms;
  out["updated_at_ms"] = r.updated_at_ms;
  out["created_at"] = static_cast<double>(r.created_at_ms) / 1000.0;
  out["updated_at"] = static_cast<double>(r.updated_at_ms) / 1000.0;
  auto run_id = r.env.find("FRAMEWORK_SHELLS_RUN_ID");
  out["run_id"] = run_id != r.env.end() ? OrderedJson(run_id->second) : OrderedJson(nullptr);
  out["launcher_pid"] = static_cast<std::uint32_t>(::getpid());
  out["env_keys"] = string_array(r.env_keys);
  OrderedJson overrides = OrderedJson::object();
  for (const auto& [name, value] : r.env_overrides) overrides[name] = value;
  out["env_overrides"] = std::move(overrides);
  out["uses_pty"] = r.backend == "pty";
  out["uses_pipes"] = r.backend == "pipe";
  out["uses_dtach"] = false;
  out["runtime_id"] = nullable(r.runtime_id);
  out["signature"] = nullptr;
  out["app_id"] = nullable(r.app_id);
  out["parent_shell_id"] = nullable(r.parent_shell_id);
  out["is_app_worker"] = r.is_app_worker;
  out["capabilities"] = capabilities_json(r.capabilities);
  out["pid_start_time"] = r.pid_start_time ? OrderedJson(*r.pid_start_time) : OrderedJson(nullptr);
  return out.dump(2, ' ', false, OrderedJson::error_handler_t::replace);
}

Result<void> write_shell_record(const NativeShellRecord& record, const fs::path& path) {
  const fs::path dir = path.parent_path();
  if (const int error = dir.empty() ? 0 : create_private_directories(dir); error != 0)
    return fail("failed to create record dir " + path_to_lossy_string(dir), os_error(error));
  const fs::path temp = record_temp_path(path);
  const std::string temp_text = path_to_lossy_string(temp);
  std::lock_guard lock(record_write_mutex());
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return fail("failed to create record " + temp_text, os_error(errno));
  const std::string text = render_persisted_record(record);
  std::string_view rest = text;
  int write_error = 0;
  while (!rest.empty()) {
    const ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      write_error = errno;
      break;
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  if (::close(fd) != 0 && write_error == 0) write_error = errno;
  if (write_error != 0) return fail("failed to write record " + temp_text, os_error(write_error));
  if (::rename(temp.c_str(), path.c_str()) != 0)
    return fail("failed to install record " + temp_text + " -> " + path_to_lossy_string(path), os_error(errno));
  return {};
}

Result<PersistedNativeShellRecord> parse_persisted_record(std::string_view bytes) {
  if (json_blank(bytes)) return fail("empty persisted shell record");
  auto decoded = RecordDecoder(bytes).decode();
  if (!decoded) return fail("failed to parse persisted shell record", Error(decoded.error().to_string()));
  return std::move(*decoded);
}

Result<NativeShellRecord> load_shell_record(const fs::path& path) {
  const std::string path_text = path_to_lossy_string(path);
  auto bytes = read_file(path, kRecordFileLimit);
  if (!bytes) return fail("failed to read native record " + path_text, bytes.error());
  auto parsed = parse_persisted_record(*bytes);
  if (!parsed) return fail("failed to parse native record " + path_text, parsed.error());
  PersistedNativeShellRecord& p = *parsed;

  NativeShellRecord r;
  r.id = p.id;
  r.created_at_ms = millis_from_seconds(p.created_at_ms, p.created_at);
  r.updated_at_ms = millis_from_seconds(p.updated_at_ms, p.updated_at);
  r.spec_id = p.spec_id.value_or(p.id);
  r.label = p.label.value_or(p.id);
  r.backend = p.backend ? *p.backend : p.uses_pipes ? "pipe" : p.uses_pty ? "pty" : "proc";
  r.record_path = p.record_path ? fs::path(*p.record_path) : path;
  auto default_log = [&](std::string_view suffix) {
    return shell_log_path_for_record(path, p.id, suffix).value_or(fs::path(p.id + "." + std::string(suffix)));
  };
  r.stdout_log = p.stdout_log ? fs::path(*p.stdout_log) : default_log("stdout.log");
  r.stderr_log = p.stderr_log ? fs::path(*p.stderr_log) : default_log("stderr.log");
  r.subgroups = std::move(p.subgroups);
  r.app_id = p.app_id ? p.app_id : shell_app_id(r.label, r.subgroups);
  r.is_app_worker = p.is_app_worker || is_app_worker_shell(r.label, r.subgroups);
  r.pid = p.pid.value_or(0);
  r.pid_start_time = p.pid_start_time;
  const bool running = p.status == VelmorNativeShellStatus::running && r.pid >= 1 &&
                       is_recorded_process_alive(r.pid, r.pid_start_time);
  r.status = running ? VelmorNativeShellStatus::running : VelmorNativeShellStatus::exited;
  for (const auto& [name, value] : p.env_overrides.items())
    if (!value.is_array() && !value.is_object()) r.env_overrides[name] = env_value_text(value);
  r.capabilities.stdout_log = p.capabilities.stdout_log;
  r.capabilities.stderr_log = p.capabilities.stderr_log;
  r.adopted = true;
  r.command = std::move(p.command);
  r.env_keys = std::move(p.env_keys);
  r.cwd = std::move(p.cwd);
  r.exit_code = p.exit_code;
  r.pty_mode = p.pty_mode;
  r.autostart = p.autostart;
  r.ui = std::move(p.ui);
  r.debug = std::move(p.debug);
  r.log_codecs = std::move(p.log_codecs);
  if (p.io_metadata_log) r.io_metadata_log = fs::path(*p.io_metadata_log);
  r.runtime_id = std::move(p.runtime_id);
  r.parent_shell_id = std::move(p.parent_shell_id);
  return r;
}

Result<std::vector<NativeShellRecord>> scan_metadata_dir(const fs::path& metadata_dir) {
  std::error_code ec;
  if (!fs::exists(metadata_dir, ec)) return std::vector<NativeShellRecord>{};
  const std::string dir_text = path_to_lossy_string(metadata_dir);
  fs::directory_iterator it(metadata_dir, ec);
  if (ec) return fail("failed to read native metadata dir " + dir_text, os_error(ec.value()));
  std::vector<NativeShellRecord> records;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return fail("failed to read native metadata dir entry " + dir_text, os_error(ec.value()));
    const fs::path file = it->path() / "meta.json";
    std::error_code kind_ec;
    const bool recorded = fs::is_regular_file(file, kind_ec);
    remove_orphaned_temp(it->path(), recorded);
    if (!recorded) continue;
    auto loaded = load_shell_record(file);
    if (!loaded) {
      std::string chain;
      for (const auto& part : loaded.error().chain()) chain += (chain.empty() ? "" : ": ") + part;
      std::fprintf(stderr, "[velmor-framework] skipping unreadable ZEZ record %s: %s\n",
                   path_to_lossy_string(file).c_str(), chain.c_str());
      continue;
    }
    records.push_back(std::move(*loaded));
  }
  if (ec) return fail("failed to read native metadata dir entry " + dir_text, os_error(ec.value()));
  std::stable_sort(records.begin(), records.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
  return records;
}

std::vector<fs::path> shell_log_files(const NativeShellRecord& record) {
  std::vector<fs::path> files = {record.stdout_log, record.stderr_log, log_reset_marker_path(record.stdout_log),
                                 log_reset_marker_path(record.stderr_log)};
  if (record.io_metadata_log) files.push_back(*record.io_metadata_log);
  return files;
}

}  // namespace zov::velmor
