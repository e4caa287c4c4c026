#pragma once
// A zip archive writer on zlib: deflated file entries with fixed options, no zip64, no encryption.

#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "zov/core/error.hpp"

namespace zov::server {

class ZipWriter {
 public:
  // Writes to `fd`, which the caller owns and keeps open until finish().
  explicit ZipWriter(int fd) : fd_(fd) {}

  // One file entry: deflate level 6, time 1980-01-01 00:00:00, Unix mode 0644.
  // A repeated name fails with "invalid Zip archive: Duplicate filename".
  Result<void> add_file(std::string_view name, std::string_view data);

  // Writes the central directory and the end record.
  Result<void> finish();

 private:
  struct Entry {
    std::string name;
    std::uint32_t crc;
    std::uint32_t compressed_size;
    std::uint32_t size;
    std::uint32_t offset;
  };
  Result<void> write(std::string_view bytes);

  int fd_;
  std::uint64_t offset_ = 0;
  std::vector<Entry> entries_;
  std::set<std::string, std::less<>> names_;
};

}  // namespace zov::server
