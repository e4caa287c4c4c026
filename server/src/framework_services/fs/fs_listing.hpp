#pragma once
// Directory listings for the apps' file explorers (`fs.listDirectory`, `fs.listDirectories`) and
// the older listing of the browse route. One pass over the directory; each child costs one
// metadata read, a link a few more.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framework_services/fs/fs_paths.hpp"
#include "request_types/fs_records.hpp"
#include "zov/core/json.hpp"
#include "zov/msgpack/writer.hpp"

namespace zov::server::files {

// A child as a caller reads it; its `path` and `relativePath` are its listing's joined with its name.
struct FsDirectoryEntry {
  std::string name;
  std::string kind;  // also `type`
  std::optional<std::uint64_t> size;
  std::optional<std::int64_t> mtime;
  std::optional<std::uint64_t> mtime_ms;
  bool is_symlink = false;
  std::optional<std::string> symlink_target;
  std::optional<bool> symlink_target_exists;
  std::optional<std::string> symlink_target_type;
  std::optional<std::uint32_t> mode;
  std::optional<std::uint32_t> uid;
  std::optional<std::uint32_t> gid;
};

// What a symbolic link at `link` points to: the cleaned absolute target, whether it exists
// (links followed) and its type ("file", "directory", "symlink", "unknown" or "missing").
struct SymlinkInfo {
  std::optional<std::string> target;
  std::optional<bool> exists;
  std::optional<std::string> target_type;
};
SymlinkInfo symlink_info(const std::filesystem::path& link);

// Many short strings kept as long as their owner, in pieces that never move.
class BytePieces {
 public:
  std::string_view keep(std::string_view bytes);

 private:
  static constexpr std::size_t kPiece = 64 * 1024;
  std::vector<std::unique_ptr<char[]>> pieces_;
  char* cur_ = nullptr;
  char* end_ = nullptr;
};

enum class FsChildKind : std::uint8_t { directory, file, symlink, unknown };

// A child as its listing keeps it: a record of fixed size, the name (valid UTF-8) in the listing's
// byte pieces, a link's facts in the listing's side table. Metadata only when `stated`.
struct FsChild {
  static constexpr std::uint32_t kNoLink = UINT32_MAX;
  std::string_view name;
  std::uint64_t size = 0;
  std::int64_t mtime_seconds = 0;
  std::uint32_t mtime_nanoseconds = 0;
  std::uint32_t mode = 0;
  std::uint32_t uid = 0;
  std::uint32_t gid = 0;
  std::uint32_t link = kNoLink;
  FsChildKind kind = FsChildKind::unknown;
  bool stated = false;
  bool is_symlink = false;
};

// A listing's children, in reply order once `put_in_order` ran. A large folder's records go into
// pieces of fixed size that never move: one growing array was copied at each doubling, into
// pages faulted in afresh, and the sort moved every record again.
class FsDirectoryEntries {
 public:
  // Read as `FsDirectoryEntry` values, in reply order.
  class const_iterator {
   public:
    using iterator_category = std::input_iterator_tag;
    using value_type = FsDirectoryEntry;
    using difference_type = std::ptrdiff_t;
    using pointer = void;
    using reference = FsDirectoryEntry;

    const_iterator() = default;
    const_iterator(const FsDirectoryEntries* entries, std::size_t at) : entries_(entries), at_(at) {}
    FsDirectoryEntry operator*() const;
    const_iterator& operator++() {
      ++at_;
      return *this;
    }
    const_iterator operator++(int) {
      auto before = *this;
      ++at_;
      return before;
    }
    friend bool operator==(const const_iterator&, const const_iterator&) = default;

   private:
    const FsDirectoryEntries* entries_ = nullptr;
    std::size_t at_ = 0;
  };

  std::size_t size() const { return count_; }
  bool empty() const { return count_ == 0; }
  const_iterator begin() const { return {this, 0}; }
  const_iterator end() const { return {this, count_}; }

  // The child at `at` in reply order, and what its link points to.
  const FsChild& child(std::size_t at) const { return record(order_[at]); }
  const SymlinkInfo& link(const FsChild& child) const { return links_[child.link]; }

  // A new child named `name` (copied, made valid UTF-8), its link's facts, then the reply order.
  FsChild& add(std::string_view name);
  void set_link(FsChild& child, SymlinkInfo info);
  void put_in_order();

 private:
  static constexpr std::size_t kPieceShift = 10;  // 1,024 records a piece
  static constexpr std::size_t kPieceRecords = std::size_t{1} << kPieceShift;

  const FsChild& record(std::size_t index) const { return pieces_[index >> kPieceShift][index & (kPieceRecords - 1)]; }

  std::vector<std::unique_ptr<FsChild[]>> pieces_;
  std::size_t count_ = 0;
  BytePieces names_;
  std::vector<SymlinkInfo> links_;
  std::vector<std::uint32_t> order_;  // record indices in reply order
};

// The replies are written straight as MessagePack, members in name order as a JSON object's are:
// a listing of many children would otherwise become a tree of several allocations per child.
struct FsDirectoryListing {
  std::string root;
  std::string path;
  std::string relative_path;  // of `path` from the root; empty for the root itself
  std::string resolved_path;
  std::optional<std::uint64_t> project_generation;
  FsDirectoryEntries entries;

  msgpack::Packed pack_reply() const;
};

struct FsDirectoryListings {
  std::string root;
  std::optional<std::uint64_t> project_generation;
  std::vector<FsDirectoryListing> listings;
  std::vector<std::string> failed_paths;

  msgpack::Packed pack_reply() const;
};

inline constexpr std::size_t kMaxListingPaths = 512;

FsResult<FsDirectoryListing> list_directory(const records::FsListDirectoryRequest& request);
FsResult<FsDirectoryListings> list_directories(const records::FsListDirectoriesRequest& request);

// The browse route's listing, written as JSON text in its own member order.
struct BrowseEntry {
  std::string name;
  std::string type;
  std::string path;
  bool is_symlink = false;
  std::optional<std::string> symlink_target;
  std::optional<bool> symlink_target_exists;
  std::optional<std::string> symlink_target_type;
};
struct BrowseListing {
  std::string path;
  std::string resolved_path;
  std::vector<BrowseEntry> entries;

  OrderedJson to_json() const;
};

FsResult<BrowseListing> browse_directory(const records::BrowseQuery& query);

}  // namespace zov::server::files
