/*
 * Loads and saves the bookmark list as one JSON file. The list, add and replace operations each
 * take the process-wide lock, refuse if it is poisoned, and load the file; the two that change it
 * then write the whole list back before returning it. Loading seeds a missing file first, so even
 * a listing may write. The helpers that seed and write the file take no lock themselves, because
 * they run under a holder's lock and the mutex is not recursive.
 */
#include "framework_services/net/bookmarks.hpp"

#include <exception>
#include <mutex>
#include <system_error>

#include "framework_services/net/store_files.hpp"
#include "zov/core/durable_file.hpp"
#include "zov/core/env.hpp"
#include "zov/core/json_text.hpp"
#include "zov/core/private_files.hpp"
#include "zov/records/decode.hpp"
#include "core/zov_paths.hpp"

namespace zov::server {
namespace {

// `poisoned` is read and set only while `mutex` is held. Nothing here clears it, so it lasts until
// the process ends.
struct BookmarkLock {
  std::mutex mutex;
  bool poisoned = false;
};

BookmarkLock& bookmark_lock() {
  // A function-local static is built on first use, and the language makes that safe when several
  // threads arrive at once.
  static BookmarkLock lock;
  return lock;
}

// Holds the lock; a holder left by an exception marks it poisoned for good.
class HeldBookmarks {
 public:
  HeldBookmarks() : guard_(bookmark_lock().mutex), exceptions_(std::uncaught_exceptions()) {}
  ~HeldBookmarks() {
    // Comparing with the count taken at construction tells this scope's own unwinding from an
    // exception that was already in flight. The destructor body runs before the members are
    // destroyed, so the flag is set with the mutex still held. Errors returned as values do not
    // poison the lock.
    if (std::uncaught_exceptions() > exceptions_) bookmark_lock().poisoned = true;
  }
  bool poisoned() const { return bookmark_lock().poisoned; }

 private:
  std::lock_guard<std::mutex> guard_;
  int exceptions_;
};

// An empty array gives an empty list, while text that is not an array or does not decode gives
// none. The changing operations need that difference to tell an emptied list from a file worth
// setting aside.
std::optional<std::vector<records::Bookmark>> parse_bookmarks(std::string_view text) {
  auto value = json_text::parse(text);
  if (!value || !value->is_array()) return std::nullopt;
  auto list = records::kind_from_value<records::List<records::Nested<records::Bookmark>>>(std::move(*value));
  if (!list) return std::nullopt;
  return std::move(*list);
}

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  // The search resumes after the inserted text, so a replacement that contains `from` is not
  // expanded again. With "/usr" for "$PREFIX", "$PREFIX/bin" becomes "/usr/bin" and the search
  // goes on at index 4. `from` must not be empty, or the loop would not end.
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

// The stored list. Unparsable or past the read limit: for listing an error or empty; when
// `keep_aside` the file is moved aside and counts as empty, so the write that follows keeps its bytes.
BookmarkResult<std::vector<records::Bookmark>> load_bookmarks(const BookmarkPaths& paths, bool keep_aside) {
  if (auto ensured = ensure_bookmarks_file(paths); !ensured) return std::unexpected(ensured.error());
  if (!keep_aside) {
    auto text = read_file(paths.bookmarks_file, kMaxStoreFileBytes);
    if (!text) return std::unexpected(text.error().message());
    return parse_bookmarks(*text).value_or(std::vector<records::Bookmark>{});
  }
  auto file = read_store_file(paths.bookmarks_file);
  if (!file) return std::unexpected(file.error());
  if (file->state == StoreFile::State::present)
    if (auto list = parse_bookmarks(file->text)) return std::move(*list);
  // Reached when the file is missing, its text does not parse, or its text was not delivered. A
  // file can still be missing here if it vanished after the seeding check; then there is nothing
  // to move.
  if (file->state != StoreFile::State::missing) {
    if (auto moved = move_store_file_aside(paths.bookmarks_file); !moved) return std::unexpected(moved.error());
  }
  return std::vector<records::Bookmark>{};
}

BookmarkResult<void> store(const BookmarkPaths& paths, const std::vector<records::Bookmark>& list) {
  return write_bookmarks_file_atomic(paths.bookmarks_file, list);
}

}  // namespace

BookmarkResult<BookmarkPaths> bookmarks_path(const std::filesystem::path& project_root) {
  auto data = zov_data_dir();
  if (!data) return std::unexpected(data.error().message());
  return BookmarkPaths{*data / "framework" / "bookmarks.json", project_root / "app" / "static" / "bookmarks.json",
                       env_text("PREFIX").value_or("")};
}

BookmarkResult<void> ensure_bookmarks_file(const BookmarkPaths& paths) {
  std::error_code ec;
  const auto status = std::filesystem::status(paths.bookmarks_file, ec);
  // False both for a missing file and for a lookup that failed, which is why `ec` is examined
  // next.
  if (std::filesystem::exists(status)) return {};
  // Only a missing file is seeded; any other failure to look is an error and nothing is written.
  if (ec && ec != std::errc::no_such_file_or_directory) return std::unexpected(ec.message());
  if (const int error = create_private_directories(paths.bookmarks_file.parent_path()); error != 0)
    return std::unexpected(std::system_category().message(error));
  std::vector<records::Bookmark> seed;
  // Defaults that cannot be read or parsed give an empty seed, not an error. The file is written
  // all the same, so the defaults are not consulted again while it exists.
  if (auto text = read_file(paths.defaults_file, kMaxStoreFileBytes)) {
    // With no prefix the placeholder stays as it is; replacing it with nothing would turn
    // "$PREFIX/bin" into "/bin".
    if (!paths.prefix.empty()) replace_all(*text, "$PREFIX", paths.prefix);
    seed = parse_bookmarks(*text).value_or(std::vector<records::Bookmark>{});
  }
  return store(paths, seed);
}

BookmarkResult<std::vector<records::Bookmark>> list_bookmarks(const BookmarkPaths& paths) {
  HeldBookmarks held;
  if (held.poisoned()) return std::unexpected("Bookmark lock poisoned");
  return load_bookmarks(paths, false);
}

BookmarkResult<std::vector<records::Bookmark>> add_bookmark(const BookmarkPaths& paths,
                                                            const records::AddBookmarkRequest& request) {
  HeldBookmarks held;
  if (held.poisoned()) return std::unexpected("Bookmark lock poisoned");
  // Checked before the load, so a rejected request neither seeds the file nor moves it aside.
  auto bookmark = records::bookmark_to_add(request);
  if (!bookmark) return std::unexpected(bookmark.error());
  auto list = load_bookmarks(paths, true);
  if (!list) return list;
  // Entries are not compared, so adding the same bookmark twice stores it twice.
  list->push_back(std::move(*bookmark));
  if (auto stored = store(paths, *list); !stored) return std::unexpected(stored.error());
  return list;
}

BookmarkResult<std::vector<records::Bookmark>> replace_bookmarks(const BookmarkPaths& paths,
                                                                 const std::vector<records::Bookmark>& bookmarks) {
  HeldBookmarks held;
  if (held.poisoned()) return std::unexpected("Bookmark lock poisoned");
  // The list is replaced whole, but a file that cannot be read is the user's too: it is set aside.
  if (auto present = load_bookmarks(paths, true); !present) return std::unexpected(present.error());
  if (auto stored = store(paths, bookmarks); !stored) return std::unexpected(stored.error());
  return bookmarks;
}

BookmarkResult<void> write_bookmarks_file_atomic(const std::filesystem::path& target,
                                                 const std::vector<records::Bookmark>& bookmarks) {
  OrderedJson list = OrderedJson::array();
  for (const auto& bookmark : bookmarks) list.push_back(write_bookmark_json(bookmark));
  auto written = write_store_json(target, list, "The bookmarks file");
  if (!written) return std::unexpected(std::move(written.error().message));
  return {};
}

OrderedJson write_bookmark_json(const records::Bookmark& bookmark) {
  OrderedJson item = OrderedJson::object();
  item["name"] = bookmark.name;
  item["path"] = bookmark.path;
  // `extra` may hold members with these two names; skipping them keeps the record's own fields
  // from being overwritten. An extra of {"name":"old","icon":"x"} adds only `icon`.
  for (const auto& [key, value] : bookmark.extra.items())
    if (key != "name" && key != "path") item[key] = OrderedJson(value);
  return item;
}

}  // namespace zov::server
