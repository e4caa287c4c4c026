#include "framework_services/text_edits/disk_edits.hpp"

#include <fcntl.h>
#include <unistd.h>

#include "request_types/reply.hpp"
#include "zov/core/durable_file.hpp"

namespace zov::server::text_edits {
namespace {

std::unexpected<TextEditCode> refuse(TextEditCode code) { return std::unexpected(code); }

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
  auto edit = records::apply_text_edits(before->content, request.expected_sha256, request.edits);
  if (!edit) return std::unexpected(edit.error());
  DiskEditsResult result{request.path, std::move(*edit), true};
  if (!result.edit.changed) return result;

  const int dir = target->dir.get();
  auto staged = StagedFile::create(dir, target->path.parent_path(), 0600);
  if (!staged) return refuse(TextEditCode::io);
  if (!staged->write(result.edit.content) || !staged->set_mode(before->identity.mode & 07777) || !staged->sync()) {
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
