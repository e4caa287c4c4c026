// One byte stream through a WBA stream in pieces: the first input byte sets the piece size, the rest
// is the stream. It must give the records, and the failure, of decoding the stream value after
// value, and a failure must persist. libFuzzer calls it through LLVMFuzzerTestOneInput (clang
// builds); worker_values_test runs it over deterministic random streams in every build.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "code_zov/wba_codec/wba_codec.hpp"

using namespace zov;
using namespace zov::worker;

std::string check_wba_stream(std::string_view input) {
  if (input.empty()) return {};
  const std::size_t piece = static_cast<std::uint8_t>(input[0]) % 64 + 1;
  const std::string_view stream = input.substr(1);

  std::vector<ServiceValue> expected;
  std::optional<std::string> expected_error;
  for (std::size_t at = 0; at < stream.size();) {
    std::size_t used = 0;
    auto value = decode_msgpack_value(stream.substr(at), {kFrameByteLimit}, &used);
    if (!value) {
      expected_error = value.error().message();
      break;
    }
    expected.push_back(std::move(*value));
    at += used;
  }

  WbaStreamDecoder decoder;
  std::vector<ServiceValue> got;
  std::optional<std::string> got_error;
  for (std::size_t at = 0; at < stream.size(); at += piece) {
    auto records = decoder.feed(stream.substr(at, piece));
    if (!records) {
      got_error = records.error().message();
      auto again = decoder.feed(stream.substr(at, piece));
      if (again || again.error().message() != *got_error) return "a broken stream recovered";
      if (!decoder.holds_partial_record()) return "a broken stream holds nothing";
      break;
    }
    for (auto& record : *records) got.push_back(std::move(record));
  }
  if (!got_error && decoder.holds_partial_record()) got_error = kUnexpectedEnd;
  if (got_error != expected_error)
    return "failure \"" + got_error.value_or("none") + "\", expected \"" + expected_error.value_or("none") + "\"";
  // A failed feed drops the records it completed, so after a failure fewer may have come out.
  if (got.size() > expected.size() || (!got_error && got.size() != expected.size())) return "record count differs";
  for (std::size_t i = 0; i < got.size(); ++i) {
    BoundedBuffer a = pipe_frame_buffer(), b = pipe_frame_buffer();
    (void)write_service_value(a, got[i]);
    (void)write_service_value(b, expected[i]);
    if (a.bytes != b.bytes) return "record " + std::to_string(i) + " differs";
  }
  return {};
}
