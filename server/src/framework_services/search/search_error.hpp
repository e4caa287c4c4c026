#pragma once
// The error of every search operation (file and content search, benchmark, changes view). The
// pipe turns each kind into its `search.` code.

#include <expected>
#include <string>

namespace zov::server::search {

struct SearchError {
  enum class Kind { missing_root, invalid_root, invalid_pattern, invalid_regex, invalid_request, cancelled, io, failed };
  Kind kind;
  std::string message;  // empty for missing_root and cancelled

  static SearchError missing_root() { return {Kind::missing_root, {}}; }
  static SearchError invalid_root(std::string m) { return {Kind::invalid_root, std::move(m)}; }
  static SearchError invalid_pattern(std::string m) { return {Kind::invalid_pattern, std::move(m)}; }
  static SearchError invalid_regex(std::string m) { return {Kind::invalid_regex, std::move(m)}; }
  static SearchError invalid_request(std::string m) { return {Kind::invalid_request, std::move(m)}; }
  static SearchError cancelled() { return {Kind::cancelled, {}}; }
  static SearchError io(std::string m) { return {Kind::io, std::move(m)}; }
  static SearchError failed(std::string m) { return {Kind::failed, std::move(m)}; }

  friend bool operator==(const SearchError&, const SearchError&) = default;
};

template <class T>
using SearchResult = std::expected<T, SearchError>;

}  // namespace zov::server::search
