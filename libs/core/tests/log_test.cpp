/*
 * Checks format_line against spdlog itself, so that spdlog's output decides what is right instead
 * of strings written out by hand. For each combination of level, time, text and colour, the test
 * has spdlog_line print the record through a real colour sink into a temporary file, reads the
 * bytes back and expects format_line to return exactly those.
 */
#include "zov/core/log.hpp"

#include <gtest/gtest.h>

#include <cstdio>

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/ansicolor_sink.h>

namespace zov::log {
namespace {

using std::chrono::system_clock;

// The console line as spdlog's colour console sink writes it with the log's pattern.
std::string spdlog_line(Level level, system_clock::time_point time, std::string_view text, bool colour) {
  // Indexed by the numeric value of Level, so the entries must stay in the order of its
  // enumerators.
  static constexpr spdlog::level::level_enum levels[] = {spdlog::level::trace, spdlog::level::debug,
                                                         spdlog::level::info, spdlog::level::warn,
                                                         spdlog::level::err};
  std::FILE* file = std::tmpfile();
  {
    spdlog::sinks::ansicolor_sink<spdlog::details::console_nullmutex> sink(
        file, colour ? spdlog::color_mode::always : spdlog::color_mode::never);
    sink.set_formatter(std::make_unique<spdlog::pattern_formatter>("%Y-%m-%dT%H:%M:%S.%fZ %^%-7l%$ %v",
                                                                   spdlog::pattern_time_type::utc));
    sink.log(spdlog::details::log_msg(time, {}, "zov", levels[static_cast<int>(level)],
                                      spdlog::string_view_t(text.data(), text.size())));
  }
  // The position after the write is the length of the line, so it has to be taken before the
  // rewind.
  std::string out(static_cast<std::size_t>(std::ftell(file)), '\0');
  std::rewind(file);
  EXPECT_EQ(std::fread(out.data(), 1, out.size(), file), out.size());
  std::fclose(file);
  return out;
}

TEST(log_line, is_the_console_line_of_spdlog_at_every_level_time_and_colour) {
  using namespace std::chrono;
  // The times exercise zero padding, a leap day and the cut to microseconds: one day plus 1 µs
  // ends in 00:00:00.000001Z, and 123456789 ns prints as .123456, not rounded up.
  const system_clock::time_point times[] = {
      system_clock::time_point{seconds(1)},
      system_clock::time_point{seconds(86400) + microseconds(1)},
      system_clock::time_point{sys_days{2024y / February / 29}} + 23h + 59min + 59s + microseconds(999999),
      system_clock::time_point{sys_days{2026y / December / 18}} + 2h + 33min + 41s + nanoseconds(123456789),
      system_clock::time_point{sys_days{1999y / January / 1}} + 10ms,
  };
  const std::string_view texts[] = {"", "zov_server: starting ZOV framework server bind_addresses=[\"127.0.0.1:1\"]",
                                    "zov_http: accept error: Invalid argument", "t: ünïcode ✓ tab\there"};
  for (const auto level : {Level::trace, Level::debug, Level::info, Level::warn, Level::error}) {
    for (const auto time : times) {
      for (const auto text : texts) {
        for (const bool colour : {false, true}) {
          const std::string expected = spdlog_line(level, time, text, colour);
          EXPECT_EQ(format_line(level, time, text, colour), expected);
        }
      }
    }
  }
}

}  // namespace
}  // namespace zov::log
