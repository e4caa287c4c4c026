/*
 * Condenses a worker's error log into one short reason. The tail of the file is read, its last
 * line with text picked, a leading tag dropped, and the rest made UTF-8 and cut to size. A log
 * that cannot be opened or holds only blanks yields an empty reason, which becomes the exit status
 * text.
 */
#include "apps/start_failure.hpp"

#include <fstream>

#include "zov/core/text.hpp"
#include "zov/core/utf8.hpp"

namespace zov::server {
namespace {

constexpr std::streamoff kTailBytes = 64 * 1024;
constexpr std::size_t kReasonBytes = 1000;
constexpr std::size_t kTagBytes = 64;

std::string log_tail(const std::filesystem::path& path) {
  // Opened at its end, so tellg gives the size.
  std::ifstream file(path, std::ios::binary | std::ios::ate);
  if (!file) return {};
  const std::streamoff size = file.tellg();
  const std::streamoff start = size > kTailBytes ? size - kTailBytes : 0;
  file.seekg(start);
  std::string tail(static_cast<std::size_t>(size - start), '\0');
  file.read(tail.data(), static_cast<std::streamsize>(tail.size()));
  // A read may come up short, for example when the log shrank meanwhile; the unread zero bytes are
  // cut off.
  tail.resize(static_cast<std::size_t>(file.gcount()));
  return tail;
}

// "first\nboom\r\n\n" gives "boom": trailing blanks go first, then the text after the last newline
// is taken.
std::string_view last_line(std::string_view text) {
  while (!text.empty()) {
    const std::size_t end = text.find_last_not_of(" \t\r\n");
    if (end == std::string_view::npos) return {};
    text = text.substr(0, end + 1);
    const std::size_t newline = text.rfind('\n');
    std::string_view line = trim(newline == std::string_view::npos ? text : text.substr(newline + 1));
    if (!line.empty()) return line;
    text = text.substr(0, newline == std::string_view::npos ? 0 : newline);
  }
  return {};
}

// "[code-zov-worker] native Python import: ..." says its reason after the tag.
std::string_view without_tag(std::string_view line) {
  if (!line.starts_with('[')) return line;
  const std::size_t close = line.find("] ");
  if (close == std::string_view::npos || close > kTagBytes) return line;
  const std::string_view rest = trim(line.substr(close + 2));
  // A line that is nothing but a tag is kept, so the reason does not end up empty.
  return rest.empty() ? line : rest;
}

}  // namespace

std::string start_failure_reason(const std::filesystem::path& stderr_log, int exit_code) {
  // The views point into the string log_tail returns, which lives until the end of this statement,
  // so the whole chain has to stay in one expression.
  std::string reason = utf8_lossy(without_tag(last_line(log_tail(stderr_log))));
  if (reason.empty()) return "the worker exited with status " + std::to_string(exit_code) + " before it was ready";
  if (reason.size() > kReasonBytes) {
    // Steps back to the start of a character: if one fills bytes 999 to 1001, byte 1000 is a
    // continuation byte, end becomes 999 and the character is dropped whole.
    std::size_t end = kReasonBytes;
    while (end > 0 && (static_cast<unsigned char>(reason[end]) & 0xC0) == 0x80) --end;
    reason.resize(end);
  }
  return reason;
}

}  // namespace zov::server
