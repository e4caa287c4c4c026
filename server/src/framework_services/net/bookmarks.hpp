#pragma once
// The bookmark list in "framework/bookmarks.json" under the data directory, seeded on first use
// from the front end's defaults file with "$PREFIX" replaced. One process-wide lock serialises
// every operation, seeding included. Errors are texts the routes show.

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "request_types/http_records.hpp"
#include "zov/core/error.hpp"

namespace zov::server {

struct BookmarkPaths {
  std::filesystem::path bookmarks_file;
  std::filesystem::path defaults_file;
  std::string prefix;
};

template <class T>
using BookmarkResult = std::expected<T, std::string>;

BookmarkResult<BookmarkPaths> bookmarks_path(const std::filesystem::path& project_root);

BookmarkResult<void> ensure_bookmarks_file(const BookmarkPaths& paths);
BookmarkResult<std::vector<records::Bookmark>> list_bookmarks(const BookmarkPaths& paths);
BookmarkResult<std::vector<records::Bookmark>> add_bookmark(const BookmarkPaths& paths,
                                                            const records::AddBookmarkRequest& request);
BookmarkResult<std::vector<records::Bookmark>> replace_bookmarks(const BookmarkPaths& paths,
                                                                 const std::vector<records::Bookmark>& bookmarks);

// `name`, `path`, then the other members.
OrderedJson write_bookmark_json(const records::Bookmark& bookmark);
// The list as a pretty JSON array, written atomically (mode 0600); refused past the read limit.
BookmarkResult<void> write_bookmarks_file_atomic(const std::filesystem::path& target,
                                                 const std::vector<records::Bookmark>& bookmarks);

}  // namespace zov::server
