#pragma once
// Path helpers for confinement checks and for showing paths to people.

#include <filesystem>
#include <string>

namespace zov {

// The native bytes of the path as UTF-8, invalid sequences replaced by U+FFFD.
std::string path_to_lossy_string(const std::filesystem::path& path);

// Whether `candidate` is `root` or lies beneath it, compared name by name ("/a/bc" is not
// within "/a/b"). Both must already be absolute and lexically normal; an empty root contains nothing.
bool is_within(const std::filesystem::path& root, const std::filesystem::path& candidate);

}  // namespace zov
