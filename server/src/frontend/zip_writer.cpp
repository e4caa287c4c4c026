/*
 * Writes a zip archive front to back on a file descriptor, without seeking. Each add deflates its
 * data in memory, writes a local header and the compressed bytes, and remembers the entry with the
 * offset its header began at. Finishing turns the remembered entries into the central directory
 * and the end record, so it comes last. The running offset ties the two together and counts from
 * the writer's first byte.
 */
#include "frontend/zip_writer.hpp"

#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <limits>

#include "zov/core/os_error.hpp"

namespace zov::server {
namespace {

constexpr std::uint16_t kVersion = 20;                  // 2.0: deflate
constexpr std::uint16_t kMadeByUnix = (3 << 8) | kVersion;
constexpr std::uint16_t kUtf8NameFlag = 1 << 11;
constexpr std::uint16_t kDeflate = 8;
constexpr std::uint16_t kDosTime = 0;                   // 00:00:00
// Years since 1980, month and day take 7, 4 and 5 bits; month and day count from 1, so the
// earliest date is 33, not 0.
constexpr std::uint16_t kDosDate = (0 << 9) | (1 << 5) | 1;  // 1980-01-01
constexpr std::uint32_t kRegularFile0644 = 0100644;
constexpr int kLevel = 6;
// A 32-bit field of all ones marks a value kept in a zip64 record, so sizes and offsets must stay
// below this number.
constexpr std::uint64_t kLimit = std::numeric_limits<std::uint32_t>::max();

// Zip fields are little-endian whatever the host: 0x0314 goes out as 14 03.
void put16(std::string& out, std::uint16_t v) {
  out += static_cast<char>(v & 0xff);
  out += static_cast<char>(v >> 8);
}

void put32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
}

std::uint16_t name_flags(std::string_view name) {
  for (unsigned char c : name)
    if (c >= 0x80) return kUtf8NameFlag;
  return 0;
}

// Raw deflate (no zlib header), as zip entries carry it.
Result<std::string> deflate_raw(std::string_view data) {
  z_stream z{};
  if (deflateInit2(&z, kLevel, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) return fail("deflate init failed");
  std::string out;
  out.resize(deflateBound(&z, static_cast<uLong>(data.size())));
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  // The buffer has deflateBound's size so that one call can finish the stream; a result other than
  // Z_STREAM_END counts as failure.
  const int rc = deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  if (rc != Z_STREAM_END) return fail("deflate failed");
  return out;
}

}  // namespace

Result<void> ZipWriter::write(std::string_view bytes) {
  while (!bytes.empty()) {
    // A write may take only part of the bytes: the loop goes on with the rest, and offset_ grows
    // by what was really written.
    const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(os_error(errno));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
    offset_ += static_cast<std::uint64_t>(n);
  }
  return {};
}

Result<void> ZipWriter::add_file(std::string_view name, std::string_view data) {
  if (names_.contains(name)) return fail("invalid Zip archive: Duplicate filename");
  // Checked before the first byte is written, so a refused entry leaves the archive as it was.
  if (data.size() >= kLimit || offset_ >= kLimit || name.size() > 0xffff)
    return fail("Large file option has not been set");
  auto compressed = deflate_raw(data);
  if (!compressed) return fail(compressed.error());
  if (compressed->size() >= kLimit) return fail("Large file option has not been set");

  // offset_ is read before the header goes out: a first entry named a.txt that deflates to 7 bytes
  // takes 30 + 5 + 7, so the second starts at 42.
  Entry entry{std::string(name),
              static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(data.data()),
                                               static_cast<uInt>(data.size()))),
              static_cast<std::uint32_t>(compressed->size()), static_cast<std::uint32_t>(data.size()),
              static_cast<std::uint32_t>(offset_)};
  std::string header;
  put32(header, 0x04034b50);
  put16(header, kVersion);
  put16(header, name_flags(name));
  put16(header, kDeflate);
  put16(header, kDosTime);
  put16(header, kDosDate);
  put32(header, entry.crc);
  put32(header, entry.compressed_size);
  put32(header, entry.size);
  put16(header, static_cast<std::uint16_t>(name.size()));
  put16(header, 0);
  header += name;
  if (auto w = write(header); !w) return w;
  if (auto w = write(*compressed); !w) return w;
  names_.insert(entry.name);
  entries_.push_back(std::move(entry));
  return {};
}

Result<void> ZipWriter::finish() {
  const std::uint64_t directory_start = offset_;
  std::string directory;
  for (const auto& e : entries_) {
    put32(directory, 0x02014b50);
    put16(directory, kMadeByUnix);
    put16(directory, kVersion);
    put16(directory, name_flags(e.name));
    put16(directory, kDeflate);
    put16(directory, kDosTime);
    put16(directory, kDosDate);
    put32(directory, e.crc);
    put32(directory, e.compressed_size);
    put32(directory, e.size);
    put16(directory, static_cast<std::uint16_t>(e.name.size()));
    put16(directory, 0);  // extra
    put16(directory, 0);  // comment
    put16(directory, 0);  // disk
    put16(directory, 0);  // internal attributes
    // The upper half holds the Unix mode, as the made-by field announces: 0100644 becomes
    // 0x81a40000.
    put32(directory, kRegularFile0644 << 16);
    put32(directory, e.offset);
    directory += e.name;
  }
  if (entries_.size() > 0xffff || directory_start + directory.size() >= kLimit)
    return fail("Large file option has not been set");
  std::string end;
  put32(end, 0x06054b50);
  put16(end, 0);
  put16(end, 0);
  put16(end, static_cast<std::uint16_t>(entries_.size()));
  put16(end, static_cast<std::uint16_t>(entries_.size()));
  put32(end, static_cast<std::uint32_t>(directory.size()));
  put32(end, static_cast<std::uint32_t>(directory_start));
  put16(end, 0);
  // With no entries the directory is empty and the end record's 22 bytes are the whole archive.
  if (auto w = write(directory); !w) return w;
  return write(end);
}

}  // namespace zov::server
