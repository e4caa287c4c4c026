/*
 * Measures a push to a local repository by watching its pack directory. The names present at
 * creation are the baseline, so the object must be made before the push starts; the first pack
 * file outside that baseline is then taken as the push's own and its size polled.
 */
#include "framework_services/git_provider/remote/pushed_pack.hpp"

#include <algorithm>
#include <string_view>
#include <system_error>

#include "framework_services/git_provider/git_handles.hpp"
#include "zov/url/form.hpp"

namespace zov::server::git {
namespace {

namespace fs = std::filesystem;

// The directory libgit2's local transport reads `url` as, or none when it picks a network
// transport: a file URL, or a path to an existing directory.
std::optional<fs::path> local_path(std::string_view url) {
  constexpr std::string_view kFile = "file://";
  if (url.starts_with(kFile)) {
    url.remove_prefix(kFile.size());
    if (url.starts_with("localhost/")) url.remove_prefix(std::string_view("localhost").size());
    if (!url.starts_with('/')) return std::nullopt;
    return fs::path(url::percent_decode(url));
  }
  std::error_code ec;
  if (url.empty() || !fs::is_directory(fs::path(url), ec)) return std::nullopt;
  return fs::path(url);
}

// A pack the indexer writes: its temporary file ("pack_git2_…"), then "pack-<id>.pack".
bool is_pack_file(const std::string& name) {
  return name.starts_with("pack_git2_") || (name.starts_with("pack-") && name.ends_with(".pack"));
}

std::set<std::string> pack_names(const fs::path& dir) {
  std::set<std::string> names;
  std::error_code ec;
  // A missing or unreadable directory yields an empty set or the names read so far, not an
  // exception.
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (is_pack_file(name)) names.insert(std::move(name));
  }
  return names;
}

}  // namespace

std::optional<PushedPack> PushedPack::of_remote(git_remote* remote) {
  const char* url = git_remote_pushurl(remote);
  if (url == nullptr) url = git_remote_url(remote);
  if (url == nullptr) return std::nullopt;
  const auto path = local_path(url);
  if (!path) return std::nullopt;
  git_repository* raw = nullptr;
  if (git_repository_open(&raw, path->c_str()) != 0) {
    git_error_clear();
    return std::nullopt;
  }
  RepositoryHandle repo(raw);
  // Linked worktrees share one object store, which lies under the common directory and not the
  // worktree's own.
  fs::path dir = fs::path(git_repository_commondir(repo.get())) / "objects" / "pack";
  auto before = pack_names(dir);
  return PushedPack(std::move(dir), std::move(before));
}

std::optional<std::uint64_t> PushedPack::size_of_written() {
  std::error_code ec;
  // The path found earlier is tried first, which saves a directory scan on each progress call.
  if (!written_.empty()) {
    const auto size = fs::file_size(written_, ec);
    if (!ec) return size;
    written_.clear();  // the temporary file took the pack's name
  }
  for (const auto& name : pack_names(dir_)) {
    if (before_.contains(name)) continue;
    const auto path = dir_ / name;
    const auto size = fs::file_size(path, ec);
    // A file can be renamed between the listing and this call, so it is skipped.
    if (ec) continue;
    written_ = path;
    return size;
  }
  return std::nullopt;
}

std::uint64_t PushedPack::bytes() {
  // Keeps the count from falling: sizes of 4096, none and 9000 report 4096, 4096 and 9000.
  if (const auto size = size_of_written()) last_ = std::max(last_, *size);
  return last_;
}

}  // namespace zov::server::git
