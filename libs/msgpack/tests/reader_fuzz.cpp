// The MessagePack reader alone: one input read as a value with the budgets the first two bytes
// choose, skipped with the same budgets, scanned for its end whole and in chunks of every size
// the third byte chooses, and written back. libFuzzer calls it through LLVMFuzzerTestOneInput.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "zov/msgpack/reader.hpp"
#include "zov/msgpack/writer.hpp"

using namespace zov::msgpack;

namespace {

// The frame's length as feed() finds it when the bytes come `chunk` at a time; 0 while unfinished.
ReadResult<std::size_t> feed_in_chunks(std::string_view bytes, std::size_t chunk) {
  FrameScanner scanner(64);
  std::size_t offset = 0;
  while (offset < bytes.size()) {
    const auto piece = bytes.substr(offset, chunk);
    auto found = scanner.feed(piece);
    if (!found) return std::unexpected(found.error());
    if (*found) {
      if (**found == 0 || **found > piece.size()) return std::unexpected(ReadError{ReadError::Kind::invalid, "bad length"});
      return offset + **found;
    }
    offset += piece.size();
    if (scanner.held_bytes() > kMaxHeaderBytes + 64 * 2 * sizeof(std::uint64_t) + 1024)
      return std::unexpected(ReadError{ReadError::Kind::invalid, "scanner holds too much"});
  }
  return 0;
}

std::string check(std::string_view input) {
  if (input.size() < 3) return {};
  const Limits limits{static_cast<std::size_t>(static_cast<std::uint8_t>(input[0]) % 80),
                      static_cast<std::size_t>(static_cast<std::uint8_t>(input[1])) * 4};
  const std::size_t chunk = static_cast<std::uint8_t>(input[2]) % 17 + 1;
  const std::string_view bytes = input.substr(3);

  Reader json_reader(bytes);
  const auto value = read_json(json_reader, limits);
  Reader skip_reader(bytes);
  const auto skipped = skip_value(skip_reader, limits);
  // Whatever builds a value also passes over it, to the same place, within the same budgets.
  if (value && !skipped) return "read_json accepted what skip_value refused: " + skipped.error().message;
  if (value && json_reader.offset() != skip_reader.offset()) return "read_json and skip_value end apart";
  if (!value && value.error().incomplete() && skipped) return "read_json wanted more bytes than skip_value";
  if (json_reader.offset() > bytes.size() || skip_reader.offset() > bytes.size()) return "read past the end";

  // Written back, the value reads as itself.
  if (value) {
    std::string written;
    Writer writer(written);
    writer.json(*value);
    Reader again_reader(written);
    const auto again = read_json(again_reader, {SIZE_MAX, SIZE_MAX});
    if (!again) return "a written value does not read: " + again.error().message;
    if (*again != *value) return "a value changes through writing and reading";
    if (again_reader.offset() != written.size()) return "a written value reads from part of its bytes";
  }

  // The scanner finds the end skip_value finds, whether it sees the bytes whole or in chunks.
  FrameScanner whole(64);
  const auto scanned = whole.scan(bytes);
  const auto fed = feed_in_chunks(bytes, chunk);
  if (scanned.has_value() != fed.has_value()) return "scan and feed disagree on failure";
  if (scanned && (scanned->value_or(0) != *fed)) return "scan and feed find different ends";
  Reader deep(bytes);
  const auto deep_skip = skip_value(deep, {SIZE_MAX, SIZE_MAX});
  if (scanned && *scanned && deep_skip && deep.offset() != **scanned) return "scan and skip_value find different ends";
  return {};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto problem = check({reinterpret_cast<const char*>(data), size});
  if (!problem.empty()) {
    std::fprintf(stderr, "%s\n", problem.c_str());
    std::abort();
  }
  return 0;
}
