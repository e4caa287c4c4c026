#pragma once
// Directory listings for the apps' file explorers (`fs.listDirectory`, `fs.listDirectories`) and
// the older listing of the browse route. One pass over the directory; each child costs one
// metadata read, a link a few more.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "framework_services/fs/fs_paths.hpp"
#include "request_types/fs_records.hpp"
#include "zov/core/json.hpp"
#include "zov/msgpack/writer.hpp"

namespace zov::server::files {

// A child as the reply shows it; its `path` and `relativePath` are its listing's joined with its name.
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

// The replies are written straight as MessagePack, members in name order as a JSON object's are:
// a listing of many children would otherwise become a tree of several allocations per child.
struct FsDirectoryListing {
  std::string root;
  std::string path;
  std::string relative_path;  // of `path` from the root; empty for the root itself
  std::string resolved_path;
  std::optional<std::uint64_t> project_generation;
  std::vector<FsDirectoryEntry> entries;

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

// What a symbolic link at `link` points to: the cleaned absolute target, whether it exists
// (links followed) and its type ("file", "directory", "symlink", "unknown" or "missing").
struct SymlinkInfo {
  std::optional<std::string> target;
  std::optional<bool> exists;
  std::optional<std::string> target_type;
};
SymlinkInfo symlink_info(const std::filesystem::path& link);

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
