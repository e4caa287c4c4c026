#pragma once
// Small files of one front-end folder held in memory with their answers' headers, so a request for
// one opens nothing. An entry is checked against the disk (the file opened as a request opens it,
// its stamp compared) once it was last checked a second or more before; only a settled file is held
// (file_body.hpp), so every change moves the stamp the check compares: a changed file is served
// changed within a second.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>

#include "zov/http/file_body.hpp"
#include "zov/http/message.hpp"

namespace zov::server {

class HeldFiles {
 public:
  // Files up to `file_limit` bytes are held, `budget` bytes in all.
  explicit HeldFiles(std::size_t file_limit = 64 * 1024, std::size_t budget = 4 * 1024 * 1024);

  // The answer for `name` from memory, when its file was checked less than a second before `now_ns`.
  std::optional<http::Response> recent(const std::string& name, std::int64_t now_ns) const;

  // The answer for `name`, whose file was just opened (none: not found, 404): from the held bytes
  // when the file is the one held, else from its bytes read now and held when it is small and
  // settled, else from the file.
  http::Response answer(const std::string& name, std::shared_ptr<http::FileBody> file, std::int64_t now_ns);

 private:
  struct Entry {
    std::shared_ptr<const std::string> bytes;
    http::FileStamp stamp;
    std::string path;
    http::Headers headers;
    std::atomic<std::int64_t> checked_ns;
  };

  static http::Response response_of(const Entry& entry);
  std::shared_ptr<Entry> find(const std::string& name) const;
  void keep(const std::string& name, std::shared_ptr<Entry> entry);
  void forget(const std::string& name);

  const std::size_t file_limit_;
  const std::size_t budget_;
  mutable std::shared_mutex mutex_;
  std::map<std::string, std::shared_ptr<Entry>, std::less<>> entries_;
  std::size_t held_bytes_ = 0;
};

}  // namespace zov::server
