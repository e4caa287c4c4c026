#include "framework_services/fs/fs_mutations.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>

#include "core/zov_paths.hpp"
#include "request_types/reply.hpp"
#include "zov/core/fd.hpp"
#include "zov/core/paths.hpp"
#include "zov/core/text.hpp"
#include "zov/core/utf8.hpp"

namespace zov::server::files {
namespace {

namespace stdfs = std::filesystem;

constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;

FsError last_error() { return FsError::os(errno); }

FsResult<Fd> open_directory(const stdfs::path& path) {
  Fd fd(::open(path.c_str(), kDirFlags));
  if (!fd.valid()) return std::unexpected(last_error());
  return fd;
}

// The directory that holds `path`, and the name of `path` in it.
struct Placed {
  Fd parent;
  std::string name;
};

FsResult<Placed> open_parent(const stdfs::path& path) {
  auto parent = open_directory(path.has_parent_path() ? path.parent_path() : stdfs::path("/"));
  if (!parent) return std::unexpected(parent.error());
  return Placed{std::move(*parent), path.filename().native()};
}

// The names in an open directory, "." and ".." left out. The directory is read to its end first,
// so removing entries cannot make the reading skip any.
FsResult<std::vector<std::string>> child_names(int dir_fd) {
  const int copy = ::dup(dir_fd);
  if (copy < 0) return std::unexpected(last_error());
  DIR* dir = ::fdopendir(copy);
  if (!dir) {
    const int err = errno;
    ::close(copy);
    return std::unexpected(FsError::os(err));
  }
  ::rewinddir(dir);
  std::vector<std::string> names;
  for (;;) {
    errno = 0;
    dirent* entry = ::readdir(dir);
    if (!entry) break;
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  const int err = errno;
  ::closedir(dir);
  if (err != 0) return std::unexpected(FsError::os(err));
  return names;
}

FsResult<std::string> read_link_at(int dir_fd, const char* name) {
  std::string text(PATH_MAX, '\0');
  for (;;) {
    const ssize_t n = ::readlinkat(dir_fd, name, text.data(), text.size());
    if (n < 0) return std::unexpected(last_error());
    if (static_cast<std::size_t>(n) < text.size()) {
      text.resize(static_cast<std::size_t>(n));
      return text;
    }
    text.resize(text.size() * 2);
  }
}

// A copy source opened without blocking (a FIFO would hold the thread) and checked to be a
// regular file (a device would never end).
FsResult<Fd> open_regular_source(int dir_fd, const char* name, bool follow, const stdfs::path& shown) {
  Fd fd(::openat(dir_fd, name, O_RDONLY | O_NONBLOCK | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW)));
  if (!fd.valid()) return std::unexpected(last_error());
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(last_error());
  if (!S_ISREG(st.st_mode)) return std::unexpected(FsError::invalid_input("not a regular file: " + path_to_lossy_string(shown)));
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return std::unexpected(last_error());
  return fd;
}

FsResult<void> copy_contents(int from, int to) {
  bool ranged = true;
  std::array<char, 128 * 1024> buffer{};
  for (;;) {
    if (ranged) {
      const ssize_t n = ::copy_file_range(from, nullptr, to, nullptr, std::size_t{1} << 30, 0);
      if (n > 0) continue;
      if (n == 0) return {};
      if (errno == EINTR) continue;
      if (errno != EXDEV && errno != ENOSYS && errno != EINVAL && errno != EOPNOTSUPP) return std::unexpected(last_error());
      ranged = false;
    }
    const ssize_t n = ::read(from, buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_error());
    }
    if (n == 0) return {};
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = ::write(to, buffer.data() + done, static_cast<std::size_t>(n - done));
      if (w < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(last_error());
      }
      done += w;
    }
  }
}

// Creates `name` in `dst_dir` exclusively (never through a link) with the content and permission
// bits of the open regular file `source`.
FsResult<void> copy_file_into(const Fd& source, int dst_dir, const char* name) {
  struct stat st {};
  if (::fstat(source.get(), &st) != 0) return std::unexpected(last_error());
  const mode_t bits = st.st_mode & 07777;
  Fd target(::openat(dst_dir, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, bits & 0777));
  if (!target.valid()) return std::unexpected(last_error());
  if (auto copied = copy_contents(source.get(), target.get()); !copied) return copied;
  if (::fchmod(target.get(), bits) != 0) return std::unexpected(last_error());
  return {};
}

enum class EntryType { directory, file, symlink, other };

FsResult<EntryType> entry_type(int dir_fd, const char* name) {
  struct stat st {};
  if (::fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return std::unexpected(last_error());
  if (S_ISDIR(st.st_mode)) return EntryType::directory;
  if (S_ISREG(st.st_mode)) return EntryType::file;
  if (S_ISLNK(st.st_mode)) return EntryType::symlink;
  return EntryType::other;
}

// Copies the open directory `source` to the new directory `name` in `dst_parent`.
FsResult<void> copy_tree_at(const Fd& source, int dst_parent, const std::string& name, LinkCopy links,
                            const stdfs::path& shown) {
  if (::mkdirat(dst_parent, name.c_str(), 0777) != 0) return std::unexpected(last_error());
  Fd target(::openat(dst_parent, name.c_str(), kDirFlags | O_NOFOLLOW));
  if (!target.valid()) return std::unexpected(last_error());
  auto names = child_names(source.get());
  if (!names) return std::unexpected(names.error());
  for (const auto& child : *names) {
    const char* c = child.c_str();
    const stdfs::path child_shown = shown / child;
    auto type = entry_type(source.get(), c);
    if (!type) return std::unexpected(type.error());
    FsResult<void> step;
    if (*type == EntryType::directory) {
      Fd sub(::openat(source.get(), c, kDirFlags | O_NOFOLLOW));
      if (!sub.valid()) return std::unexpected(last_error());
      step = copy_tree_at(sub, target.get(), child, links, child_shown);
    } else if (*type == EntryType::symlink && links == LinkCopy::as_link) {
      auto text = read_link_at(source.get(), c);
      if (!text) return std::unexpected(text.error());
      if (::symlinkat(text->c_str(), target.get(), c) != 0) return std::unexpected(last_error());
    } else if (*type == EntryType::other) {
      return std::unexpected(FsError::invalid_input("not a regular file: " + path_to_lossy_string(child_shown)));
    } else {
      auto file = open_regular_source(source.get(), c, *type == EntryType::symlink, child_shown);
      if (!file) return std::unexpected(file.error());
      step = copy_file_into(*file, target.get(), c);
    }
    if (!step) return step;
  }
  return {};
}

// Removes `name` in `dir_fd`; a directory with everything below it, walked by descriptors, so a
// folder swapped for a link meanwhile is unlinked and never followed.
FsResult<void> remove_at(int dir_fd, const std::string& name) {
  const char* n = name.c_str();
  auto type = entry_type(dir_fd, n);
  if (!type) return std::unexpected(type.error());
  if (*type != EntryType::directory) {
    if (::unlinkat(dir_fd, n, 0) != 0) return std::unexpected(last_error());
    return {};
  }
  Fd dir(::openat(dir_fd, n, kDirFlags | O_NOFOLLOW));
  if (!dir.valid()) {
    if (errno != ELOOP && errno != ENOTDIR) return std::unexpected(last_error());
    if (::unlinkat(dir_fd, n, 0) != 0) return std::unexpected(last_error());
    return {};
  }
  auto names = child_names(dir.get());
  if (!names) return std::unexpected(names.error());
  for (const auto& child : *names)
    if (auto removed = remove_at(dir.get(), child); !removed) return removed;
  if (::unlinkat(dir_fd, n, AT_REMOVEDIR) != 0) return std::unexpected(last_error());
  return {};
}

std::optional<stdfs::path> real_path(const stdfs::path& path) {
  char buffer[PATH_MAX];
  if (!::realpath(path.c_str(), buffer)) return std::nullopt;
  return stdfs::path(buffer);
}

// Steps 1 to 4 of a copy or a move: the existing source, the destination directory and the new
// target, which must not exist and must not lie inside a source directory.
struct CopyPlan {
  stdfs::path root;
  stdfs::path source;
  stdfs::path target;
};

FsResult<CopyPlan> plan_copy(const records::FsMutationRequest& request) {
  auto root = resolve_fs_root(request.root);
  if (!root) return std::unexpected(root.error());
  auto source = resolve_move_source(*root, request);
  if (!source) return std::unexpected(source.error());
  if (auto exists = require_existing_path(*source); !exists) return std::unexpected(exists.error());
  auto destination = resolve_destination_dir(*root, request);
  if (!destination) return std::unexpected(destination.error());
  if (!source->has_filename()) return std::unexpected(FsError::invalid_input("source has no file name"));
  stdfs::path target = *destination / source->filename();
  if (auto absent = require_absent_path(target); !absent) return std::unexpected(absent.error());
  if (auto outside = check_target_outside_source(*source, target); !outside) return std::unexpected(outside.error());
  // The same through links: a destination that resolves into the source directory.
  const auto real_source = real_path(*source);
  const auto real_destination = real_path(*destination);
  if (real_source && real_destination && files::is_directory(*real_source) && is_within(*real_source, *real_destination)) {
    return std::unexpected(FsError::invalid_input("destination is inside the source: " + path_to_lossy_string(target)));
  }
  return CopyPlan{std::move(*root), std::move(*source), std::move(target)};
}

}  // namespace

Result<Json> FsMutationResult::to_reply() const {
  records::ReplyObjectBuilder out;
  Result<void> step = out.write_field("dto", "FsMutationResult");
  if (step) step = out.write_field("version", std::uint16_t{1});
  if (step) step = out.write_field("root", root);
  if (step) step = out.write_field("projectGeneration", project_generation);
  if (step) step = out.write_field("operation", operation);
  if (step) step = out.write_field("ok", true);
  if (step) step = out.write_field("changedPaths", changed_paths);
  if (step) step = out.write_field("absolutePaths", absolute_paths);
  if (!step) return std::unexpected(std::move(step.error()));
  return std::move(out).finish();
}

Result<Json> write_fs_mutation_result(const FsMutationResult& result) { return result.to_reply(); }

FsResult<stdfs::path> resolve_move_source(const stdfs::path& root, const records::FsMutationRequest& request) {
  const auto& candidate = request.source_text();
  if (!request.allow_source_outside_root) return resolve_fs_mutation_target(root, candidate);
  const std::string_view text = candidate ? trim(*candidate) : std::string_view{};
  if (text.empty()) return std::unexpected(FsError::invalid_input("source is required"));
  if (text.find('\0') != std::string_view::npos) return std::unexpected(FsError::invalid_input("path must not contain NUL"));
  return normalize_absolute_path(resolve_user_path(text, home_directory()));
}

FsResult<stdfs::path> resolve_destination_dir(const stdfs::path& root, const records::FsMutationRequest& request) {
  auto destination = resolve_fs_path(root, request.destination_text(), ".");
  if (!destination) return destination;
  if (!files::is_directory(*destination)) return std::unexpected(FsError::invalid_input("destination is not a directory"));
  return destination;
}

FsResult<void> check_target_outside_source(const stdfs::path& source, const stdfs::path& target) {
  if (is_within(source, target)) {
    return std::unexpected(FsError::invalid_input("destination is inside the source: " + path_to_lossy_string(target)));
  }
  return {};
}

FsMutationResult build_fs_mutation_result(const stdfs::path& root, std::optional<std::uint64_t> generation,
                                          std::string operation, const std::vector<stdfs::path>& paths) {
  FsMutationResult out;
  out.root = path_to_lossy_string(root);
  out.project_generation = generation;
  out.operation = std::move(operation);
  for (const auto& path : paths) {
    const stdfs::path absolute = normalize_absolute_path(path);
    out.absolute_paths.push_back(path_to_lossy_string(absolute));
    if (auto relative = relative_text(root, absolute)) out.changed_paths.push_back(utf8_lossy(*relative));
  }
  return out;
}

FsResult<void> copy_path(const stdfs::path& source, const stdfs::path& target, LinkCopy links) {
  const bool follow = links == LinkCopy::content;
  struct stat st {};
  if ((follow ? ::stat(source.c_str(), &st) : ::lstat(source.c_str(), &st)) != 0) return std::unexpected(last_error());
  auto placed = open_parent(target);
  if (!placed) return std::unexpected(placed.error());
  const int dst = placed->parent.get();
  const char* name = placed->name.c_str();
  if (S_ISDIR(st.st_mode)) {
    Fd dir(::open(source.c_str(), kDirFlags | (follow ? 0 : O_NOFOLLOW)));
    if (!dir.valid()) return std::unexpected(last_error());
    return copy_tree_at(dir, dst, placed->name, links, source);
  }
  if (S_ISLNK(st.st_mode)) {
    auto text = read_link_at(AT_FDCWD, source.c_str());
    if (!text) return std::unexpected(text.error());
    if (::symlinkat(text->c_str(), dst, name) != 0) return std::unexpected(last_error());
    return {};
  }
  auto file = open_regular_source(AT_FDCWD, source.c_str(), follow, source);
  if (!file) return std::unexpected(file.error());
  return copy_file_into(*file, dst, name);
}

FsResult<void> remove_path(const stdfs::path& path) {
  if (!path.has_filename()) return std::unexpected(FsError::os(EBUSY));
  auto placed = open_parent(path);
  if (!placed) return std::unexpected(placed.error());
  return remove_at(placed->parent.get(), placed->name);
}

FsResult<void> move_path(const stdfs::path& source, const stdfs::path& target) {
  if (::renameat2(AT_FDCWD, source.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) return {};
  // A newcomer at the target is not replaced, and the copy below would meet it as well.
  if (errno == EEXIST) return std::unexpected(last_error());
  // The source goes only once its copy is complete; a failed copy leaves it whole.
  if (auto copied = copy_path(source, target, LinkCopy::as_link); !copied) return copied;
  return remove_path(source);
}

FsResult<FsMutationResult> fs_copy(const records::FsMutationRequest& request) {
  auto plan = plan_copy(request);
  if (!plan) return std::unexpected(plan.error());
  if (auto copied = copy_path(plan->source, plan->target, LinkCopy::content); !copied) return std::unexpected(copied.error());
  return build_fs_mutation_result(plan->root, request.project_generation, "copy", {plan->target});
}

FsResult<FsMutationResult> fs_move(const records::FsMutationRequest& request) {
  auto plan = plan_copy(request);
  if (!plan) return std::unexpected(plan.error());
  if (auto moved = move_path(plan->source, plan->target); !moved) return std::unexpected(moved.error());
  return build_fs_mutation_result(plan->root, request.project_generation, "move", {plan->source, plan->target});
}

namespace {

// Steps 1 to 4 of creating a file or a directory: the parent, the name and the absent target.
FsResult<std::pair<stdfs::path, stdfs::path>> plan_creation(const records::FsMutationRequest& request) {
  auto root = resolve_fs_root(request.root);
  if (!root) return std::unexpected(root.error());
  auto parent = resolve_fs_path(*root, request.parent_text(), ".");
  if (!parent) return std::unexpected(parent.error());
  if (!files::is_directory(*parent)) return std::unexpected(FsError::invalid_input("parent is not a directory"));
  auto name = validate_entry_name(request.name);
  if (!name) return std::unexpected(name.error());
  stdfs::path target = *parent / *name;
  if (auto absent = require_absent_path(target); !absent) return std::unexpected(absent.error());
  return std::pair{std::move(*root), std::move(target)};
}

}  // namespace

FsResult<FsMutationResult> fs_create_file(const records::FsMutationRequest& request) {
  auto plan = plan_creation(request);
  if (!plan) return std::unexpected(plan.error());
  Fd file(::open(plan->second.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
  if (!file.valid()) return std::unexpected(last_error());
  return build_fs_mutation_result(plan->first, request.project_generation, "createFile", {plan->second});
}

FsResult<FsMutationResult> fs_create_directory(const records::FsMutationRequest& request) {
  auto plan = plan_creation(request);
  if (!plan) return std::unexpected(plan.error());
  if (::mkdir(plan->second.c_str(), 0777) != 0) return std::unexpected(last_error());
  return build_fs_mutation_result(plan->first, request.project_generation, "createDirectory", {plan->second});
}

FsResult<FsMutationResult> fs_delete(const records::FsMutationRequest& request) {
  auto root = resolve_fs_root(request.root);
  if (!root) return std::unexpected(root.error());
  auto target = resolve_fs_mutation_target(*root, request.path);
  if (!target) return std::unexpected(target.error());
  if (auto exists = require_existing_path(*target); !exists) return std::unexpected(exists.error());
  if (auto removed = remove_path(*target); !removed) return std::unexpected(removed.error());
  return build_fs_mutation_result(*root, request.project_generation, "delete", {*target});
}

FsResult<FsMutationResult> fs_rename(const records::FsMutationRequest& request) {
  auto root = resolve_fs_root(request.root);
  if (!root) return std::unexpected(root.error());
  auto target = resolve_fs_mutation_target(*root, request.path);
  if (!target) return std::unexpected(target.error());
  if (auto exists = require_existing_path(*target); !exists) return std::unexpected(exists.error());
  auto name = validate_entry_name(request.new_name_text());
  if (!name) return std::unexpected(name.error());
  if (!target->has_filename() || *target == target->root_path()) {
    return std::unexpected(FsError::invalid_input("path has no parent"));
  }
  const stdfs::path renamed = target->parent_path() / *name;
  if (auto absent = require_absent_path(renamed); !absent) return std::unexpected(absent.error());
  if (::renameat2(AT_FDCWD, target->c_str(), AT_FDCWD, renamed.c_str(), RENAME_NOREPLACE) != 0) {
    return std::unexpected(last_error());
  }
  return build_fs_mutation_result(*root, request.project_generation, "rename", {*target, renamed});
}

}  // namespace zov::server::files
