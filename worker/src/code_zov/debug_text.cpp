/*
 * Quotes text for messages by taking turns between a stretch of valid UTF-8, copied with special
 * characters escaped, and the invalid bytes after it, written in hex; lists are joined from items
 * quoted the same way.
 */
#include "code_zov/debug_text.hpp"

#include <cstdio>

#include "zov/core/utf8.hpp"

namespace zov::worker {

std::string debug_quoted(std::string_view bytes) {
  std::string out = "\"";
  while (!bytes.empty()) {
    auto error = find_utf8_error(bytes);
    const std::size_t valid = error ? error->valid_up_to : bytes.size();
    for (char c : bytes.substr(0, valid)) {
      // Plain char may be signed: bytes of multi-byte characters would then be negative and pass
      // for control characters below 0x20.
      const auto u = static_cast<unsigned char>(c);
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\0': out += "\\0"; break;
        default:
          if (u < 0x20 || u == 0x7f) {
            char escape[16];
            std::snprintf(escape, sizeof escape, "\\u{%x}", u);
            out += escape;
          } else {
            out.push_back(c);
          }
      }
    }
    if (!error) break;
    // Without an error length all remaining bytes are bad: for "a" followed by E2 82, `valid` is 1
    // and `bad` is 2, giving a\xE2\x82.
    const std::size_t bad = error->error_len.value_or(bytes.size() - valid);
    for (char c : bytes.substr(valid, bad)) {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\x%02X", static_cast<unsigned char>(c));
      out += escape;
    }
    bytes.remove_prefix(valid + bad);
  }
  return out + "\"";
}

std::string debug_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) out += (i > 0 ? ", " : "") + debug_quoted(items[i]);
  return out + "]";
}

}  // namespace zov::worker
