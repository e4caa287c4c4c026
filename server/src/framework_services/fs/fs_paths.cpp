/*
 * Turns the root and path texts of a request into absolute, cleaned paths and refuses those that
 * fall outside the root. Texts are trimmed, checked for NUL, expanded and cleaned before they are
 * compared, so the comparison sees the final form. A few helpers do look at the disk, through
 * stat, which follows links.
 */
#include "framework_services/fs/fs_paths.hpp"

#include <sys/stat.h>

#include "core/zov_paths.hpp"
#include "zov/core/env.hpp"
#include "zov/core/paths.hpp"
#include "zov/core/text.hpp"

namespace zov::server::files {
namespace {

namespace stdfs = std::filesystem;

bool holds_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

FsError nul_refused(std::string_view what) { return FsError::invalid_input(std::string(what) + " must not contain NUL"); }

// Says which texts do not depend on the root. A text such as "~bob" is not among them and is taken
// as relative to the root.
bool names_home(std::string_view text) { return text.starts_with('/') || text == "~" || text.starts_with("~/"); }

}  // namespace

stdfs::path home_directory() {
  auto home = env_get("HOME");
  if (home.state == EnvValue::State::unset) return ".";
  return stdfs::path(home.value);
}

FsResult<stdfs::path> resolve_fs_root(const std::optional<std::string>& root) {
  std::string_view text = root ? trim(*root) : std::string_view{};
  if (holds_nul(text)) return std::unexpected(nul_refused("root"));
  if (text.empty()) text = "~";
  return normalize_absolute_path(resolve_user_path(text, home_directory()));
}

FsResult<stdfs::path> resolve_fs_path(const stdfs::path& root, const std::optional<std::string>& text,
                                      std::string_view fallback) {
  std::string_view chosen = text ? trim(*text) : std::string_view{};
  if (chosen.empty()) chosen = fallback;
  if (chosen.empty()) return std::unexpected(FsError::invalid_input("path is required"));
  if (holds_nul(chosen)) return std::unexpected(nul_refused("path"));
  // Cleaning comes before the check, so ".." cannot slip past it: under root /srv/app, "a/../b"
  // becomes /srv/app/b, while "../x" becomes /srv/x and is denied.
  auto path = normalize_absolute_path(resolve_user_path(chosen, names_home(chosen) ? home_directory() : root));
  if (!is_within(root, path)) return std::unexpected(FsError::access_denied());
  return path;
}

FsResult<stdfs::path> resolve_fs_mutation_target(const stdfs::path& root, const std::optional<std::string>& text) {
  auto path = resolve_fs_path(root, text, "");
  // Compared after cleaning, so "." and "a/.." are refused like the root's own path.
  if (path && *path == root) return std::unexpected(FsError::access_denied());
  return path;
}

FsResult<FsTarget> resolve_fs_target(const std::optional<std::string>& root, const std::optional<std::string>& path) {
  auto resolved = resolve_fs_root(root);
  if (!resolved) return std::unexpected(resolved.error());
  FsTarget out{std::move(*resolved), std::nullopt};
  const std::string_view text = path ? trim(*path) : std::string_view{};
  if (text.empty()) {
    out.target = out.root;
    return out;
  }
  auto target = resolve_fs_path(out.root, path, "");
  if (target) {
    // Only a denied path leaves `target` empty; other errors, such as a NUL in the text, fail the
    // whole call.
    out.target = std::move(*target);
  } else if (target.error().kind != FsError::Kind::AccessDenied) {
    return std::unexpected(target.error());
  }
  return out;
}

FsResult<void> require_existing_path(const stdfs::path& path) {
  struct stat st {};
  // Any stat failure gives this answer, a folder without search permission included.
  if (::stat(path.c_str(), &st) != 0) return std::unexpected(FsError::io(IoKind::NotFound, "path does not exist"));
  return {};
}

FsResult<void> require_absent_path(const stdfs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return {};
  return std::unexpected(FsError::already_exists("path already exists: " + path_to_lossy_string(path)));
}

FsResult<std::string> validate_entry_name(const std::optional<std::string>& name) {
  const std::string_view trimmed = name ? trim(*name) : std::string_view{};
  if (trimmed.empty()) return std::unexpected(FsError::invalid_input("name is required"));
  if (holds_nul(trimmed)) return std::unexpected(nul_refused("name"));
  // A backslash is refused as well as a slash. Only the exact names "." and ".." are barred, so
  // "..." passes.
  if (trimmed.find_first_of("/\\") != std::string_view::npos || trimmed == "." || trimmed == "..") {
    return std::unexpected(FsError::invalid_input("name must be a single path segment"));
  }
  return std::string(trimmed);
}

bool is_directory(const stdfs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::optional<std::string> relative_text(const stdfs::path& root, const stdfs::path& path) {
  if (!is_within(root, path)) return std::nullopt;
  std::string out;
  auto it = path.begin();
  // Steps past as many components as the root has, not counting the empty one a trailing slash
  // leaves. With root /srv/app and path /srv/app/src/a.c it skips "/", "srv" and "app", and the
  // rest gives "src/a.c".
  for (auto r = root.begin(); r != root.end(); ++r)
    if (!r->empty()) ++it;
  for (; it != path.end(); ++it) {
    if (it->empty()) continue;
    if (!out.empty()) out += '/';
    out += it->native();
  }
  return out;
}

}  // namespace zov::server::files
