/*
 * Turns log calls into single text lines and queues them for standard output. A filter from
 * SPDLOG_LEVEL, parsed into directives, decides by target and level what gets through;
 * init_from_env installs it once, and until then info and above pass. write asks enabled first,
 * builds the line from a UTC timestamp, the padded level, the target, the message and the fields,
 * then pushes it to one process-wide console writer. print_line shares that writer but skips both
 * filter and prefix. The filter and the colour setting live in one shared State.
 */
#include "zov/core/log.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include <spdlog/details/os.h>

#include "zov/core/console_writer.hpp"

namespace zov::log {
namespace {

// One above the index of error, so no level that can be logged reaches it.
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

// Reads a comma list such as "info,zov::net=debug": a bare level applies to every target,
// "target=level" to that target and those below it. One bad item rejects the whole text; blank
// items are skipped, so empty text gives an empty list, not a failure.
std::optional<std::vector<Directive>> parse_filter(std::string_view text) {
  std::vector<Directive> out;
  while (!text.empty()) {
    auto comma = text.find(',');
    std::string_view item = text.substr(0, comma);
    // Without a comma the rest must be emptied here: npos + 1 wraps to 0, and the same item would
    // be read forever.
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

// Lines waiting for the console at most; past it they are dropped and counted, never waited for.
constexpr std::size_t kConsoleCapacity = 4 << 20;
// How long a clean exit waits for the console to take the lines still waiting.
constexpr std::chrono::milliseconds kExitFlushBound{2000};

bool no_colour() {
  const char* v = std::getenv("NO_COLOR");
  return v != nullptr && *v != '\0';
}

// Colours only on a terminal that shows them, as the console's usual rule has it.
bool colour_wanted() {
  return !no_colour() && spdlog::details::os::in_terminal(stdout) && spdlog::details::os::is_color_terminal();
}

struct State {
  // Guards directives: init_from_env replaces them under the exclusive lock, enabled reads them
  // under a shared one.
  std::shared_mutex mutex;
  std::vector<Directive> directives{{"", static_cast<int>(Level::info)}};
  // The lowest level any directive lets through: a level below it is off for every target, which
  // the hot paths learn without the lock (its reader count is one cache line all threads write).
  std::atomic<int> least{static_cast<int>(Level::info)};
  std::atomic<bool> colour{colour_wanted()};
  std::atomic<bool> installed{false};
};

// Built on the first call, so it is ready even for static initialisers that log.
State& state() {
  static State s;
  return s;
}

// Handed to the console writer; it formats its line directly, so the filter applied in write does
// not touch it.
std::string dropped_notice(std::uint64_t dropped) {
  return format_line(Level::warn, std::chrono::system_clock::now(),
                     "zov_core: " + std::to_string(dropped) + " log lines dropped: the console was not being read",
                     state().colour.load(std::memory_order_relaxed));
}

ConsoleWriter& console() {
  // Never destroyed: threads may still log while the process exits.
  static ConsoleWriter* const writer = [] {
    auto* made = new ConsoleWriter(STDOUT_FILENO, kConsoleCapacity, dropped_notice);
    // Runs on exit() or a return from main, but not on _exit or abort.
    std::atexit([] { console().flush(kExitFlushBound); });
    return made;
  }();
  return *writer;
}

// Digits are produced last first, then read back in reverse. The width is a minimum: 42 at width 6
// gives 000042, and 0 still yields a digit.
void append_digits(std::string& out, long value, int width) {
  char digits[20];
  int n = 0;
  do {
    digits[n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value > 0 && n < 20);
  for (int i = n; i < width; ++i) out.push_back('0');
  while (n > 0) out.push_back(digits[--n]);
}

// "2024-05-01T12:00:00.000001Z info    ": the level padded to 7 and, with colours, wrapped in its colour.
void append_prefix(std::string& out, Level level, std::chrono::system_clock::time_point time, bool colour) {
  using namespace std::chrono;
  const auto micros = floor<microseconds>(time.time_since_epoch()).count();
  // Rounds toward the past, since plain division truncates toward zero: -1 microsecond gives
  // second -1, which leaves 999999 for the fraction instead of a negative number.
  const std::time_t seconds = static_cast<std::time_t>(micros >= 0 ? micros / 1000000 : (micros - 999999) / 1000000);
  std::tm tm{};
  ::gmtime_r(&seconds, &tm);
  append_digits(out, tm.tm_year + 1900L, 4);
  out.push_back('-');
  append_digits(out, tm.tm_mon + 1, 2);
  out.push_back('-');
  append_digits(out, tm.tm_mday, 2);
  out.push_back('T');
  append_digits(out, tm.tm_hour, 2);
  out.push_back(':');
  append_digits(out, tm.tm_min, 2);
  out.push_back(':');
  append_digits(out, tm.tm_sec, 2);
  out.push_back('.');
  append_digits(out, static_cast<long>(micros - static_cast<std::int64_t>(seconds) * 1000000), 6);
  out.append("Z ");
  static constexpr std::string_view names[] = {"trace  ", "debug  ", "info   ", "warning", "error  "};
  static constexpr std::string_view colours[] = {"\033[37m", "\033[36m", "\033[32m", "\033[33m\033[1m",
                                                 "\033[31m\033[1m"};
  // Indexes both five-entry tables, so the level must be one of trace to error.
  const auto index = static_cast<std::size_t>(level);
  if (colour) out.append(colours[index]);
  out.append(names[index]);
  if (colour) out.append("\033[m");
  out.push_back(' ');
}

// With "info,zov=warn,zov::net=debug", target "zov::net::tcp" gets debug and "zovx" gets info,
// because a prefix must end at "::". Of equal targets the later directive wins; with no match the
// result is kOff, which silences the target.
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
    // Text that could blur the name=value layout, an empty string included, is written as quoted,
    // escaped JSON, so a newline in it cannot split the log line. The replace handler keeps
    // invalid UTF-8 from throwing there.
    bool plain = !s.empty() && s.find_first_of(" \t\r\n\"=") == std::string::npos;
    out += plain ? s : value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  } else {
    out += value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }
}

}  // namespace

bool filter_is_valid(std::string_view directives) { return parse_filter(directives).has_value(); }

std::string format_line(Level level, std::chrono::system_clock::time_point time, std::string_view text,
                        bool colour) {
  std::string line;
  line.reserve(48 + text.size());
  append_prefix(line, level, time, colour);
  line.append(text).push_back('\n');
  return line;
}

bool flush(std::chrono::milliseconds bound) { return console().flush(bound); }

Result<void> init_from_env() {
  auto& s = state();
  // The exchange lets just the first call through, even when several threads race.
  if (s.installed.exchange(true)) return fail("Unable to install global subscriber");
  std::vector<Directive> directives{{"", static_cast<int>(Level::info)}};
  if (const char* text = std::getenv("SPDLOG_LEVEL")) {
    // Text that is invalid or holds no directive leaves the info default in place.
    if (auto parsed = parse_filter(text); parsed && !parsed->empty()) directives = std::move(*parsed);
  }
  // For "warn,zov=debug" this ends at 1, so enabled turns trace away without taking the lock.
  int least = kOff;
  for (const auto& d : directives) least = std::min(least, d.level);
  std::unique_lock lock(s.mutex);
  s.directives = std::move(directives);
  s.least.store(least, std::memory_order_relaxed);
  s.colour = colour_wanted();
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
  line.reserve(96 + target.size() + message.size());
  append_prefix(line, level, std::chrono::system_clock::now(), state().colour.load(std::memory_order_relaxed));
  line.append(target).append(": ").append(message);
  for (const auto& [name, value] : fields) {
    line.append(" ").append(name).append("=");
    append_value(line, value);
  }
  line.push_back('\n');
  console().push(line);
}

void print_line(std::string_view text) {
  std::string line(text);
  line.push_back('\n');
  console().push(line);
}

}  // namespace zov::log
