#include "zov/http/conditional.hpp"

#include <cstdio>

namespace zov::http {
namespace {

// FNV-1a over the stamp's fields: the tag names the stamp without showing the inode and times.
std::uint64_t stamp_hash(const FileStamp& stamp) {
  std::uint64_t hash = 14695981039346656037ULL;
  auto mix = [&](std::uint64_t value) {
    for (int i = 0; i < 8; ++i, value >>= 8) {
      hash ^= value & 0xff;
      hash *= 1099511628211ULL;
    }
  };
  mix(static_cast<std::uint64_t>(stamp.device));
  mix(static_cast<std::uint64_t>(stamp.inode));
  mix(static_cast<std::uint64_t>(stamp.mtime_ns));
  mix(static_cast<std::uint64_t>(stamp.ctime_ns));
  return hash;
}

bool is_space(char c) { return c == ' ' || c == '\t'; }

// The opaque part of a tag: its quoted text with the quotes.
std::string_view opaque(std::string_view tag) { return tag.starts_with("W/") ? tag.substr(2) : tag; }

}  // namespace

std::optional<std::string> file_entity_tag(const FileStamp& stamp, std::int64_t now_ns) {
  if (!stamp_settled(stamp, now_ns)) return std::nullopt;
  char tag[48];
  const int n = std::snprintf(tag, sizeof tag, "W/\"%llx-%016llx\"", static_cast<unsigned long long>(stamp.size),
                              static_cast<unsigned long long>(stamp_hash(stamp)));
  return std::string(tag, static_cast<std::size_t>(n));
}

bool is_not_modified(const Headers& request_headers, std::string_view tag) {
  const std::string_view wanted = opaque(tag);
  for (std::string_view list : request_headers.get_all("If-None-Match")) {
    // Elements are "*" or tags, separated by commas; a tag's quoted text may hold commas itself.
    std::size_t at = 0;
    while (at < list.size()) {
      if (is_space(list[at]) || list[at] == ',') {
        ++at;
        continue;
      }
      if (list[at] == '*') return true;
      std::size_t start = at;
      if (list.substr(at).starts_with("W/")) at += 2;
      if (at >= list.size() || list[at] != '"') break;  // not a tag: the rest of the field is ignored
      const auto close = list.find('"', at + 1);
      if (close == std::string_view::npos) break;
      if (opaque(list.substr(start, close + 1 - start)) == wanted) return true;
      at = close + 1;
    }
  }
  return false;
}

Response not_modified(std::string tag) {
  Response response = Response::empty(304);
  response.headers.set("ETag", std::move(tag));
  return response;
}

}  // namespace zov::http
