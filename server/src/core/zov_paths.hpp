#pragma once
// The server's directory roots, resolved from the environment on every use (nothing cached; only the
// runtime directory is made, by own_runtime_dir).

#include <filesystem>
#include <optional>
#include <string>

#include "zov/core/error.hpp"

namespace zov::server {

struct ZovPaths {
  std::filesystem::path cache_dir;
  std::filesystem::path data_dir;
  std::filesystem::path config_dir;
  std::filesystem::path runtime_dir;
};

// Fails with "<NAME> must be an absolute path: <path>" for the first root that cannot be resolved.
Result<ZovPaths> resolve_server_paths();

// The runtime directory, made (each missing folder 0700) when missing: a real folder of this user's
// that nobody else can write to, so nobody else can put a file of theirs in it or move this user's.
// Nothing may be written into one that is not.
Result<std::filesystem::path> own_runtime_dir();

// Each fails with "invalid ZOV path configuration: " + the resolution message.
Result<std::filesystem::path> zov_data_dir();
Result<std::filesystem::path> zov_config_dir();

struct VelmorShellsDirs {
  std::filesystem::path base_dir;
  std::optional<std::string> repo_fingerprint;
  // The one runtime whose records are read; every runtime of the fingerprint when absent.
  std::optional<std::string> runtime_id;
};

Result<VelmorShellsDirs> velmor_shells_dirs();

// A path as a user typed it, against `base` (the home directory): "~" and "~/x" name the base and
// below it, absolute paths stay, anything else is joined onto the base. Not normalised.
std::filesystem::path resolve_user_path(std::string_view text, const std::filesystem::path& base);

// Absolute (joined onto the current directory, or "." when that cannot be read) and without "." or
// ".." components; ".." never climbs above the top. Purely lexical.
std::filesystem::path normalize_absolute_path(const std::filesystem::path& path);

}  // namespace zov::server
