#include "framework_services/git_provider/git_object_batch.hpp"

#include <git2/sys/mempack.h>
#include <git2/sys/odb_backend.h>
#include <openssl/evp.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>

namespace zov::server::git {
namespace {

// Above the loose and pack backends (priorities 1 and 2): every write comes here.
constexpr int kMemoryPriority = 999;

using WritepackHandle = GitHandle<git_odb_writepack, [](git_odb_writepack* pack) { pack->free(pack); }>;

void put_u32(std::string& out, std::uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((value >> shift) & 0xff));
}

// An entry's header: its type and size, four bits of the size first, then seven at a time.
void put_entry_header(std::string& out, git_object_t type, std::size_t size) {
  auto byte = static_cast<unsigned char>((static_cast<unsigned>(type) << 4) | (size & 0x0f));
  for (size >>= 4; size != 0; size >>= 7) {
    out.push_back(static_cast<char>(byte | 0x80));
    byte = static_cast<unsigned char>(size & 0x7f);
  }
  out.push_back(static_cast<char>(byte));
}

// The object's bytes as zlib compresses them at its fastest, as git writes loose objects.
bool put_compressed(std::string& out, const void* data, std::size_t size) {
  const std::size_t at = out.size();
  uLongf length = compressBound(size);
  out.resize(at + length);
  if (compress2(reinterpret_cast<Bytef*>(out.data() + at), &length, static_cast<const Bytef*>(data), size,
                Z_BEST_SPEED) != Z_OK) {
    return false;
  }
  out.resize(at + length);
  return true;
}

bool put_trailer(std::string& out) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  if (EVP_Digest(out.data(), out.size(), digest.data(), &length, EVP_sha1(), nullptr) != 1) return false;
  out.append(reinterpret_cast<const char*>(digest.data()), length);
  return true;
}

}  // namespace

GitResult<ObjectBatch> ObjectBatch::start(git_repository* repo) {
  git_odb* odb_raw = nullptr;
  if (git_repository_odb(&odb_raw, repo) != 0) return git_fail(git_failure());
  OdbHandle odb(odb_raw);
  git_odb_backend* memory = nullptr;
  if (git_mempack_new(&memory) != 0) return git_fail(git_failure());
  if (git_odb_add_backend(odb.get(), memory, kMemoryPriority) != 0) {
    memory->free(memory);
    return git_fail(git_failure());
  }
  return ObjectBatch(std::move(odb), memory);
}

void ObjectBatch::keep(const git_oid& id) {
  if (memory_->exists(memory_, &id) == 1) kept_.push_back(id);
}

GitResult<void> ObjectBatch::write_pack() {
  // Two files of the same bytes are one object, which a pack holds once.
  std::ranges::sort(kept_, [](const git_oid& a, const git_oid& b) { return git_oid_cmp(&a, &b) < 0; });
  kept_.erase(std::unique(kept_.begin(), kept_.end(), [](const git_oid& a, const git_oid& b) { return git_oid_equal(&a, &b); }),
              kept_.end());
  if (kept_.empty()) return {};
  std::string pack = "PACK";
  put_u32(pack, 2);
  put_u32(pack, static_cast<std::uint32_t>(kept_.size()));
  for (const auto& id : kept_) {
    git_odb_object* raw = nullptr;
    if (git_odb_read(&raw, odb_.get(), &id) != 0) return git_fail(git_failure());
    OdbObjectHandle object(raw);
    put_entry_header(pack, git_odb_object_type(object.get()), git_odb_object_size(object.get()));
    if (!put_compressed(pack, git_odb_object_data(object.get()), git_odb_object_size(object.get()))) {
      return git_fail(GitServiceError::git("cannot compress an object for its pack"));
    }
  }
  if (!put_trailer(pack)) return git_fail(GitServiceError::git("cannot checksum a pack"));
  // Into the pack folder through libgit2's indexer, which writes the pack's index and flushes both.
  git_odb_writepack* raw = nullptr;
  if (git_odb_write_pack(&raw, odb_.get(), nullptr, nullptr) != 0) return git_fail(git_failure());
  WritepackHandle writer(raw);
  git_indexer_progress stats{};
  if (writer->append(writer.get(), pack.data(), pack.size(), &stats) != 0 || writer->commit(writer.get(), &stats) != 0) {
    return git_fail(git_failure());
  }
  kept_.clear();
  if (git_mempack_reset(memory_) != 0) return git_fail(git_failure());
  return {};
}

}  // namespace zov::server::git
