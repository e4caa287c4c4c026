/*
 * Walks the head byte by byte and keeps its state in members, so input may be split anywhere, even
 * inside a field name.
 */
#include "head_scan.hpp"

namespace zov::http {
namespace {

constexpr std::string_view kCookieField = "cookie:";

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

HeadScan::HeadScan(std::size_t request_line_bytes)
    : bytes_(request_line_bytes),
      outside_(request_line_bytes),
      line_(request_line_bytes > 0 ? Line::name : Line::request) {}

std::size_t HeadScan::feed(std::string_view bytes) {
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const char c = bytes[i];
    ++bytes_;
    if (line_ != Line::cookie) ++outside_;
    if (c == '\n') {
      ended_ = length_ == 0 && line_ != Line::request;
      if (ended_) return i + 1;
      line_ = Line::name;
      length_ = 0;
      matched_ = 0;
      continue;
    }
    if (c == '\r') continue;
    ++length_;
    if (line_ != Line::name) continue;
    // A continuation line begins with a blank, so it is never taken for a Cookie field.
    if (lower(c) != kCookieField[matched_]) {
      line_ = Line::other;
    } else if (++matched_ == kCookieField.size()) {
      line_ = Line::cookie;
      // The name was counted as outside while it was being matched, so its 7 bytes are taken back.
      // "Cookie: a=1" with CRLF thus adds 13 to bytes_ and nothing to outside_.
      outside_ -= kCookieField.size();
    }
  }
  return bytes.size();
}

}  // namespace zov::http
