#pragma once
// A glob expander over the file system, component by component: `*` and `?` within one name
// (leading dots included), `[...]` classes, and a whole component `**` for any number of directories.

#include <filesystem>
#include <string_view>
#include <vector>

#include "zov/core/error.hpp"

namespace zov::server {

struct GlobFailure {
  enum class Kind { bad_pattern, unreadable } kind;
  Error error;
};

// Every existing path the pattern matches, files and directories alike, in no promised order.
std::expected<std::vector<std::filesystem::path>, GlobFailure> expand_glob(std::string_view pattern);

}  // namespace zov::server
