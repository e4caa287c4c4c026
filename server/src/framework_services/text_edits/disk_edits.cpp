#include "framework_services/text_edits/disk_edits.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include "request_types/reply.hpp"
#include "zov/core/crypto.hpp"
#include "zov/core/durable_file.hpp"

namespace zov::server::text_edits {
namespace {

bool same_directory(int a, int b) {
  struct stat sa {}, sb {};
  return ::fstat(a, &sa) == 0 && ::fstat(b, &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

// What a swap moved out from under the name is the file that was read: same inode, content and
// modification (a rename itself touches the change time).
bool swapped_out_is(int dir_fd, const std::string& name, const GuardedTextFile& expected) {
  auto seen = read_text_file_guarded(dir_fd, name);
  if (!seen) return false;
  const FileIdentity& a = seen->identity;
  const FileIdentity& b = expected.identity;
  return a.device == b.device && a.inode == b.inode && a.size == b.size && a.modified.tv_sec == b.modified.tv_sec &&
         a.modified.tv_nsec == b.modified.tv_nsec && seen->content == expected.content;
}

// Makes the file open as `fd` hold exactly `bytes`, synced.
bool overwrite(int fd, std::string_view bytes) {
  for (std::size_t at = 0; at < bytes.size();) {
    const ssize_t n = ::pwrite(fd, bytes.data() + at, bytes.size() - at, static_cast<off_t>(at));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    at += static_cast<std::size_t>(n);
  }
  return ::ftruncate(fd, static_cast<off_t>(bytes.size())) == 0 && ::fsync(fd) == 0;
}

// Named as the code app names the copies of its own in-place writes: its next write into the
// folder puts a copy left by a killed write back unless the file holds the new text (whose
// SHA-256 the name begins) or the copy's.
std::string copy_name(const std::string& name, std::string_view new_text) {
  return "." + name + "." + sha256_hex(new_text).substr(0, 16) + ".copy";
}

// A new owner-only file `name` holding `bytes`, it and its entry synced; removed on failure.
bool keep_copy(int dir_fd, const std::string& name, std::string_view bytes) {
  Fd fd(::openat(dir_fd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (fd.get() < 0) return false;
  if (!overwrite(fd.get(), bytes) || !sync_directory(dir_fd)) {
    ::unlinkat(dir_fd, name.c_str(), 0);
    return false;
  }
  return true;
}

// For a file whose owner or group a rename would change: the new text written into the file read
// as `before`, whose earlier text is kept as a copy until the new one is on disk and put back when
// the write fails. Whether the directory was synced after the copy went.
TextEditChecked<bool> write_in_place(int dir_fd, const std::string& name, const GuardedTextFile& before,
                                     const std::string& content) {
  Fd fd(::openat(dir_fd, name.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) return refuse(TextEditCode::io);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return refuse(TextEditCode::io);
  if (st.st_dev != before.identity.device || st.st_ino != before.identity.inode) {
    return refuse(TextEditCode::stale_content);
  }
  const std::string copy = copy_name(name, content);
  if (!keep_copy(dir_fd, copy, before.content)) return refuse(TextEditCode::io);
  const bool written = overwrite(fd.get(), content);
  // A file whose earlier text cannot be put back keeps its copy.
  if (written || overwrite(fd.get(), before.content)) ::unlinkat(dir_fd, copy.c_str(), 0);
  if (!written) return refuse(TextEditCode::io);
  return sync_directory(dir_fd).has_value();
}

}  // namespace

Result<Json> DiskEditsResult::to_reply() const {
  records::ReplyObjectBuilder builder;
  for (auto written : {builder.write_field("dto", "DiskEditsResult"), builder.write_field("version", std::uint16_t{1}),
                       builder.write_field("path", path), builder.write_field("edit", edit),
                       builder.write_field("directorySynced", directory_synced)}) {
    if (!written) return std::unexpected(written.error());
  }
  return std::move(builder).finish();
}

TextEditChecked<DiskEditsResult> apply_disk_text_edits(const records::DiskEditsRequest& request,
                                                       const DiskEditHooks& hooks) {
  if (auto contract = records::check_contract(request); !contract) return std::unexpected(contract.error());
  auto root = canonical_root(request.root);
  if (!root) return std::unexpected(root.error());
  auto target = resolve_path_inside_root(*root, request.path);
  if (!target) return std::unexpected(target.error());
  auto before = read_text_file_guarded(target->dir.get(), target->name);
  if (!before) return std::unexpected(before.error());
  if ((before->identity.mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0) return refuse(TextEditCode::io);
  if (::faccessat(target->dir.get(), target->name.c_str(), W_OK, AT_EACCESS | AT_SYMLINK_NOFOLLOW) != 0) {
    return refuse(TextEditCode::io);
  }
  auto edit = records::apply_text_edits(before->content, request.expected_sha256, request.edits);
  if (!edit) return std::unexpected(edit.error());
  DiskEditsResult result{request.path, std::move(*edit), true};
  if (!result.edit.changed) return result;

  const int dir = target->dir.get();
  auto created = StagedFile::create(dir, target->path.parent_path(), 0600);
  if (!created) return refuse(TextEditCode::io);
  std::optional<StagedFile> staged(std::move(*created));
  auto owned = staged->set_owner(before->identity.owner, before->identity.group);
  if (!owned) return refuse(TextEditCode::io);
  if (!*owned) {
    staged.reset();  // written in place instead
  } else if (!staged->write(result.edit.content) || !staged->set_mode(before->identity.mode & 07777) ||
             !staged->sync()) {
    return refuse(TextEditCode::io);
  }
  if (hooks.before_recheck) hooks.before_recheck();
  // The path must still lead to the same directory, and the file must be as it was read.
  auto again = resolve_path_inside_root(*root, request.path);
  if (!again) return std::unexpected(again.error());
  if (again->path != target->path || !same_directory(again->dir.get(), dir)) return refuse(TextEditCode::stale_content);
  auto after = read_text_file_guarded(again->dir.get(), again->name);
  if (!after) return std::unexpected(after.error());
  if (after->content != before->content || !same_file_identity(after->identity, before->identity)) {
    return refuse(TextEditCode::stale_content);
  }
  if (hooks.before_replace) hooks.before_replace();
  if (!staged) {
    auto synced = write_in_place(dir, target->name, *before, result.edit.content);
    if (!synced) return std::unexpected(synced.error());
    result.directory_synced = *synced;
    return result;
  }
  auto swapped = staged->exchange(target->name);
  if (!swapped) return refuse(TextEditCode::io);
  if (*swapped) {
    // A write that landed after the second read is in what was swapped out: swap back.
    if (!swapped_out_is(dir, staged->name(), *before)) {
      auto restored = staged->exchange(target->name);
      return refuse(restored && *restored ? TextEditCode::stale_content : TextEditCode::io);
    }
    // The staged name now holds the old file: gone before the directory is synced.
    ::unlinkat(dir, staged->name().c_str(), 0);
  } else if (!staged->replace(target->name)) {
    return refuse(TextEditCode::io);
  }
  result.directory_synced = sync_directory(dir).has_value();
  return result;
}

}  // namespace zov::server::text_edits
