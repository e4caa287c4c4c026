// The MessagePack log's record scan as the log index runs it: the log's bytes arrive in chunks of
// the size the first input byte chooses, a resumable scanner marks where each record ends, and
// each record is then observed as the log window shows it. The ends must be those a scan of the
// whole log finds, whatever the chunk size, and every record must observe to its own length.
// libFuzzer calls it through LLVMFuzzerTestOneInput.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "velmor/msgpack_observation.hpp"
#include "zov/msgpack/reader.hpp"

using namespace zov;

namespace {

constexpr std::size_t kDepth = 65;  // as deep as the log index lets frames nest

struct Scan {
  std::vector<std::size_t> ends;
  std::optional<std::string> error;
};

// The index's way: one scanner fed chunk after chunk, records counted as their ends come.
Scan by_chunks(std::string_view log, std::size_t chunk) {
  Scan out;
  msgpack::FrameScanner scanner(kDepth);
  std::size_t indexed = 0;
  while (indexed < log.size()) {
    const std::string_view piece = log.substr(indexed, chunk);
    for (std::string_view rest = piece; !rest.empty();) {
      auto found = scanner.feed(rest);
      if (!found) {
        out.error = found.error().message;
        return out;
      }
      if (!*found) break;
      rest.remove_prefix(**found);
      out.ends.push_back(indexed + (piece.size() - rest.size()));
    }
    indexed += piece.size();
  }
  return out;
}

// The reference: each record scanned from its first byte with the whole log in view.
Scan whole(std::string_view log) {
  Scan out;
  std::size_t start = 0;
  while (start < log.size()) {
    msgpack::FrameScanner scanner(kDepth);
    auto found = scanner.scan(log.substr(start));
    if (!found) {
      out.error = found.error().message;
      return out;
    }
    if (!*found) return out;
    start += **found;
    out.ends.push_back(start);
  }
  return out;
}

std::string check(std::string_view input) {
  if (input.empty()) return {};
  const std::size_t chunk = static_cast<std::uint8_t>(input[0]) % 31 + 1;
  const std::string_view log = input.substr(1);
  const Scan expected = whole(log);
  const Scan got = by_chunks(log, chunk);
  if (got.error != expected.error) return "chunked scan failure \"" + got.error.value_or("none") + "\"";
  if (got.ends != expected.ends) return "chunked scan found other record ends";

  std::size_t start = 0;
  for (std::size_t end : got.ends) {
    const std::string_view record = log.substr(start, end - start);
    auto observed = velmor::observe_msgpack_frame(log.substr(start), velmor::kMaxObservationBudget);
    if (std::holds_alternative<velmor::IncompleteFrame>(observed)) return "a whole record observes as incomplete";
    if (auto* frame = std::get_if<velmor::ObservedMsgpackFrame>(&observed); frame && frame->length != record.size())
      return "a record observes to another length";
    start = end;
  }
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
