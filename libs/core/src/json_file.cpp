/*
 * Saves JSON files through write_file_atomic and removes the temporary files that interrupted
 * saves leave behind. Both halves rest on the same name pattern: the prefix and suffix handed to
 * the writer are the ones is_temp_name looks for.
 */
#include "zov/core/json_file.hpp"

#include <algorithm>
#include <cctype>
#include <string_view>

#include "zov/core/durable_file.hpp"
#include "zov/core/os_error.hpp"
#include "zov/core/paths.hpp"
#include "zov/core/private_files.hpp"

namespace zov {
namespace {

constexpr std::string_view kTempPrefix = ".zov-json-";
constexpr std::string_view kTempSuffix = ".tmp";
// Must equal the number of characters random_alphanumerics produces in durable_file.cpp; otherwise
// leftovers would no longer be recognized.
constexpr std::size_t kTempRandomChars = 6;

bool is_temp_name(std::string_view name) {
  // The exact length is checked first, so the prefix and suffix can't overlap and the middle part
  // is complete.
  if (name.size() != kTempPrefix.size() + kTempRandomChars + kTempSuffix.size()) return false;
  if (!name.starts_with(kTempPrefix) || !name.ends_with(kTempSuffix)) return false;
  const auto middle = name.substr(kTempPrefix.size(), kTempRandomChars);
  // Taken as unsigned char because isalnum is undefined for negative values, which plain char can
  // give.
  return std::all_of(middle.begin(), middle.end(), [](unsigned char c) { return std::isalnum(c) != 0; });
}

}  // namespace

Result<void> write_json_text_atomic(const std::filesystem::path& target, const std::string& text) {
  if (target.has_parent_path()) {
    if (const int error = create_private_directories(target.parent_path()); error != 0)
      return fail("failed to create " + path_to_lossy_string(target.parent_path()), os_error(error));
  }
  // Mode 0600 leaves the file readable and writable by its owner alone.
  return write_file_atomic(target, text,
                           AtomicWriteOptions{.mode = 0600, .naming = {.prefix = std::string(kTempPrefix), .suffix = std::string(kTempSuffix)}});
}

Result<void> write_json_file_atomic(const std::filesystem::path& target, const Json& value) {
  return write_json_text_atomic(target, to_pretty(value));
}

Result<void> write_json_file_atomic(const std::filesystem::path& target, const OrderedJson& value) {
  return write_json_text_atomic(target, to_pretty(value));
}

// Pass a start time no later than the first write of this process, so its own unfinished files are
// spared.
std::size_t remove_json_write_leftovers(const std::filesystem::path& dir, std::chrono::system_clock::time_point started) {
  return remove_write_leftovers(dir, is_temp_name, started);
}

}  // namespace zov
