#include "zov/core/log.hpp"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

namespace zov::log {
namespace {

constexpr int kOff = 5;

struct Directive {
  std::string target;  // empty: every target
  int level;           // index of Level, or kOff
};

std::optional<int> parse_level(std::string_view text) {
  static constexpr std::string_view names[] = {"trace", "debug", "info", "warn", "error", "off"};
  std::string lower(text);
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (int i = 0; i < 6; ++i)
    if (lower == names[i]) return i;
  return std::nullopt;
}

std::optional<std::vector<Directive>> parse_filter(std::string_view text) {
  std::vector<Directive> out;
  while (!text.empty()) {
    auto comma = text.find(',');
    std::string_view item = text.substr(0, comma);
    text = comma == std::string_view::npos ? std::string_view{} : text.substr(comma + 1);
    while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
    while (!item.empty() && item.back() == ' ') item.remove_suffix(1);
    if (item.empty()) continue;
    auto eq = item.find('=');
    if (eq == std::string_view::npos) {
      auto level = parse_level(item);
      if (!level) return std::nullopt;
      out.push_back({"", *level});
    } else {
      auto level = parse_level(item.substr(eq + 1));
      if (!level || eq == 0) return std::nullopt;
      out.push_back({std::string(item.substr(0, eq)), *level});
    }
  }
  return out;
}

struct State {
  std::shared_mutex mutex;
  std::vector<Directive> directives{{"", static_cast<int>(Level::info)}};
  // The lowest level any directive lets through: a level below it is off for every target, which
  // the hot paths learn without the lock (its reader count is one cache line all threads write).
  std::atomic<int> least{static_cast<int>(Level::info)};
  std::shared_ptr<spdlog::logger> logger;
  std::atomic<bool> installed{false};
};

State& state() {
  static State s;
  return s;
}

std::shared_ptr<spdlog::logger> make_logger(bool colour) {
  auto sink = std::make_shared<spdlog::sinks::stdout_color_sink_mt>(colour ? spdlog::color_mode::automatic
                                                                           : spdlog::color_mode::never);
  auto logger = std::make_shared<spdlog::logger>("zov", sink);
  logger->set_formatter(std::make_unique<spdlog::pattern_formatter>(
      "%Y-%m-%dT%H:%M:%S.%fZ %^%-7l%$ %v", spdlog::pattern_time_type::utc));
  logger->set_level(spdlog::level::trace);
  logger->flush_on(spdlog::level::trace);
  return logger;
}

bool no_colour() {
  const char* v = std::getenv("NO_COLOR");
  return v != nullptr && *v != '\0';
}

spdlog::logger& logger() {
  auto& s = state();
  {
    std::shared_lock lock(s.mutex);
    if (s.logger) return *s.logger;
  }
  std::unique_lock lock(s.mutex);
  if (!s.logger) s.logger = make_logger(!no_colour());
  return *s.logger;
}

int threshold(const std::vector<Directive>& directives, std::string_view target) {
  // The most specific directive (longest matching target prefix) wins.
  int level = kOff;
  std::size_t best = 0;
  bool found = false;
  for (const auto& d : directives) {
    bool matches = d.target.empty() || target == d.target ||
                   (target.starts_with(d.target) && target.substr(d.target.size()).starts_with("::"));
    if (matches && (!found || d.target.size() >= best)) {
      level = d.level;
      best = d.target.size();
      found = true;
    }
  }
  return level;
}

void append_value(std::string& out, const nlohmann::json& value) {
  if (value.is_string()) {
    const auto& s = value.get_ref<const std::string&>();
    bool plain = !s.empty() && s.find_first_of(" \t\r\n\"=") == std::string::npos;
    out += plain ? s : value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  } else {
    out += value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }
}

}  // namespace

bool filter_is_valid(std::string_view directives) { return parse_filter(directives).has_value(); }

Result<void> init_from_env() {
  auto& s = state();
  if (s.installed.exchange(true)) return fail("Unable to install global subscriber");
  std::vector<Directive> directives{{"", static_cast<int>(Level::info)}};
  if (const char* text = std::getenv("SPDLOG_LEVEL")) {
    if (auto parsed = parse_filter(text); parsed && !parsed->empty()) directives = std::move(*parsed);
  }
  int least = kOff;
  for (const auto& d : directives) least = std::min(least, d.level);
  std::unique_lock lock(s.mutex);
  s.directives = std::move(directives);
  s.least.store(least, std::memory_order_relaxed);
  s.logger = make_logger(!no_colour());
  return {};
}

bool enabled(Level level, std::string_view target) {
  auto& s = state();
  if (static_cast<int>(level) < s.least.load(std::memory_order_relaxed)) return false;
  std::shared_lock lock(s.mutex);
  return static_cast<int>(level) >= threshold(s.directives, target);
}

void write(Level level, std::string_view target, std::string_view message, Fields fields) {
  if (!enabled(level, target)) return;
  std::string line;
  line.reserve(64 + message.size());
  line.append(target).append(": ").append(message);
  for (const auto& [name, value] : fields) {
    line.append(" ").append(name).append("=");
    append_value(line, value);
  }
  static constexpr spdlog::level::level_enum levels[] = {spdlog::level::trace, spdlog::level::debug,
                                                         spdlog::level::info, spdlog::level::warn,
                                                         spdlog::level::err};
  logger().log(levels[static_cast<int>(level)], "{}", line);
}

}  // namespace zov::log
