#include "apps/running_app_records.hpp"

#include "velmor/process.hpp"

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <fstream>
#include <cmath>
#include <limits>
#include <map>
#include <sstream>

#include "zov/core/durable_file.hpp"
#include "zov/core/json_text.hpp"
#include "zov/core/text.hpp"
#include "zov/core/utf8.hpp"

namespace zov::server {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kMaxRecordBytes = 16 * 1024 * 1024;
constexpr std::string_view kWorkerLabelPrefix = "app-worker:";

std::vector<fs::path> subdirectories(const fs::path& dir) {
  std::vector<fs::path> out;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::error_code type_ec;
    if (it->is_directory(type_ec)) out.push_back(it->path());
  }
  std::ranges::sort(out);
  return out;
}

std::optional<std::string> text_member(const Json& record, const char* name) {
  auto it = record.find(name);
  if (it == record.end() || !it->is_string()) return std::nullopt;
  auto value = trim(it->get_ref<const std::string&>());
  if (value.empty()) return std::nullopt;
  return std::string(value);
}

bool is_app_worker_record(const Json& record) {
  if (auto it = record.find("is_app_worker"); it != record.end() && it->is_boolean() && it->get<bool>()) return true;
  if (auto it = record.find("label"); it != record.end() && it->is_string()) {
    auto label = trim(it->get_ref<const std::string&>());
    if (label.size() > 10 && label.starts_with(kWorkerLabelPrefix)) return true;
  }
  if (auto it = record.find("subgroups"); it != record.end() && it->is_array() && it->size() >= 2) {
    const Json& second = (*it)[1];
    if (second.is_string() && trim(second.get_ref<const std::string&>()) == "app-worker") return true;
  }
  return false;
}

std::optional<std::string> record_app_id(const Json& record) {
  if (auto label = text_member(record, "label"); label && label->starts_with(kWorkerLabelPrefix)) {
    auto id = trim(std::string_view(*label).substr(kWorkerLabelPrefix.size()));
    if (!id.empty()) return std::string(id);
  }
  if (auto id = text_member(record, "app_id")) return id;
  if (auto it = record.find("subgroups"); it != record.end() && it->is_array() && !it->empty()) {
    const Json& first = (*it)[0];
    if (first.is_string()) {
      auto id = trim(first.get_ref<const std::string&>());
      if (!id.empty()) return std::string(id);
    }
  }
  return std::nullopt;
}

template <class T>
std::optional<T> parse_decimal(std::string_view text, bool allow_minus) {
  text = trim(text);
  if (text.starts_with('+')) {
    text.remove_prefix(1);
    if (text.starts_with('-')) return std::nullopt;
  } else if (!allow_minus && text.starts_with('-')) {
    return std::nullopt;
  }
  if (text.empty() || text.starts_with('+')) return std::nullopt;  // one sign at most
  T value{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<std::uint16_t> record_worker_port(const Json& record) {
  auto env = record.find("env_overrides");
  if (env == record.end() || !env->is_object()) return std::nullopt;
  auto port = env->find("ZV_APP_WORKER_PORT");
  if (port == env->end()) return std::nullopt;
  if (port->is_number_unsigned() && port->get<std::uint64_t>() < 65536)
    return static_cast<std::uint16_t>(port->get<std::uint64_t>());
  if (port->is_string()) return parse_decimal<std::uint16_t>(port->get_ref<const std::string&>(), false);
  return std::nullopt;
}

std::optional<std::int64_t> record_pid(const Json& record) {
  auto pid = record.find("pid");
  if (pid == record.end()) return std::nullopt;
  if (pid->is_number_unsigned()) {
    auto value = pid->get<std::uint64_t>();
    if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(value);
  }
  if (pid->is_number_integer()) return pid->get<std::int64_t>();
  if (pid->is_string()) return parse_decimal<std::int64_t>(pid->get_ref<const std::string&>(), true);
  return std::nullopt;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// For a decimal text that from_chars found out of range: whether it is too large (else too small).
bool overflows(std::string_view text) {
  const auto e = text.find_first_of("eE");
  const std::string_view mantissa = text.substr(0, e);
  long long exponent = 0;
  if (e != std::string_view::npos) {
    std::string_view digits = text.substr(e + 1);
    const bool negative = digits.starts_with('-');
    if (digits.starts_with('-') || digits.starts_with('+')) digits.remove_prefix(1);
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), exponent);
    if (ec == std::errc::result_out_of_range) exponent = std::numeric_limits<long long>::max() / 2;
    if (negative) exponent = -exponent;
  }
  // The power of ten of the first significant digit.
  const auto point = std::min(mantissa.find('.'), mantissa.size());
  const auto first = mantissa.find_first_of("123456789");
  if (first == std::string_view::npos) return false;
  const long long order = first < point ? static_cast<long long>(point - first) - 1
                                        : -static_cast<long long>(first - point);
  return order + exponent >= 0;
}

// A decimal float as record texts write it: an optional sign, then digits with an optional fraction
// and exponent, or "inf", "infinity" or "nan" in any letter case. No hexadecimal, no locale; too
// large a value is infinite and too small a value zero.
std::optional<double> parse_float(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  double value = 0;
  if (ascii_iequals(text, "inf") || ascii_iequals(text, "infinity")) {
    value = std::numeric_limits<double>::infinity();
  } else if (ascii_iequals(text, "nan")) {
    value = std::numeric_limits<double>::quiet_NaN();
  } else {
    // from_chars would also take "nan(...)" and a sign of its own: only a digit or "." may lead here.
    if (text.empty() || !(is_digit(text.front()) || text.front() == '.')) return std::nullopt;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, std::chars_format::general);
    if (end != text.data() + text.size()) return std::nullopt;
    if (ec == std::errc::result_out_of_range) {
      value = overflows(text) ? std::numeric_limits<double>::infinity() : 0.0;
    } else if (ec != std::errc()) {
      return std::nullopt;
    }
  }
  return negative ? -value : value;
}

std::optional<double> record_timestamp(const Json& record, const char* name) {
  auto it = record.find(name);
  if (it == record.end()) return std::nullopt;
  if (it->is_number()) return it->get<double>();
  if (!it->is_string()) return std::nullopt;
  return parse_float(trim(it->get_ref<const std::string&>()));
}

double unix_time_now() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  double seconds = std::chrono::duration<double>(since).count();
  return seconds > 0 ? seconds : 0;
}

std::uint64_t whole_millis(double seconds) {
  if (!(seconds > 0)) return 0;
  double ms = seconds * 1000;
  if (ms >= 18446744073709551615.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(ms);
}

// The candidate replaces the entry when it is newer.
bool newer(const RunningApp& candidate, const RunningApp& current) {
  auto a = whole_millis(candidate.updated_at), b = whole_millis(current.updated_at);
  if (a != b) return a > b;
  a = whole_millis(candidate.created_at), b = whole_millis(current.created_at);
  if (a != b) return a > b;
  return candidate.shell_id > current.shell_id;
}

// By creation time, then app id. A time that compares with nothing (not a number) cannot be equal to
// every other time and keep the order strict and weak: such times are equal among themselves and
// come after every number.
bool earlier(const RunningApp& a, const RunningApp& b) {
  const bool a_nan = std::isnan(a.created_at), b_nan = std::isnan(b.created_at);
  if (a_nan != b_nan) return b_nan;
  if (!a_nan && a.created_at != b.created_at) return a.created_at < b.created_at;
  return a.app_id < b.app_id;
}

}  // namespace

Json running_app_json(const RunningApp& app) {
  auto number = [](double value) { return std::isfinite(value) ? Json(value) : Json(nullptr); };
  Json out = Json::object();
  out["app_id"] = app.app_id;
  out["port"] = app.port;
  out["shell_id"] = app.shell_id;
  if (app.label) out["label"] = *app.label;
  out["source"] = app.source;
  out["created_at"] = number(app.created_at);
  out["updated_at"] = number(app.updated_at);
  out["locked"] = app.locked;
  out["uptime"] = number(app.uptime);
  out["cpu"] = number(app.cpu);
  out["ram"] = app.ram;
  out["readiness"] = app.readiness;
  return out;
}

std::vector<fs::path> list_shell_record_files(const VelmorShellsDirs& dirs) {
  const fs::path runtimes = dirs.base_dir / "runtimes";
  std::vector<fs::path> fingerprints;
  if (dirs.repo_fingerprint)
    fingerprints.push_back(runtimes / *dirs.repo_fingerprint);
  else
    fingerprints = subdirectories(runtimes);
  std::vector<fs::path> out;
  for (const auto& fingerprint : fingerprints) {
    const auto runtimes_of = dirs.runtime_id ? std::vector<fs::path>{fingerprint / *dirs.runtime_id}
                                             : subdirectories(fingerprint);
    for (const auto& runtime : runtimes_of) {
      for (const auto& shell : subdirectories(runtime / "meta")) {
        std::error_code ec;
        auto file = shell / "meta.json";
        if (fs::is_regular_file(file, ec)) out.push_back(std::move(file));
      }
    }
  }
  std::ranges::sort(out);
  return out;
}

std::optional<Json> read_json_file_opt(const fs::path& path) {
  auto text = read_file(path, kMaxRecordBytes);
  if (!text || !is_valid_utf8(*text)) return std::nullopt;
  auto value = json_text::parse(*text);
  if (!value || !value->is_object()) return std::nullopt;
  return std::move(*value);
}

std::optional<std::uint64_t> recorded_start_time(const Json& record) {
  auto it = record.find("pid_start_time");
  if (it == record.end() || !it->is_number_unsigned()) return std::nullopt;
  return it->get<std::uint64_t>();
}

std::optional<std::int64_t> app_worker_pid(const Json& record, std::string_view app_id) {
  auto status = text_member(record, "status");
  if (!status || *status != "running" || !is_app_worker_record(record)) return std::nullopt;
  auto id = record_app_id(record);
  if (!id || *id != app_id) return std::nullopt;
  auto pid = record_pid(record);
  if (!pid || !velmor::is_recorded_process_alive(*pid, recorded_start_time(record))) return std::nullopt;
  return pid;
}

std::vector<RunningApp> read_running_app_records(const VelmorShellsDirs& dirs) {
  std::map<std::string, RunningApp> table;
  for (const auto& file : list_shell_record_files(dirs)) {
    auto record = read_json_file_opt(file);
    if (!record) continue;
    auto status = text_member(*record, "status");
    if (!status || *status != "running" || !is_app_worker_record(*record)) continue;
    auto created = record_timestamp(*record, "created_at");
    auto pid = record_pid(*record);
    if (!pid || !velmor::is_recorded_process_alive(*pid, recorded_start_time(*record))) continue;
    auto app_id = record_app_id(*record);
    auto port = record_worker_port(*record);
    auto shell_id = text_member(*record, "id");
    if (!app_id || !port || !shell_id) continue;

    RunningApp candidate;
    candidate.app_id = *app_id;
    candidate.port = *port;
    candidate.shell_id = *shell_id;
    candidate.label = text_member(*record, "label");
    candidate.source = "framework_shells";
    candidate.created_at = created.value_or(0);
    candidate.updated_at = record_timestamp(*record, "updated_at").value_or(candidate.created_at);
    candidate.uptime = candidate.created_at > 0 ? std::max(0.0, unix_time_now() - candidate.created_at) : 0;

    auto [it, inserted] = table.try_emplace(candidate.app_id, candidate);
    if (!inserted && newer(candidate, it->second)) it->second = std::move(candidate);
  }
  std::vector<RunningApp> out;
  for (auto& [id, app] : table) out.push_back(std::move(app));
  std::ranges::sort(out, earlier);
  return out;
}

std::vector<std::int64_t> running_worker_pids(const VelmorShellsDirs& dirs, std::string_view app_id) {
  auto id = trim(app_id);
  if (id.empty()) return {};
  std::vector<std::int64_t> pids;
  for (const auto& file : list_shell_record_files(dirs))
    if (auto record = read_json_file_opt(file))
      if (auto pid = app_worker_pid(*record, id)) pids.push_back(*pid);
  std::ranges::sort(pids);
  pids.erase(std::unique(pids.begin(), pids.end()), pids.end());
  return pids;
}

}  // namespace zov::server
